#!/usr/bin/env bash
# The module exports its entry point and every kelvad_ function that the
# public header declares, and nothing else of the library.
# usage: check_module_exports.sh <module> <public header> <check_exports.sh>
set -euo pipefail
module=$1 header=$2 check=$3
list=$(mktemp)
trap 'rm -f "$list"' EXIT
grep -oE '^KELVAD_API [^(]*[^a-z_](kelvad_[a-z_]+)\(' "$header" | grep -oE 'kelvad_[a-z_]+\($' | tr -d '(' >"$list"
declared=$(wc -l <"$list")
if [ "$declared" -ne 61 ]; then
  echo "the public header declares $declared kelvad_ functions, not 61"; exit 1
fi
echo PyInit_kelvad_devices >>"$list"
"$check" "$module" "$list"

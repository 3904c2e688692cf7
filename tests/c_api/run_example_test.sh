#!/usr/bin/env bash
# Runs the example program with the simulated readers preloaded and compares
# its output byte for byte with the expected text.
# usage: run_example_test.sh <program> <expected-file> <preload-libs> <devices> [VAR=value...]
set -euo pipefail
program=$1 expected=$2 preload=$3 devices=$4
shift 4
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
# Under AddressSanitizer the preloaded libraries come before its runtime.
env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    LD_PRELOAD="$preload" KELVAD_SIM_DEVICES="$devices" "$@" "$program" > "$actual"
if ! cmp -s "$expected" "$actual"; then
  echo "output differs from $expected:"
  diff <(od -c "$expected") <(od -c "$actual") || true
  exit 1
fi

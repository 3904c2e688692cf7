#!/usr/bin/env bash
# Fails when the module leaves a kelvad_ function undefined: the device
# library it links in must define every function the bindings call.
# usage: check_no_undefined_kelvad.sh <module>
set -euo pipefail
missing=$(nm -D --undefined-only "$1" | awk '{print $NF}' | grep '^kelvad_' || true)
if [ -n "$missing" ]; then
  echo "error: $1 calls kelvad_ functions that the device library does not define:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  # Removed, so that the next build links it again instead of keeping it.
  rm -f "$1"
  exit 1
fi

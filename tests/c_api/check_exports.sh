#!/usr/bin/env bash
# The program exports every listed kelvad_ function and nothing else of the library.
# usage: check_exports.sh <program> <list-of-functions>
set -euo pipefail
program=$1 list=$2
defined=$(nm -D --defined-only "$program" | awk '{print $NF}' | sort -u)
status=0
while read -r name; do
  [ -z "$name" ] && continue
  if ! grep -qx "$name" <<<"$defined"; then
    echo "not exported: $name"; status=1
  fi
done < "$list"
# What the linker and the sanitizer runtimes add on their own is not the
# library's, nor are copies of standard library code that the shared C++
# runtime must bind to.
while read -r symbol; do
  [ -z "$symbol" ] && continue
  grep -qx "$symbol" "$list" && continue
  case "$symbol" in
    _IO_stdin_used|__bss_start|_edata|_end|_init|_fini|__data_start|data_start|__dso_handle) continue ;;
    __asan*|__ubsan*|__tsan*|__lsan*|__sanitizer*|__interceptor*) continue ;;
  esac
  demangled=$(c++filt "$symbol")
  if [[ "$demangled" =~ ^((typeinfo|typeinfo\ name|vtable|VTT|guard\ variable)\ for\ )?std:: ]]; then
    continue
  fi
  echo "exported but not part of the C interface: $symbol ($demangled)"; status=1
done <<<"$defined"
exit $status

#!/usr/bin/env bash
# The library may be called from any global constructor of an application and
# still logs while the exit handlers run: no object of it may need building
# at start-up or register an exit handler, whatever the link order. The one
# exit handler is the library's close at exit, registered at the first call.
# usage: check_static_init.sh <nm> <static library>...
set -euo pipefail
nm=$1
shift
status=0
for archive in "$@"; do
  # Prints "<object> <symbol>" for each offending symbol. Constructors with a
  # priority (_GLOBAL__sub_I_00099_...) are the sanitizers' own.
  found=$("$nm" -A "$archive" | awk '
    { split($1, path, ":"); object = path[2] }
    $NF ~ /^_GLOBAL__sub_I_[^0-9]/ { print object, "is initialised at start-up" }
    $NF == "__cxa_atexit" && object != "api.cpp.o" { print object, "registers an exit handler" }' | sort -u)
  if [[ -n "$found" ]]; then
    echo "$archive:"
    echo "$found"
    status=1
  fi
done
exit $status

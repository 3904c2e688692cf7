#!/usr/bin/env bash
# The library may be called from any global constructor of an application and
# still logs while the exit handlers run: no object of it may need building
# at start-up or register an exit handler, whatever the link order. Two
# exceptions: the log sink is built at the first initialisation priority,
# before every ordinary global, and so its destructor, registered then, runs
# after every exit handler registered later; and the library's close at exit
# is registered at the first call.
# usage: check_static_init.sh <nm> <static library>...
set -euo pipefail
nm=$1
shift
status=0
for archive in "$@"; do
  # Prints "<object> <what>" for each offending object. Constructors with a
  # priority are the log sink's (_GLOBAL__sub_I.00101_...) and the
  # sanitizers' own (_GLOBAL__sub_I_00099_...).
  found=$("$nm" -A "$archive" | awk '
    { split($1, path, ":"); object = path[2] }
    $NF ~ /^_GLOBAL__sub_I_[^0-9]/ { print object, "is initialised at start-up" }
    $NF ~ /^_GLOBAL__sub_I[._]00101_/ { first[object] = 1 }
    $NF == "__cxa_atexit" && object != "api.cpp.o" { exits[object] = 1 }
    END { for (object in exits) if (!(object in first)) print object, "registers an exit handler" }' | sort -u)
  if [[ -n "$found" ]]; then
    echo "$archive:"
    echo "$found"
    status=1
  fi
done
exit $status

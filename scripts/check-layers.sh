#!/usr/bin/env bash
# Fails when a source includes from a layer above its own. The library's layers,
# bottom to top: include/kelvad (the public C header), protocol, reports,
# firmware_update, device (with device/features), c_api, python_module. Beside
# them: examples include only the public header, the simulator nothing of the
# library (it stands in for hidapi), tests, benchmarks and fuzz targets
# anything. The Python module, on top, includes only the public header (and
# pybind11).
#
# Usage: scripts/check-layers.sh [source tree], the repository by default.
set -euo pipefail

root=${1:-"$(dirname "$0")/.."}
cd "$root"

layers=(include/kelvad protocol reports firmware_update device c_api python_module)
beside=(examples simulator tests bench fuzz)

# Sets rank to the layer of a tree-relative path, empty outside the library.
# (Helpers set variables instead of printing: a subshell per include line
# makes the check take minutes on a busy machine.)
find_rank() {
  local i
  rank=
  for i in "${!layers[@]}"; do
    if [[ $1 == "${layers[$i]}"/* ]]; then
      rank=$i
      return
    fi
  done
}

# Sets place to a layer's name, one of the folders beside, or empty.
find_place() {
  find_rank "$1"
  if [[ -n $rank ]]; then place=${layers[$rank]}; return; fi
  local b
  place=
  for b in "${beside[@]}"; do
    if [[ $1 == "$b"/* ]]; then place=$b; return; fi
  done
}

# Sets path to $1 with its . and .. parts resolved.
normalise() {
  local part parts=() out=()
  IFS=/ read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    case $part in
      "" | .) ;;
      ..) if ((${#out[@]})); then unset 'out[-1]'; fi ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  path="${out[*]}"
}

# Sets path to the tree-relative file an include names: next to the including
# file first, as the compiler looks for quoted includes, then from the include
# directories. A header that is not in the tree (a generated one) is placed by
# its folder; public headers are included as kelvad/...
resolve() {
  local from_dir=$1 name=$2 candidate
  for candidate in "$from_dir/$name" "$name" "include/$name"; do
    if [[ -f $candidate ]]; then normalise "$candidate"; return; fi
  done
  case $name in
    kelvad/*) normalise "include/$name" ;;
    ./* | ../*) normalise "$from_dir/$name" ;;
    *) normalise "$name" ;;
  esac
}

failures=0
fail() {
  echo "$1: includes \"$2\" ($3)" >&2
  failures=$((failures + 1))
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">]'
while IFS= read -r -d '' file; do
  file=${file#./}
  find_place "$file"
  from=$place
  [[ -z $from ]] && continue
  find_rank "$file"
  from_rank=$rank
  line_no=0
  while IFS= read -r line || [[ -n $line ]]; do
    line_no=$((line_no + 1))
    [[ $line =~ $include_re ]] || continue
    name=${BASH_REMATCH[1]}
    resolve "${file%/*}" "$name"
    find_place "$path"
    to=$place
    [[ -z $to ]] && continue  # system and third-party headers
    where="$file:$line_no"
    case $from in
      tests | bench | fuzz) ;;
      examples)
        [[ $to == include/kelvad || $to == examples ]] || fail "$where" "$name" "examples include only the public header" ;;
      simulator)
        [[ $to == simulator ]] || fail "$where" "$name" "the simulator includes nothing of the library" ;;
      python_module)
        # The bindings reach the library only through its C interface.
        [[ $to == include/kelvad || $to == python_module ]] ||
          fail "$where" "$name" "the Python module includes only the public header" ;;
      *)
        find_rank "$path"
        if [[ -z $rank ]]; then
          fail "$where" "$name" "the library includes nothing of $to/"
        elif ((rank > from_rank)); then
          fail "$where" "$name" "$to is above $from"
        fi ;;
    esac
  done <"$file"
done < <(find . \( -name build -o -name 'build-*' -o -name .git \) -prune -o -type f \
           \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.in' \) \
           -print0)

if ((failures)); then
  echo "check-layers: $failures include(s) against the layer order" >&2
  exit 1
fi
echo "check-layers: every include looks down"

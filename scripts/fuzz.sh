#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer+UBSan in build-fuzz
# (only the library sources they reach) and runs each from a scratch copy of
# its committed corpus (fuzz/corpus/<target>) for a bounded time, JOBS targets
# at a time. A crash, leak, sanitizer report, time-out or memory overrun fails
# the run and leaves the input in build-fuzz/crashes/<target>/; each target's
# output is in build-fuzz/logs/<target>.log.
#
# Usage: scripts/fuzz.sh [seconds per target, 20 by default] [target...]
# Environment: JOBS (parallel targets, nproc by default), FUZZ_BUILD (the build
# directory, build-fuzz by default), FUZZ_ARGS (more libFuzzer flags for every target).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(describe_report engine_incoming update_manifest update_package); fi
jobs=${JOBS:-$(nproc)}
build=${FUZZ_BUILD:-build-fuzz}

cmake -S . -B "$build" -DKELVAD_WERROR=ON -DKELVAD_BUILD_FUZZ=ON -DKELVAD_SANITIZE=address \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVAD_BUILD_TESTS=OFF -DKELVAD_BUILD_PYTHON=OFF -DKELVAD_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1" "-DCMAKE_C_FLAGS_RELEASE=-O1 -g1" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzzer}"

# libFuzzer's own flags per target: its dictionary, and the memory an input may
# take. The package reader holds an entry of at most 16 MiB: an input that
# makes it allocate 64 MiB at once is a fault.
flags_of() {
  case $1 in
    describe_report) echo "-dict=fuzz/dictionaries/reports.dict -max_len=64" ;;
    engine_incoming) echo "-dict=fuzz/dictionaries/reports.dict -malloc_limit_mb=256" ;;
    update_manifest) echo "-dict=fuzz/dictionaries/manifest.dict -malloc_limit_mb=256" ;;
    update_package) echo "-dict=fuzz/dictionaries/package.dict -malloc_limit_mb=64" ;;
    *) echo "unknown fuzz target $1" >&2; return 1 ;;
  esac
}

run_one() {
  local target=$1 scratch="$build/corpus/$1" crashes="$build/crashes/$1" log="$build/logs/$1.log"
  rm -rf "$scratch"
  mkdir -p "$scratch" "$crashes" "$build/logs"
  cp fuzz/corpus/"$target"/* "$scratch"/
  local rc=0
  # shellcheck disable=SC2046
  "$build/fuzz/${target}_fuzzer" $(flags_of "$target") ${FUZZ_ARGS:-} -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" "$scratch" >"$log" 2>&1 || rc=$?
  local done_line
  done_line=$(grep -a -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  if ((rc != 0)); then
    echo "FAILED: $target (exit $rc); input in $crashes/, output in $log"
    grep -a -E 'ERROR|SUMMARY|kelvad fuzz' "$log" | head -5 || true
    return 1
  fi
  echo "ok: $target ${seconds}s: ${done_line#*DONE   }"
}

export -f run_one flags_of
export build seconds
failed=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} || failed=1
if ((failed)); then
  echo "fuzz: a target failed (see the lines above)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a failure"

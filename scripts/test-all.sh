#!/usr/bin/env bash
# Checks that every include looks down the layers, installs what is missing,
# then builds and runs every test: the normal build (with the Python module and
# its tests), then the C++ tests again under AddressSanitizer+UBSan and under
# ThreadSanitizer, and last runs each fuzz target for a bounded time
# (scripts/fuzz.sh: clang, AddressSanitizer+UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
test_jobs=$(( jobs * 2 > 4 ? jobs * 2 : 4 ))
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

total_start=$(date +%s)
timings=()
stage() {
  local name=$1; shift
  local start; start=$(date +%s)
  echo "=== ${name}"
  "$@"
  local took=$(( $(date +%s) - start ))
  timings+=("${name}: ${took}s")
  echo "=== ${name} took ${took}s"
}

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DKELVAD_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure
}

# First, as it needs nothing built and answers in a second.
stage "layer check" scripts/check-layers.sh
stage "install dependencies" scripts/install-deps.sh
# Optimised without full debug information: CI may have two cores only.
release=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2" "-DCMAKE_C_FLAGS_RELEASE=-O2")
# The Python module only in the plain build: sanitized, it would need the
# sanitizer's runtime preloaded into the interpreter. The benchmark is not run
# by the tests, so one build of it is enough.
sanitized=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1" "-DCMAKE_C_FLAGS_RELEASE=-O1 -g1"
           -DKELVAD_BUILD_PYTHON=OFF -DKELVAD_BUILD_BENCH=OFF)
stage "build and test" build_and_test build "${release[@]}"
stage "build and test (AddressSanitizer+UBSan)" build_and_test build-asan -DKELVAD_SANITIZE=address "${sanitized[@]}"
stage "build and test (ThreadSanitizer)" build_and_test build-tsan -DKELVAD_SANITIZE=thread "${sanitized[@]}"
# Builds only the library sources the targets reach; 20 s per target, two at a
# time on two cores.
stage "fuzz (libFuzzer, ASan+UBSan)" env JOBS="$jobs" scripts/fuzz.sh 20

echo "=== stage times"
printf '  %s\n' "${timings[@]}"
echo "  total: $(( $(date +%s) - total_start ))s"

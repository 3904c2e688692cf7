#!/usr/bin/env bash
# Line coverage the fuzz targets' corpora reach in the sources each one fuzzes:
# builds the targets with clang's source-based coverage in build-fuzz-cov (no
# sanitizer), runs every input of build-fuzz/corpus/<target> (what the last
# scripts/fuzz.sh grew; the committed corpus where there is none) once, and
# prints llvm-cov's report per target. Not part of the test command.
#
# Usage: scripts/fuzz-coverage.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

targets=("$@")
if ((${#targets[@]} == 0)); then targets=(describe_report engine_incoming update_manifest update_package); fi
jobs=${JOBS:-$(nproc)}
build=build-fuzz-cov

cmake -S . -B "$build" -DKELVAD_WERROR=ON -DKELVAD_BUILD_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVAD_BUILD_TESTS=OFF -DKELVAD_BUILD_PYTHON=OFF -DKELVAD_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1" "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" >/dev/null 2>&1
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzzer}" >/dev/null

# The sources each target is there for.
sources_of() {
  case $1 in
    describe_report) echo protocol/describe_report.cpp ;;
    engine_incoming) echo protocol/protocol_handler_step.cpp protocol/protocol_handler_p.cpp protocol/protocol_handshake.cpp \
                          protocol/request_info.cpp protocol/held_numbers.cpp \
                          reports/request/data_fields.cpp reports/request/tarvo_trigger_measurement.cpp \
                          reports/response/diagnostics.cpp ;;
    update_manifest) echo firmware_update/update_manifest.cpp firmware_update/update_validation.cpp ;;
    update_package) echo firmware_update/update_package.cpp ;;
  esac
}

for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  [[ -d $corpus ]] || corpus=fuzz/corpus/$target
  profile="$build/$target"
  rm -f "$profile.profraw"
  LLVM_PROFILE_FILE="$profile.profraw" "$build/fuzz/${target}_fuzzer" -runs=0 "$corpus" >/dev/null 2>&1
  llvm-profdata merge -o "$profile.profdata" "$profile.profraw"
  echo "== $target ($(find "$corpus" -type f | wc -l) inputs from $corpus)"
  files=()
  for f in $(sources_of "$target") total; do
    if [[ $f == total ]]; then set -- "${files[@]}"; else files+=("$PWD/$f"); set -- "$PWD/$f"; fi
    llvm-cov report "$build/fuzz/${target}_fuzzer" -instr-profile="$profile.profdata" "$@" |
      awk -v name="$f" '$1 == "TOTAL" { printf "  %-45s lines %s of %s covered (%s)\n", name, $8 - $9, $8, $10 }'
  done
done

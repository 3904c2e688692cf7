#!/usr/bin/env bash
# Runs the layer check over small trees, one include each, and compares its
# verdict with the expected one.
set -uo pipefail

check=${1:?usage: check_layers_test.sh <check-layers.sh>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file | the include line it holds | expected verdict
cases=(
  'protocol/engine.cpp|#include "protocol/report.h"|pass'
  'protocol/engine.cpp|#include "reports/request/fields.h"|fail'
  'protocol/engine.cpp|#include "../reports/request/fields.h"|fail'
  'reports/request/fields.cpp|#include "../../protocol/report.h"|pass'
  'protocol/engine.cpp|#include <reports/request/fields.h>|fail'
  'reports/request/fields.cpp|#include "protocol/report.h"|pass'
  'firmware_update/flash.cpp|#include "device/session.h"|fail'
  'device/session.h|#include "kelvad/kelvad_device_library.h"|pass'
  'device/session.cpp|#include "firmware_update/flash.h"|pass'
  'device/features/values.cpp|#include "device/registry.h"|pass'
  'device/features/values.cpp|#include "c_api/api.h"|fail'
  'device/session.cpp|#include "simulator/simulator.h"|fail'
  'c_api/api.cpp|#include "tests/fixture.h"|fail'
  'c_api/api.cpp|#include "device/session.h"|pass'
  'c_api/api.cpp|#include "python_module/module.h"|fail'
  'python_module/module.cpp|#include "c_api/api.h"|fail'
  'python_module/module.cpp|#include "device/hid_serial_device.h"|fail'
  'python_module/module.cpp|#include "kelvad/kelvad_device_library.h"|pass'
  'python_module/module.cpp|#include "python_module/bindings.h"|pass'
  'python_module/module.cpp|#include <pybind11/pybind11.h>|pass'
  'include/kelvad/kelvad_device_library.h|#include "protocol/report.h"|fail'
  'examples/info/main.c|#include "kelvad/kelvad_device_library.h"|pass'
  'examples/info/main.c|#include "device/session.h"|fail'
  'simulator/hidapi_sim.cpp|#include "simulator/simulator.h"|pass'
  'simulator/hidapi_sim.cpp|#include <hidapi/hidapi.h>|pass'
  'simulator/hidapi_sim.cpp|#include "protocol/raw_report.h"|fail'
  'simulator/hidapi_sim.cpp|#include "kelvad/kelvad_device_library.h"|fail'
  'tests/c_api/api_test.cpp|#include "python_module/module.h"|pass'
  'bench/engine_bench.cpp|#include "c_api/api.h"|pass'
  'fuzz/engine_fuzzer.cpp|#include "protocol/protocol_handler_p.h"|pass'
  'protocol/engine.cpp|#include "fuzz/fuzz_support.h"|fail'
)

failed=0
for i in "${!cases[@]}"; do
  IFS='|' read -r file include expected <<<"${cases[$i]}"
  tree="$work/$i"
  mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$include" >"$tree/$file"
  if "$check" "$tree" >/dev/null 2>&1; then verdict=pass; else verdict=fail; fi
  if [[ $verdict != "$expected" ]]; then
    echo "FAILED: $file with '$include': the check says $verdict, expected $expected"
    failed=1
  fi
done
exit $failed

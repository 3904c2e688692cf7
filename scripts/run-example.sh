#!/usr/bin/env bash
# Builds the device-information example and runs it against one simulated
# Tarvo reader, which stands in for hidapi through LD_PRELOAD.
# Installs missing build dependencies first (may ask for sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${JOBS:-4}" --target kelvad_device_library-DeviceInformation kelvad_sim_preload

program=$(find build -type f -name 'kelvad_device_library-DeviceInformation' -perm -u+x | head -n 1)
simulator=$(find build -type f -name 'libkelvad_hidapi_sim.so' | head -n 1)
echo "--- $program with a simulated Tarvo (serial TV0001):"
LD_PRELOAD="$(realpath "$simulator")" KELVAD_SIM_DEVICES="tarvo:TV0001" "$program"
echo

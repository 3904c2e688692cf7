#!/usr/bin/env bash
# Builds the device-information example and runs it against one simulated
# Tarvo reader, which takes the place of hidapi through LD_PRELOAD.
# Installs missing build dependencies first (may ask for sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "${JOBS:-4}" --target kelvad_device_library-DeviceInformation kelvad_sim_preload

program=build/examples/device_information/kelvad_device_library-DeviceInformation
simulator=$PWD/build/simulator/libkelvad_hidapi_sim.so
echo "--- $program with a simulated Tarvo (serial TV0001):"
LD_PRELOAD="$simulator" KELVAD_SIM_DEVICES="tarvo:TV0001" "$program"
echo

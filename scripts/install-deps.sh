#!/usr/bin/env bash
# Installs what the build and the tests need from the distribution's packages;
# does nothing when everything is there.
set -euo pipefail

# clang and its runtime libraries (libFuzzer, the sanitizers) build the fuzz targets.
packages=(g++ make cmake pkg-config libgtest-dev libgmock-dev libhidapi-dev libarchive-dev zlib1g-dev
          nlohmann-json3-dev libfmt-dev pybind11-dev clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# Python 3.12 is not a Debian 12 package: it comes from the machine's pyenv.
if ! command -v python3.12 >/dev/null 2>&1 && ! { command -v pyenv >/dev/null 2>&1 && pyenv prefix 3.12 >/dev/null 2>&1; }; then
  echo "error: Python 3.12 was not found: neither 'python3.12' on the PATH nor 'pyenv prefix 3.12' gives one." >&2
  echo "       Install it (for example 'pyenv install 3.12') and run this again." >&2
  exit 1
fi

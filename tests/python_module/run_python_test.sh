#!/usr/bin/env bash
# Runs one unittest file with the simulated readers (and the create guard)
# preloaded into the interpreter.
# usage: run_python_test.sh <python> <test module>
set -euo pipefail
python=$1 suite=$2
LD_PRELOAD="$KELVAD_TEST_PRELOAD" exec "$python" -m unittest -v "$suite"

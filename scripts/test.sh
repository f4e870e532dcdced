#!/usr/bin/env bash
# Builds velmor and runs every test suite (unit and end-to-end) with CTest.
# Installs what the build and the tests need first (apt-get, as root).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${VELMOR_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"

#!/usr/bin/env bash
# Builds velmor for 64-bit Windows with mingw-w64 and runs its tests under
# Wine: the unit tests and the end-to-end suite tests/e2e_win. Installs what
# the build and the tests need first (apt-get, as root) and builds the Windows
# libraries once into a cache (scripts/build-win-deps.sh).
#
#   sudo scripts/test-windows.sh [ctest arguments...]
#
# The programs end up in the build folder: build-win/velmor.exe.
# Environment:
#   VELMOR_WIN_BUILD_DIR  the build folder (default build-win)
# The tests run in a Wine prefix made for this run and removed after it.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "test-windows: $*" >&2; }

t=$SECONDS
scripts/install-deps.sh --windows
deps=$(scripts/build-win-deps.sh | tail -1)
say "packages and Windows libraries ready ($((SECONDS - t)) s): $deps"

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/velmor-wine.XXXXXXXX")
export WINEPREFIX
finish() {
  # Only this run's Wine server, then its prefix.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
}
trap finish EXIT

build=${VELMOR_WIN_BUILD_DIR:-build-win}
t=$SECONDS
# Configuring also creates the Wine prefix.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DVELMOR_WIN_DEPS="$deps"
say "configured ($((SECONDS - t)) s)"
t=$SECONDS
cmake --build "$build" -j"$(nproc)"
say "built ($((SECONDS - t)) s)"
t=$SECONDS
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" || status=$?
say "tests run ($((SECONDS - t)) s)"
exit "$status"

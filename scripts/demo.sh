#!/usr/bin/env bash
# Builds velmor and shows what it does: its help and the version.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${VELMOR_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$OLDPWD/$build/velmor" --version
"$OLDPWD/$build/velmor" --help

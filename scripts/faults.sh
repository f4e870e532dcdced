#!/usr/bin/env bash
# The fault campaign (tests/faults): velmor's transfers under injected
# network, server, process and disk faults against the real servers of the
# end-to-end suites, each run checked for what velmor promises; a table of
# faults x commands at the end, and for every run that did not hold the
# command that replays it.
#
#   scripts/faults.sh [SEED] [COUNT] [--quick] [--only I,J] [--jobs N]
#
# SEED defaults to 1 and COUNT to every combination of a fault and a command
# once. Builds velmor first when it is missing (VELMOR_BUILD_DIR, default
# build). Runs as root: the disk-full and read-only-log faults mount small
# tmpfs folders.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELMOR_BUILD_DIR:-build}
seed=1
count=
if [[ $# -gt 0 && $1 != --* ]]; then seed=$1; shift; fi
if [[ $# -gt 0 && $1 != --* ]]; then count=$1; shift; fi
if [[ ! -x $build/velmor ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  nice cmake --build "$build" -j2 --target velmor
fi
args=(--seed "$seed" --bin "$build/velmor")
[[ -n $count ]] && args+=(--count "$count")
exec /usr/bin/python3 tests/faults/campaign.py "${args[@]}" "$@"

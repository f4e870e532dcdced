#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (VELMOR_SANITIZE) in a build folder of their own and runs them: a read past
# a buffer, a leak, a use after free or undefined behaviour fails the test
# that caused it. The end-to-end suites are not run here (scripts/test.sh).
# Installs what the build needs first (apt-get, as root).
#
#   scripts/test-sanitize.sh [ctest arguments...]
#
# Environment:
#   VELMOR_SAN_BUILD_DIR  the build folder (default build-san)
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "test-sanitize: $*" >&2; }

scripts/install-deps.sh
build=${VELMOR_SAN_BUILD_DIR:-build-san}
t=$SECONDS
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_SANITIZE=ON
cmake --build "$build" -j"$(nproc)" --target velmor_unit_tests
say "built ($((SECONDS - t)) s)"
t=$SECONDS
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build" -L unit --output-on-failure -j"$(nproc)" "$@" || status=$?
say "tests run ($((SECONDS - t)) s)"
exit "$status"

#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine; ctest and
# gtest_discover_tests call it as the cross-compiling emulator:
#   cmake/wine-run.sh program.exe [arguments...]
#   cmake/wine-run.sh --prepare      only create the prefix (configure does this)
# The Wine prefix is $WINEPREFIX if set, else one per user in /tmp that all
# build folders share. It is created on first use, under a lock so that
# parallel test runs do not race. Wine's own diagnostics are off unless
# WINEDEBUG says otherwise.
set -euo pipefail

export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-/tmp/velmor-wine-$(id -u)}
# No Mono or Gecko: console programs need neither, and there is no network
# to fetch them from. No wmic either, as on the Windows versions that have
# dropped it: nothing that velmor does may need it.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;wmic.exe=d}

# Prepare the prefix and Wine's own background processes (wineserver,
# services.exe and the rest) under a lock, with their output detached: a
# background process that inherited our stdout would keep the caller's pipe
# open, and ctest and test discovery wait for that pipe to close. The server
# stays up for a minute after its last client, so a test run pays the start
# (a few seconds) once.
prepare_only=0
[[ ${1:-} == --prepare ]] && prepare_only=1
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wine wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -w
    [[ -f $WINEPREFIX/system.reg ]] || { echo "wine-run: could not create the Wine prefix $WINEPREFIX" >&2; exit 1; }
  fi
  [[ $prepare_only == 1 ]] && exit 0
  # Exit status 0: this call started the server (2: one is running already).
  if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"

[[ $prepare_only == 1 ]] && exit 0

# A Windows program writes CR LF; test discovery parses the list of tests
# line by line and must not see the CRs.
for arg in "$@"; do
  if [[ $arg == --gtest_list_tests ]]; then
    wine "$@" | tr -d '\r'
    exit "${PIPESTATUS[0]}"
  fi
done
# One test of a unit test program: a test program always prints before its
# first test, so a run that ended in failure without a word never reached
# main; Wine itself did not start it (seen once in a loaded CI run, exit
# status unknown). Such a run is tried once more, saying so with its status.
for arg in "$@"; do
  if [[ $arg == --gtest_filter=* ]]; then
    out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXXXX")
    for try in 1 2; do
      status=0
      wine "$@" >"$out" 2>&1 </dev/null || status=$?
      if [[ $status == 0 || -s $out || $try == 2 ]]; then break; fi
      echo "wine-run: Wine ended with status $status before the program said anything; running it again" >&2
    done
    cat "$out"
    rm -f "$out"
    exit "$status"
  fi
done
exec wine "$@"

#!/usr/bin/env bash
# Builds the libFuzzer programs of fuzz/ with clang and runs each for a given
# time, one after the other:
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (default: 60 seconds, every target)
#
# TARGET is a name of fuzz/ without .cpp (command_line, yaml_config, ...).
# Each run starts from the target's seeds (fuzz/corpus/TARGET) and the inputs
# that earlier runs in the same build folder found; what it finds goes to the
# build folder, never to the repository. Any crash, leak, sanitizer report or
# input slower than VELMOR_FUZZ_TIMEOUT seconds (1) fails the script; the
# input is kept as BUILD/fuzz/artifacts/TARGET/<kind>-<hash>. Once fixed, copy
# it into fuzz/corpus/TARGET under a name that says what it caught.
#
# Environment: VELMOR_FUZZ_BUILD_DIR (build-fuzz), VELMOR_FUZZ_TIMEOUT (1),
# VELMOR_FUZZ_RUNS (stop a target after this many executions; no limit).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${VELMOR_FUZZ_BUILD_DIR:-build-fuzz}
timeout=${VELMOR_FUZZ_TIMEOUT:-1}
runs=${VELMOR_FUZZ_RUNS:--1}

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for f in fuzz/*.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("$n")
  done
fi

scripts/install-deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMOR_FUZZ=ON -DVELMOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

# Targets that read their input from a file (the configuration loader) write
# it once per execution: memory-backed temporary files are three times faster.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi

failed=()
printf '%-16s %10s %12s %8s %8s  %s\n' target 'exec/s' executions corpus 'cov:' result
for t in "${targets[@]}"; do
  work="$build/fuzz/corpus/$t"
  artifacts="$build/fuzz/artifacts/$t"
  log="$build/fuzz/$t.log"
  mkdir -p "$work" "$artifacts"
  dict=()
  [[ -f fuzz/dict/$t.dict ]] && dict=(-dict="fuzz/dict/$t.dict")
  status=0
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -runs="$runs" -timeout="$timeout" \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
    "$work" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?

  # The last status line ("#N ... cov: C ft: F corp: U/S ...") and the
  # final statistics.
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$last")
  execs=$(sed -nE 's/^stat::number_of_executed_units: +([0-9]+)/\1/p' "$log")
  rate=$(sed -nE 's/^stat::average_exec_per_sec: +([0-9]+)/\1/p' "$log")
  result=ok
  if [[ $status -ne 0 ]]; then
    result="FAILED (status $status), see $log"
    failed+=("$t")
  fi
  printf '%-16s %10s %12s %8s %8s  %s\n' "$t" "${rate:-?}" "${execs:-?}" "${corp:-?}" \
    "${cov:-?}" "$result"
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz.sh: failed: ${failed[*]}" >&2
  for t in "${failed[@]}"; do
    echo "--- $t" >&2
    grep -E 'ERROR|SUMMARY|Test unit written|runtime error|==[0-9]+==' "$build/fuzz/$t.log" | head -n 20 >&2 || true
  done
  exit 1
fi

# Shared by the benchmark scripts (sourced). $work must name the script's
# scratch folder.

now() { date +%s.%N; }

# timed CMD...: runs CMD and prints "seconds peak_kib"; a failing CMD ends the
# benchmark with the tail of its output.
timed() {
  local t0 t1
  t0=$(now)
  /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/out" 2>&1 || {
    echo "failed: $*" >&2; tail -20 "$work/out" >&2; exit 1; }
  t1=$(now)
  echo "$(echo "$t1 - $t0" | bc -l) $(tail -1 "$work/rss")"
}

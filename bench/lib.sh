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

# timed_cpu CMD...: as timed, and the CPU seconds CMD used; prints "seconds
# user_seconds system_seconds peak_kib".
timed_cpu() {
  local t0 t1
  t0=$(now)
  /usr/bin/time -f '%U %S %M' -o "$work/rss" "$@" >"$work/out" 2>&1 || {
    echo "failed: $*" >&2; tail -20 "$work/out" >&2; exit 1; }
  t1=$(now)
  echo "$(echo "$t1 - $t0" | bc -l) $(tail -1 "$work/rss")"
}

lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# start_s3_store: starts the test S3 store (tests/e2e/support/s3_serve.py,
# bucket "backups") in $work/s3, sets store_pid (the caller stops it) and
# reads the store's S3_* settings.
start_s3_store() {
  mkdir -p "$work/s3"
  /usr/bin/python3 "$lib_dir/../tests/e2e/support/s3_serve.py" "$work/s3" backups &
  store_pid=$!
  for _ in $(seq 600); do [[ -f $work/s3/s3.env ]] && break; sleep 0.1; done
  # shellcheck disable=SC1091
  source "$work/s3/s3.env"
}

# stored KEY: the path of the object's bytes in s3rver's folder.
stored() { echo "$work/s3/store/data/backups/$1._S3rver_object"; }

# start_radosgw [ARGS...]: starts the real S3 store (Ceph radosgw on a
# single-node cluster, tests/e2e/support/radosgw_serve.py, bucket "backups")
# with its state in $work/rgw, sets store_pid (the caller stops it: the
# daemons go with it) and reads the store's S3_* settings. ARGS go to
# radosgw_serve.py (--block-gib N for the size of the OSD's sparse file).
start_radosgw() {
  mkdir -p "$work/rgw"
  /usr/bin/python3 "$lib_dir/../tests/e2e/support/radosgw_serve.py" "$work/rgw" backups "$@" &
  store_pid=$!
  local t0=$SECONDS
  until [[ -f $work/rgw/s3.env ]]; do
    kill -0 "$store_pid" 2>/dev/null || { store_pid=; echo "Ceph radosgw did not start" >&2; exit 1; }
    (( SECONDS - t0 < 300 )) || { echo "Ceph radosgw did not start in 5 minutes" >&2; exit 1; }
    sleep 0.1
  done
  # shellcheck disable=SC1091
  source "$work/rgw/s3.env"
}

# stored_same KEY FILE: whether the object KEY in radosgw holds FILE's bytes
# (read back over plain HTTP); the object is deleted either way.
stored_same() {
  /usr/bin/python3 "$lib_dir/../tests/e2e/support/radosgw_serve.py" --check "$work/rgw" "$1" "$2"
}

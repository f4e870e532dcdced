#!/usr/bin/env bash
# s-3 upload continued after a kill, over the far link of bench/s3_wan.sh: the
# real S3 store (Ceph radosgw, tests/e2e/support/radosgw_serve.py) behind the
# tests' shaping proxy (DELAY_MS each way, RATE bytes/s per connection), a
# file of SIZE_MIB random bytes (in /dev/shm, so the disk reads nothing), 8
# MiB parts, 4 in flight. In the same run:
#   1. the full upload, timed (the reference);
#   2. an upload killed with SIGKILL after about KILL_AT of the full upload's
#      time; the parts it left on the store are counted;
#   3. the next run, which continues it, timed; its log says how long the
#      stored parts took to check against the file (while the missing ones
#      were sent).
# The stored bytes are compared with the source after 1 and 3. Prints the
# times, the continued run's share of the full one and the checking time per
# GiB of parts kept.
# Goal: continued / full <= 0.35 (killed at about 75 %).
#
# Usage: bench/s3_resume.sh [BUILD_DIR] [SIZE_MIB]   (default: build 2048)
# Environment: DELAY_MS (25), RATE (8000000), KILL_AT (0.75), BENCH_DIR (the
# store's folder, default /tmp; its block file is sparse).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
mib=${2:-2048}
delay=${DELAY_MS:-25}
rate=${RATE:-8000000}
kill_at=${KILL_AT:-0.75}
velmor=$build/velmor
[[ -x $velmor ]] || { echo "no $velmor: build velmor first" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (package time)" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-/tmp}/velmor-s3-resume-XXXXXX")
src_dir=$(mktemp -d /dev/shm/velmor-s3-resume-XXXXXX)
store_pid= proxy_pid= run_pid=
cleanup() {
  for pid in $run_pid $proxy_pid $store_pid; do
    kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work" "$src_dir"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
start_radosgw
/usr/bin/python3 "$repo/tests/e2e/support/shaping_proxy.py" "${S3_ENDPOINT##*:}" "$work/proxy.port" \
  "$delay" "$rate" 3600 &
proxy_pid=$!
for _ in $(seq 100); do [[ -f $work/proxy.port ]] && break; sleep 0.1; done
far=localhost:$(cat "$work/proxy.port")

mkdir -p "$work/run"
cd "$work/run"
host=$(hostname | tr '[:lower:]' '[:upper:]')
bytes=$((mib * 1024 * 1024))
src=$src_dir/resume.bak
head -c "$bytes" /dev/urandom >"$src"
key="Sync/velmor/$host/DB_backups/resume_latest.bak"
upload=(env SSL_CERT_FILE="$S3_CA_FILE" "$velmor" s-3 upload --url "$far" --bucket "$S3_BUCKET"
        --access-id "$S3_ACCESS_KEY" --secret-key "$S3_SECRET_KEY" --file "$src" --parallel 4)

read -r full _ < <(timed "${upload[@]}")
stored_same "$key" "$src" || exit 1

# Killed at about KILL_AT of the full upload's time: nothing of it runs after
# SIGKILL, as after a power cut or a killed task.
"${upload[@]}" >"$work/killed.out" 2>&1 &
run_pid=$!
sleep "$(echo "$full * $kill_at" | bc -l)"
kill -KILL "$run_pid" 2>/dev/null || { echo "the upload ended before it was killed" >&2; exit 1; }
wait "$run_pid" 2>/dev/null || true
run_pid=
read -r kept_parts kept_bytes < <(/usr/bin/python3 "$repo/tests/e2e/support/radosgw_serve.py" \
  --parts "$work/rgw" "$key")
(( kept_parts > 0 )) || { echo "no part was stored before the kill" >&2; exit 1; }

read -r cont _ < <(timed "${upload[@]}")
stored_same "$key" "$src" || exit 1
line=$(grep -o 'уже бывшие в хранилище, совпадают с файлом.*' logs/output.log) ||
  { echo "the second run did not continue the upload:" >&2; cat logs/output.log >&2; exit 1; }
checked=$(sed -n 's/.*сверено \([0-9]*\) байт.*/\1/p' <<<"$line")
check=$(sed -n 's/.* за \([0-9]*\),\([0-9]\) с.*/\1.\2/p' <<<"$line")

echo "${mib} MiB through ${delay} ms each way, $(echo "$rate / 1000000" | bc -l | sed 's/0*$//;s/\.$//') MB/s per connection, 4 parts of 8 MiB in flight"
printf '%-44s %8.1f s\n' "full upload" "$full"
printf '%-44s %8.1f s\n' "killed after" "$(echo "$full * $kill_at" | bc -l)"
printf '%-44s %8s\n' "parts on the store after the kill" \
  "$kept_parts ($(echo "100 * $kept_bytes / $bytes" | bc -l | xargs printf '%.1f') % of the bytes)"
printf '%-44s %8.1f s\n' "continued run" "$cont"
printf '%-44s %8.1f s (%.2f s per GiB, while the rest was sent)\n' \
  "checking the stored parts against the file" "$check" "$(echo "$check * 1073741824 / $checked" | bc -l)"
printf 'continued / full: %.2f (goal <= 0.35)\n' "$(echo "$cont / $full" | bc -l)"

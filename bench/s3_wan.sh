#!/usr/bin/env bash
# s-3 upload and download over a far link: the test S3 store
# (tests/e2e/support/s3_serve.py) behind the tests' shaping proxy
# (tests/e2e/support/shaping_proxy.py: DELAY_MS each way on every forwarded
# chunk, RATE bytes/s per connection), all through the same proxy in the same
# run. Prints each one's rate, peak resident memory (/usr/bin/time -f %M) and
# the ratios.
#
# upload: a file of SIZE_MIB uploaded in 8 MiB parts by
#   - velmor with one part in flight (--parallel 1),
#   - velmor with four (the default),
#   - `rclone copyto` with --s3-chunk-size 8M --s3-upload-concurrency 4;
# the stored bytes are compared with the source after each run.
# Goals: velmor 4 / velmor 1 >= 3; velmor 4 / rclone >= 0.95; velmor RSS <= 64 MiB.
#
# download: the same file, uploaded by velmor straight to the store (so the
# object carries velmor's part size and velmor checks its content), read back
# through the proxy by
#   - velmor `s-3 download --parallel 1`,
#   - velmor `s-3 download` (four ranges in flight, the default),
#   - `rclone copyto` with --multi-thread-streams 4 --multi-thread-cutoff 8M
#     (rclone 1.60 cuts the object into 4 ranges itself, one per stream);
# each into a fresh folder, the bytes compared with the source after each run.
# Goals: velmor 4 / velmor 1 >= 3; velmor 4 / rclone >= 1.0.
#
# Usage: bench/s3_wan.sh [BUILD_DIR] [SIZE_MIB] [upload|download|both]
#        (default: build 512 both)
# Environment: DELAY_MS (25), RATE (8000000), BENCH_DIR (scratch folder, /tmp),
# BURST (bytes; unset: a connection's idle time is made up later at full
# speed, so the round trip between one range or part and the next costs
# nothing; set, e.g. 32768: idle time earns no more than that, as on a line
# whose rate holds whatever the traffic, and every such round trip counts).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
mib=${2:-512}
what=${3:-both}
case $what in upload|download|both) ;; *) echo "unknown part: $what (upload, download or both)" >&2; exit 1;; esac
delay=${DELAY_MS:-25}
rate=${RATE:-8000000}
velmor=$build/velmor
[[ -x $velmor ]] || { echo "no $velmor: build velmor first" >&2; exit 1; }
command -v rclone >/dev/null || { echo "rclone is missing" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (package time)" >&2; exit 1; }
"$repo/scripts/install-s3rver.sh" >/dev/null

work=$(mktemp -d "${BENCH_DIR:-/tmp}/velmor-s3-wan-XXXXXX")
store_pid= proxy_pid=
cleanup() {
  for pid in $proxy_pid $store_pid; do
    kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
start_s3_store
/usr/bin/python3 "$repo/tests/e2e/support/shaping_proxy.py" "${S3_ENDPOINT##*:}" "$work/proxy.port" \
  "$delay" "$rate" 3600 ${BURST:+"$BURST"} &
proxy_pid=$!
for _ in $(seq 100); do [[ -f $work/proxy.port ]] && break; sleep 0.1; done
far=localhost:$(cat "$work/proxy.port")

mkdir -p "$work/run" "$work/src"
cd "$work/run"
host=$(hostname | tr '[:lower:]' '[:upper:]')
bytes=$((mib * 1024 * 1024))
src=$work/src/wan.bak
head -c "$bytes" /dev/urandom >"$src"

velmor_run() {  # velmor_run PARALLEL: prints "MB/s peak_kib"
  local s k obj
  read -r s k < <(timed env SSL_CERT_FILE="$S3_CA_FILE" "$velmor" s-3 upload --url "$far" \
    --bucket "$S3_BUCKET" --access-id "$S3_ACCESS_KEY" --secret-key "$S3_SECRET_KEY" \
    --file "$src" --parallel "$1")
  obj=$(stored "Sync/velmor/$host/DB_backups/wan_latest.bak")
  cmp -s "$src" "$obj" || { echo "velmor's copy differs (--parallel $1)" >&2; exit 1; }
  rm -f "$obj"
  echo "$(echo "$bytes / $s / 1000000" | bc -l) $k"
}

export RCLONE_S3_PROVIDER=Other RCLONE_S3_ACCESS_KEY_ID=$S3_ACCESS_KEY \
  RCLONE_S3_SECRET_ACCESS_KEY=$S3_SECRET_KEY RCLONE_S3_ENDPOINT=https://$far \
  RCLONE_S3_REGION=$S3_REGION RCLONE_S3_FORCE_PATH_STYLE=true
link="${delay} ms each way, $(echo "$rate / 1000000" | bc -l | sed 's/0*$//;s/\.$//') MB/s per connection${BURST:+, burst $BURST bytes}"
# table TITLE GOAL (NAME MB/S PEAK_KIB) x 3: velmor at 1, velmor at 4, rclone;
# the rows, then velmor 4 over velmor 1 and over rclone (goal GOAL).
table() {
  local -a mbs=()
  echo "$1"
  local goal=$2
  shift 2
  printf '%-28s %9s %9s\n' "" "MB/s" "RSS MiB"
  while (($#)); do
    printf '%-28s %9.1f %9.1f\n' "$1" "$2" "$(echo "$3 / 1024" | bc -l)"
    mbs+=("$2")
    shift 3
  done
  printf 'velmor 4 / velmor 1: %.2f (goal >= 3)\n' "$(echo "${mbs[1]} / ${mbs[0]}" | bc -l)"
  printf 'velmor 4 / rclone:   %.2f (goal >= %s)\n' "$(echo "${mbs[1]} / ${mbs[2]}" | bc -l)" "$goal"
}

if [[ $what != download ]]; then
  read -r v1 k1 < <(velmor_run 1)
  read -r v4 k4 < <(velmor_run 4)

  read -r s kr < <(timed env -u AWS_CA_BUNDLE rclone copyto --config /dev/null --ca-cert "$S3_CA_FILE" \
    --s3-chunk-size 8M --s3-upload-concurrency 4 "$src" ":s3:$S3_BUCKET/rclone/wan.bak")
  r=$(echo "$bytes / $s / 1000000" | bc -l)
  cmp -s "$src" "$(stored rclone/wan.bak)" || { echo "rclone's copy differs" >&2; exit 1; }

  table "${mib} MiB through $link" 0.95 "velmor --parallel 1" "$v1" "$k1" \
    "velmor --parallel 4" "$v4" "$k4" "rclone copyto (4 × 8M)" "$r" "$kr"
fi

if [[ $what != upload ]]; then
  key="Sync/velmor/$host/DB_backups/wan_latest.bak"
  # the object as velmor leaves it (its part size in its metadata), uploaded
  # straight to the store: only the reading goes through the far link
  env SSL_CERT_FILE="$S3_CA_FILE" "$velmor" s-3 upload --url "$S3_ENDPOINT" --bucket "$S3_BUCKET" \
    --access-id "$S3_ACCESS_KEY" --secret-key "$S3_SECRET_KEY" --file "$src" >"$work/out" 2>&1 || {
    echo "velmor's upload for the download failed" >&2; tail -20 "$work/out" >&2; exit 1; }
  n=0
  # download_run NAME FILE CMD...: one download into the fresh folder $dl,
  # measured; FILE is the result's name in it. Prints "MB/s peak_kib".
  download_run() {
    local name=$1 file=$2 s k
    shift 2
    read -r s k < <(timed "$@")
    cmp -s "$src" "$dl/$file" || { echo "$name: the downloaded bytes differ" >&2; exit 1; }
    rm -rf "$dl"
    echo "$(echo "$bytes / $s / 1000000" | bc -l) $k"
  }
  fresh() { n=$((n + 1)); dl=$work/dl-$n; mkdir -p "$dl"; }
  vdl=(env SSL_CERT_FILE="$S3_CA_FILE" "$velmor" s-3 download --url "$far" --bucket "$S3_BUCKET"
    --access-id "$S3_ACCESS_KEY" --secret-key "$S3_SECRET_KEY" --object "$key")
  fresh; read -r d1 m1 < <(download_run "velmor --parallel 1" wan_latest.bak "${vdl[@]}" --dest "$dl" --parallel 1)
  fresh; read -r d4 m4 < <(download_run velmor wan_latest.bak "${vdl[@]}" --dest "$dl")
  fresh; read -r dr mr < <(download_run rclone wan.bak env -u AWS_CA_BUNDLE rclone copyto --config /dev/null \
    --ca-cert "$S3_CA_FILE" --multi-thread-streams 4 --multi-thread-cutoff 8M \
    ":s3:$S3_BUCKET/$key" "$dl/wan.bak")

  table "${mib} MiB download through $link" 1.0 "velmor --parallel 1" "$d1" "$m1" \
    "velmor (4 in flight)" "$d4" "$m4" "rclone copyto (4 streams)" "$dr" "$mr"
fi

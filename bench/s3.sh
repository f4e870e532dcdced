#!/usr/bin/env bash
# Throughput and memory of s-3 upload against the test S3 store (s3rver
# behind the signature-checking front, tests/e2e/support/s3_serve.py), side
# by side with `rclone copyto` (S3 backend) through the same store in the
# same run. For each size: the best throughput of RUNS runs of each, the
# ratio velmor/rclone and the peak resident memory (/usr/bin/time -f %M);
# the stored bytes are compared with the source after each tool.
# Goals: ratio >= 0.95; velmor peak RSS <= 32 MiB.
#
# Usage: bench/s3.sh [BUILD_DIR] [SIZE_MIB...]   (default: build 1024 6144)
# Environment: RUNS (default 2), BENCH_DIR (scratch folder, default /tmp)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
shift || true
sizes=("$@")
[[ ${#sizes[@]} -eq 0 ]] && sizes=(1024 6144)
runs=${RUNS:-2}
velmor=$build/velmor
[[ -x $velmor ]] || { echo "no $velmor: build velmor first" >&2; exit 1; }
command -v rclone >/dev/null || { echo "rclone is missing" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (package time)" >&2; exit 1; }
"$repo/scripts/install-s3rver.sh" >/dev/null

work=$(mktemp -d "${BENCH_DIR:-/tmp}/velmor-s3-bench-XXXXXX")
store_pid=
cleanup() {
  if [[ -n $store_pid ]]; then kill "$store_pid" 2>/dev/null || true; wait "$store_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
start_s3_store

mkdir -p "$work/run" "$work/src"
cd "$work/run"
host=$(hostname | tr '[:lower:]' '[:upper:]')
export RCLONE_S3_PROVIDER=Other RCLONE_S3_ACCESS_KEY_ID=$S3_ACCESS_KEY \
  RCLONE_S3_SECRET_ACCESS_KEY=$S3_SECRET_KEY RCLONE_S3_ENDPOINT=$S3_URL RCLONE_S3_REGION=$S3_REGION \
  RCLONE_S3_FORCE_PATH_STYLE=true
remote=":s3:$S3_BUCKET"

printf '%-9s %13s %13s %7s %15s %15s\n' size "velmor MB/s" "rclone MB/s" ratio "velmor RSS MiB" "rclone RSS MiB"
for mib in "${sizes[@]}"; do
  bytes=$((mib * 1024 * 1024))
  src=$work/src/bench.bak
  head -c "$bytes" /dev/urandom >"$src"
  best_v=0 best_r=0 rss_v=0 rss_r=0
  for ((i = 0; i < runs; i++)); do
    read -r s k < <(timed env -u AWS_CA_BUNDLE rclone copyto --config /dev/null --ca-cert "$S3_CA_FILE" \
      "$src" "$remote/rclone/bench.bak")
    m=$(echo "$bytes / $s / 1000000" | bc -l)
    (( $(echo "$m > $best_r" | bc -l) )) && best_r=$m
    (( k > rss_r )) && rss_r=$k
    cmp -s "$src" "$(stored rclone/bench.bak)" || { echo "rclone's copy differs" >&2; exit 1; }
    rm -f "$(stored rclone/bench.bak)"

    read -r s k < <(timed env SSL_CERT_FILE="$S3_CA_FILE" "$velmor" s-3 upload --url "$S3_ENDPOINT" \
      --bucket "$S3_BUCKET" --access-id "$S3_ACCESS_KEY" --secret-key "$S3_SECRET_KEY" --file "$src")
    m=$(echo "$bytes / $s / 1000000" | bc -l)
    (( $(echo "$m > $best_v" | bc -l) )) && best_v=$m
    (( k > rss_v )) && rss_v=$k
    obj=$(stored "Sync/velmor/$host/DB_backups/bench_latest.bak")
    cmp -s "$src" "$obj" || { echo "velmor's copy differs" >&2; exit 1; }
    rm -f "$obj"
  done
  rm -f "$src"
  printf '%-9s %13.1f %13.1f %7.3f %15.1f %15.1f\n' "${mib}MiB" "$best_v" "$best_r" \
    "$(echo "$best_v / $best_r" | bc -l)" "$(echo "$rss_v / 1024" | bc -l)" "$(echo "$rss_r / 1024" | bc -l)"
done

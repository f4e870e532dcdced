#!/usr/bin/env bash
# s-3 upload against a real S3 store (Ceph radosgw on a single-node cluster,
# tests/e2e/support/radosgw_serve.py, over HTTPS) side by side with rclone
# (`rclone copyto`, S3 backend) and aws-cli v2 (`aws s3 cp`) in the same run.
# The source files are random bytes in /dev/shm, so the disk reads nothing.
#
# Each client runs with 4 parts in flight of 8 MiB each, and each peer also
# at its own defaults (velmor's defaults are those). For each run: throughput,
# the client's CPU seconds (user + system) per GiB, its peak resident memory
# (/usr/bin/time), and the stored bytes read back and compared with the source.
# Then the ratios and their goals:
#   - throughput of velmor over the better of rclone and aws-cli, both at
#     4 x 8 MiB: >= 1.3;
#   - velmor's CPU per GiB over the floor of this machine, measured in the
#     same run: one MD5 pass (each part's MD5, checked against its ETag)
#     plus one AES-128-GCM pass (TLS) over each byte, from `openssl speed
#     -evp`: <= 1.25;
#   - velmor's peak RSS: <= 32 MiB.
# On a machine of few cores the store (radosgw + OSD, some 10 CPU seconds per
# GiB written) competes with the client for them: the throughput ratio says
# more than the absolute figures.
#
# Usage: bench/s3.sh [BUILD_DIR] [SIZE_MIB...]   (default: build 1024 4096)
# Environment: BENCH_DIR (the store's folder, default /tmp; its block file is
# sparse and grows with what is stored).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
shift || true
sizes=("$@")
[[ ${#sizes[@]} -eq 0 ]] && sizes=(1024 4096)
velmor=$build/velmor
[[ -x $velmor ]] || { echo "no $velmor: build velmor first" >&2; exit 1; }
"$repo/scripts/install-deps.sh" --bench >/dev/null
aws=/usr/bin/aws   # Debian's awscli, not another aws on the PATH

work=$(mktemp -d "${BENCH_DIR:-/tmp}/velmor-s3-bench-XXXXXX")
src_dir=$(mktemp -d /dev/shm/velmor-s3-bench-XXXXXX)
store_pid=
cleanup() {
  if [[ -n $store_pid ]]; then kill "$store_pid" 2>/dev/null || true; wait "$store_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$src_dir"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

# The floor: seconds of one core per GiB for MD5 and for AES-128-GCM.
speed() { openssl speed -evp "$1" -bytes 16384 -seconds 3 -mr 2>/dev/null | sed -n 's/^+F:[0-9]*:[^:]*:\([0-9.]*\)$/\1/p'; }
md5_rate=$(speed md5)
gcm_rate=$(speed aes-128-gcm)
floor=$(echo "2^30 / $md5_rate + 2^30 / $gcm_rate" | bc -l)
printf 'floor: MD5 %.0f MB/s, AES-128-GCM %.0f MB/s -> %.2f CPU-s per GiB\n' \
  "$(echo "$md5_rate / 10^6" | bc -l)" "$(echo "$gcm_rate / 10^6" | bc -l)" "$floor"

t=$SECONDS
start_radosgw --block-gib 64
echo "Ceph radosgw started in $((SECONDS - t)) s: $S3_URL, bucket $S3_BUCKET, zonegroup $S3_REGION"

mkdir -p "$work/run"
cd "$work/run"
host=$(hostname | tr '[:lower:]' '[:upper:]')
export RCLONE_S3_PROVIDER=Ceph RCLONE_S3_ACCESS_KEY_ID=$S3_ACCESS_KEY \
  RCLONE_S3_SECRET_ACCESS_KEY=$S3_SECRET_KEY RCLONE_S3_ENDPOINT=$S3_URL RCLONE_S3_REGION=$S3_REGION \
  RCLONE_S3_FORCE_PATH_STYLE=true
export AWS_ACCESS_KEY_ID=$S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_SECRET_KEY \
  AWS_DEFAULT_REGION=$S3_REGION AWS_CONFIG_FILE=$work/aws-4x8.conf AWS_SHARED_CREDENTIALS_FILE=/dev/null \
  AWS_PAGER=
printf '[default]\ns3 =\n  addressing_style = path\n  max_concurrent_requests = 4\n  multipart_chunksize = 8MB\n  multipart_threshold = 64MB\n' \
  >"$work/aws-4x8.conf"
printf '[default]\ns3 =\n  addressing_style = path\n' >"$work/aws-defaults.conf"

verdict() { (( $(echo "$1" | bc -l) )) && echo met || echo MISSED; }

# run NAME KEY CMD...: one upload, measured and checked; appends a row.
rows=()
run() {
  local name=$1 key=$2 s u y k
  shift 2
  read -r s u y k < <(timed_cpu "$@")
  stored_same "$key" "$src" || { echo "$name: the stored bytes differ" >&2; exit 1; }
  local mbs cpu
  mbs=$(echo "$bytes / $s / 1000000" | bc -l)
  cpu=$(echo "($u + $y) / ($bytes / 2^30)" | bc -l)
  rows+=("$(printf '%-9s %-22s %9.1f %11.2f %9.1f %8s' "${mib}MiB" "$name" "$mbs" "$cpu" \
    "$(echo "$k / 1024" | bc -l)" same)")
  last_mbs=$mbs last_cpu=$cpu last_rss=$(echo "$k / 1024" | bc -l)
}

for mib in "${sizes[@]}"; do
  bytes=$((mib * 1024 * 1024))
  src=$src_dir/bench.bak
  head -c "$bytes" /dev/urandom >"$src"
  rows=()
  # The OSD's block file is sparse: the first upload of a size also makes the
  # disk give it room, which made whichever client went first look slower.
  # One untimed upload of the same size first, so that every client finds
  # the store as the others do.
  "$aws" s3 cp --only-show-errors --endpoint-url "$S3_URL" --ca-bundle "$S3_CA_FILE" "$src" \
    "s3://$S3_BUCKET/warm-up/bench.bak" >/dev/null
  stored_same warm-up/bench.bak "$src" || { echo "warm-up: the stored bytes differ" >&2; exit 1; }

  run "velmor 4x8MiB=defaults" "Sync/velmor/$host/DB_backups/bench_latest.bak" \
    env SSL_CERT_FILE="$S3_CA_FILE" "$velmor" s-3 upload --url "$S3_ENDPOINT" \
    --bucket "$S3_BUCKET" --access-id "$S3_ACCESS_KEY" --secret-key "$S3_SECRET_KEY" \
    --file "$src" --parallel 4
  v_mbs=$last_mbs v_cpu=$last_cpu v_rss=$last_rss

  run "rclone 4x8MiB" rclone/bench.bak env -u AWS_CA_BUNDLE rclone copyto --config /dev/null \
    --ca-cert "$S3_CA_FILE" --s3-upload-concurrency 4 --s3-chunk-size 8M "$src" ":s3:$S3_BUCKET/rclone/bench.bak"
  r_mbs=$last_mbs
  run "rclone defaults" rclone/bench.bak env -u AWS_CA_BUNDLE rclone copyto --config /dev/null \
    --ca-cert "$S3_CA_FILE" "$src" ":s3:$S3_BUCKET/rclone/bench.bak"

  run "aws-cli 4x8MiB" aws/bench.bak "$aws" s3 cp --only-show-errors --endpoint-url "$S3_URL" \
    --ca-bundle "$S3_CA_FILE" "$src" "s3://$S3_BUCKET/aws/bench.bak"
  a_mbs=$last_mbs
  run "aws-cli defaults" aws/bench.bak env AWS_CONFIG_FILE="$work/aws-defaults.conf" \
    "$aws" s3 cp --only-show-errors --endpoint-url "$S3_URL" \
    --ca-bundle "$S3_CA_FILE" "$src" "s3://$S3_BUCKET/aws/bench.bak"
  rm -f "$src"

  echo
  printf '%-9s %-22s %9s %11s %9s %8s\n' size client MB/s "CPU-s/GiB" "RSS MiB" bytes
  printf '%s\n' "${rows[@]}"
  best=$(echo "if ($r_mbs > $a_mbs) $r_mbs else $a_mbs" | bc -l)
  printf '%s: throughput velmor / better peer at 4x8MiB  %.2f  (goal >= 1.30: %s)\n' "${mib}MiB" \
    "$(echo "$v_mbs / $best" | bc -l)" "$(verdict "$v_mbs / $best >= 1.3")"
  printf '%s: CPU per GiB velmor / floor                 %.2f  (goal <= 1.25: %s)\n' "${mib}MiB" \
    "$(echo "$v_cpu / $floor" | bc -l)" "$(verdict "$v_cpu / $floor <= 1.25")"
  printf '%s: peak RSS velmor                            %.1f MiB  (goal <= 32: %s)\n' "${mib}MiB" \
    "$v_rss" "$(verdict "$v_rss <= 32")"
done

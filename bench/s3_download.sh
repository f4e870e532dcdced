#!/usr/bin/env bash
# s-3 download from a real S3 store (Ceph radosgw on a single-node cluster,
# over HTTPS) side by side with aws-cli v2 (`aws s3 cp`) and rclone
# (`rclone copyto`) in the same run. The object is uploaded by velmor (in
# parts, its part size in its metadata); every client writes into /dev/shm,
# so the disk writes nothing, and the bytes are compared after each run.
#
# Each client runs with 4 ranges in flight (rclone 1.60 of Debian 12 cuts its
# 4 streams itself; 8 MiB ranges for the others), and each peer also
# at its own defaults. Neither peer checks a multipart object's content on
# download; velmor checks every byte against the ETag. Goals:
#   - throughput of velmor over the better peer at 4 x 8 MiB: >= 1.1;
#   - velmor's CPU per GiB: no more than the lower of the peers', and <= 1.25
#     x the floor (one MD5 pass plus one AES-128-GCM pass, `openssl speed`);
#   - velmor's peak RSS: <= 32 MiB;
#   - a download killed at about 75 % and continued: the continued run takes
#     <= 0.35 x the time of a whole one.
# On a loaded machine of few cores the store competes with the clients: the
# ratios say more than the absolute figures.
#
# Each client runs RUNS times (default 2); the fastest run is kept.
#
# Usage: bench/s3_download.sh [BUILD_DIR] [SIZE_MIB...]   (default: build 1024 4096)
# Environment: RUNS, BENCH_DIR (scratch folder, default a new one in /tmp)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
shift || true
sizes=("$@")
[[ ${#sizes[@]} -eq 0 ]] && sizes=(1024 4096)
runs=${RUNS:-2}
velmor=$build/velmor
[[ -x $velmor ]] || { echo "no $velmor: build velmor first" >&2; exit 1; }
"$repo/scripts/install-deps.sh" --bench >/dev/null
aws=/usr/bin/aws

work=$(mktemp -d "${BENCH_DIR:-/tmp}/velmor-s3dl-bench-XXXXXX")
shm=$(mktemp -d /dev/shm/velmor-s3dl-bench-XXXXXX)
store_pid=
cleanup() {
  if [[ -n $store_pid ]]; then kill "$store_pid" 2>/dev/null || true; wait "$store_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$shm"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

speed() { openssl speed -evp "$1" -bytes 16384 -seconds 3 -mr 2>/dev/null | sed -n 's/^+F:[0-9]*:[^:]*:\([0-9.]*\)$/\1/p'; }
md5_rate=$(speed md5)
gcm_rate=$(speed aes-128-gcm)
floor=$(echo "2^30 / $md5_rate + 2^30 / $gcm_rate" | bc -l)
printf 'floor: %.2f CPU-s per GiB (MD5 + AES-128-GCM)\n' "$floor"

start_radosgw --block-gib 64
mkdir -p "$work/run"
cd "$work/run"
host=$(hostname | tr '[:lower:]' '[:upper:]')
export RCLONE_S3_PROVIDER=Ceph RCLONE_S3_ACCESS_KEY_ID=$S3_ACCESS_KEY \
  RCLONE_S3_SECRET_ACCESS_KEY=$S3_SECRET_KEY RCLONE_S3_ENDPOINT=$S3_URL RCLONE_S3_REGION=$S3_REGION \
  RCLONE_S3_FORCE_PATH_STYLE=true
export AWS_ACCESS_KEY_ID=$S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_SECRET_KEY \
  AWS_DEFAULT_REGION=$S3_REGION AWS_CONFIG_FILE=$work/aws-4x8.conf AWS_SHARED_CREDENTIALS_FILE=/dev/null \
  AWS_PAGER=
printf '[default]\ns3 =\n  addressing_style = path\n  max_concurrent_requests = 4\n  multipart_chunksize = 8MB\n  multipart_threshold = 8MB\n' \
  >"$work/aws-4x8.conf"
printf '[default]\ns3 =\n  addressing_style = path\n' >"$work/aws-defaults.conf"

verdict() { (( $(echo "$1" | bc -l) )) && echo met || echo MISSED; }

rows=()
# run NAME FILE CMD...: RUNS downloads into FILE, each compared; the fastest
# one is kept (its time, CPU and memory). On a virtual machine a run that
# writes into memory the machine has just handed out pays for it, and
# which client meets that is a matter of luck.
run() {
  local name=$1 file=$2 s u y k r
  shift 2
  last_s=
  for ((r = 0; r < runs; r++)); do
    rm -rf "$shm"/velmor "$shm"/peer; mkdir -p "$shm/velmor" "$shm/peer"
    # Every client starts with nothing waiting to be written back: the first
    # one after the upload would otherwise share the machine with the
    # writeback of the source file and of the store's copy.
    sync
    read -r s u y k < <(timed_cpu "$@")
    cmp -s "$file" "$src" || { echo "$name: the downloaded bytes differ" >&2; exit 1; }
    if [[ -z $last_s ]] || (( $(echo "$s < $last_s" | bc -l) )); then
      last_mbs=$(echo "$bytes / $s / 1000000" | bc -l)
      last_cpu=$(echo "($u + $y) / ($bytes / 2^30)" | bc -l)
      last_rss=$(echo "$k / 1024" | bc -l)
      last_s=$s
    fi
  done
  rows+=("$(printf '%-9s %-22s %9.1f %11.2f %9.1f %8s' "${mib}MiB" "$name" "$last_mbs" "$last_cpu" \
    "$last_rss" same)")
}

for mib in "${sizes[@]}"; do
  bytes=$((mib * 1024 * 1024))
  src=$work/bench.bak
  head -c "$bytes" /dev/urandom >"$src"
  env SSL_CERT_FILE="$S3_CA_FILE" "$velmor" s-3 upload --url "$S3_ENDPOINT" --bucket "$S3_BUCKET" \
    --access-id "$S3_ACCESS_KEY" --secret-key "$S3_SECRET_KEY" --file "$src" >/dev/null
  key="Sync/velmor/$host/DB_backups/bench_latest.bak"
  vdl=(env SSL_CERT_FILE="$S3_CA_FILE" "$velmor" s-3 download --url "$S3_ENDPOINT"
    --bucket "$S3_BUCKET" --access-id "$S3_ACCESS_KEY" --secret-key "$S3_SECRET_KEY"
    --object "$key" --dest "$shm/velmor" --parallel 4)
  rows=()

  run "velmor 4x8MiB=defaults" "$shm/velmor/bench_latest.bak" "${vdl[@]}"
  v_mbs=$last_mbs v_cpu=$last_cpu v_rss=$last_rss v_s=$last_s
  run "rclone 4x8MiB" "$shm/peer/bench.bak" env -u AWS_CA_BUNDLE rclone copyto --config /dev/null \
    --ca-cert "$S3_CA_FILE" --multi-thread-streams 4 --multi-thread-cutoff 8M \
    ":s3:$S3_BUCKET/$key" "$shm/peer/bench.bak"
  r_mbs=$last_mbs r_cpu=$last_cpu
  run "rclone defaults" "$shm/peer/bench.bak" env -u AWS_CA_BUNDLE rclone copyto --config /dev/null \
    --ca-cert "$S3_CA_FILE" ":s3:$S3_BUCKET/$key" "$shm/peer/bench.bak"
  run "aws-cli 4x8MiB" "$shm/peer/bench.bak" "$aws" s3 cp --only-show-errors --endpoint-url "$S3_URL" \
    --ca-bundle "$S3_CA_FILE" "s3://$S3_BUCKET/$key" "$shm/peer/bench.bak"
  a_mbs=$last_mbs a_cpu=$last_cpu
  run "aws-cli defaults" "$shm/peer/bench.bak" env AWS_CONFIG_FILE="$work/aws-defaults.conf" \
    "$aws" s3 cp --only-show-errors --endpoint-url "$S3_URL" \
    --ca-bundle "$S3_CA_FILE" "s3://$S3_BUCKET/$key" "$shm/peer/bench.bak"

  # Killed at about 75 % (by the size of its temporary file), then continued;
  # RUNS times, the fastest continued run kept, as for the whole runs.
  c_s=
  for ((r = 0; r < runs; r++)); do
    rm -rf "$shm/velmor"; mkdir -p "$shm/velmor"
    "${vdl[@]}" >/dev/null 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      # the file is written at the ranges' places: count the blocks allocated
      got=$({ du -B1 "$shm"/velmor/.velmor-*.part 2>/dev/null || true; } | awk '{s += $1} END {printf "%.0f\n", s}')
      if (( got * 4 >= bytes * 3 )); then kill -9 "$pid"; break; fi
      sleep 0.05
    done
    wait "$pid" 2>/dev/null || true
    sync
    read -r s _ < <(timed "${vdl[@]}")
    cmp -s "$shm/velmor/bench_latest.bak" "$src" || { echo "continued: the bytes differ" >&2; exit 1; }
    if [[ -z $c_s ]] || (( $(echo "$s < $c_s" | bc -l) )); then c_s=$s; fi
  done
  rm -f "$src"

  echo
  printf '%-9s %-22s %9s %11s %9s %8s\n' size client MB/s "CPU-s/GiB" "RSS MiB" bytes
  printf '%s\n' "${rows[@]}"
  best=$(echo "if ($r_mbs > $a_mbs) $r_mbs else $a_mbs" | bc -l)
  low=$(echo "if ($r_cpu < $a_cpu) $r_cpu else $a_cpu" | bc -l)
  printf '%s: throughput velmor / better peer at 4x8MiB  %.2f  (goal >= 1.10: %s)\n' "${mib}MiB" \
    "$(echo "$v_mbs / $best" | bc -l)" "$(verdict "$v_mbs / $best >= 1.1")"
  printf '%s: CPU per GiB velmor / lower peer            %.2f  (goal <= 1.00: %s)\n' "${mib}MiB" \
    "$(echo "$v_cpu / $low" | bc -l)" "$(verdict "$v_cpu <= $low")"
  printf '%s: CPU per GiB velmor / floor                 %.2f  (goal <= 1.25: %s)\n' "${mib}MiB" \
    "$(echo "$v_cpu / $floor" | bc -l)" "$(verdict "$v_cpu / $floor <= 1.25")"
  printf '%s: peak RSS velmor                            %.1f MiB  (goal <= 32: %s)\n' "${mib}MiB" \
    "$v_rss" "$(verdict "$v_rss <= 32")"
  printf '%s: continued after a kill at ~75%% / whole     %.2f  (goal <= 0.35: %s)\n' "${mib}MiB" \
    "$(echo "$c_s / $v_s" | bc -l)" "$(verdict "$c_s / $v_s <= 0.35")"
done

#!/usr/bin/env bash
# Throughput and memory of the nextcloud commands against a local Apache httpd
# with mod_dav (the test suite's configuration, bench/serve_dav.py), side by
# side with the curl tool in the same run:
#   upload:   velmor nextcloud upload   vs  curl -T   (the command's time
#             includes its MKCOL chain and the size check after the PUT)
#   download: velmor nextcloud download vs  curl -o   (the command's time
#             includes the HEAD before the GET)
#   chunked:  velmor nextcloud upload in chunks (Nextcloud's chunking API, the
#             test suite's php-sabre-dav server with its chunking plugin)  vs
#             curl -T of the same file to the same server in one PUT
#   checked:  velmor nextcloud download of that file, whose SHA1 the server
#             keeps and which velmor checks  vs  curl -o, which checks nothing
#   continued: a download over a shaped far link (25 ms each way, FAR_RATE
#             bytes/s, default 64000000) killed at about 75 % and continued:
#             the continued run's time against a whole download's
#             (goal <= 0.35)
# For each size it prints the best throughput of RUNS runs of each, the ratio
# velmor/curl and the peak resident memory (/usr/bin/time -f %M) of each.
# Goals: ratio >= 0.95 for upload and download, >= 0.9 for chunked; velmor
# peak RSS <= 16 MiB at every size.
#
# Usage: bench/nextcloud.sh [BUILD_DIR] [SIZE_MIB...]   (default: build 1024 4096)
# Environment: RUNS (default 3), BENCH_DIR (scratch folder, default a new one in /tmp)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
shift || true
sizes=("$@")
[[ ${#sizes[@]} -eq 0 ]] && sizes=(1024 4096)
runs=${RUNS:-3}
velmor=$build/velmor
[[ -x $velmor ]] || { echo "no $velmor: build velmor first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is missing" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (package time)" >&2; exit 1; }

# free space (MiB) of the folder's file system
free_mib() { df -Pm "$1" | awk 'NR==2 {print $4}'; }

# The files live in memory (/dev/shm) when it has room, so that the disk's
# write-back does not drown the difference between the two clients.
largest=0
for mib in "${sizes[@]}"; do ((mib > largest)) && largest=$mib; done
if [[ -z ${BENCH_DIR:-} ]]; then
  BENCH_DIR=/tmp
  avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  if [[ -d /dev/shm ]] && (( $(free_mib /dev/shm) > largest * 3 + 2048 )) &&
     (( avail_kib / 1024 > largest * 3 + 4096 )); then
    BENCH_DIR=/dev/shm
  fi
fi
echo "files in $BENCH_DIR, best of $runs runs each"
work=$(mktemp -d "$BENCH_DIR/velmor-bench-XXXXXX")
ctl=$work/ctl
mkfifo "$ctl"
server_pid=
sabre_pid=
far_pid=
cleanup() {
  [[ -n $far_pid ]] && kill "$far_pid" 2>/dev/null && wait "$far_pid" 2>/dev/null || true
  exec 4>&- 2>/dev/null || true          # closing the pipe stops Apache
  exec 5>&- 2>/dev/null || true          # ... and the chunking server
  [[ -n $server_pid ]] && wait "$server_pid" 2>/dev/null || true
  [[ -n $sabre_pid ]] && wait "$sabre_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

TMPDIR=$BENCH_DIR /usr/bin/python3 "$here/serve_dav.py" <"$ctl" >"$work/server.txt" &
server_pid=$!
exec 4>"$ctl"
for _ in $(seq 100); do [[ -s $work/server.txt ]] && break; sleep 0.1; done
read -r base user pass dav <"$work/server.txt" || { echo "Apache did not start" >&2; exit 1; }

# The chunking server: php-sabre-dav under php -S with several workers.
sabre_ctl=$work/sabre-ctl
mkfifo "$sabre_ctl"
TMPDIR=$BENCH_DIR /usr/bin/python3 -c '
import sys
sys.path.insert(0, sys.argv[1])
from support.sabre import Sabre
server = Sabre().start()
try:
    print(server.base(), server.user, server.password, server.dav, flush=True)
    sys.stdin.read()
finally:
    server.stop()
' "$here/../tests/e2e" <"$sabre_ctl" >"$work/sabre.txt" &
sabre_pid=$!
exec 5>"$sabre_ctl"
for _ in $(seq 100); do [[ -s $work/sabre.txt ]] && break; sleep 0.1; done
read -r sabre_base sabre_user sabre_pass sabre_dav <"$work/sabre.txt" ||
  { echo "the chunking server did not start" >&2; exit 1; }
server=${base%/remote.php/*}
host=$(hostname | tr '[:lower:]' '[:upper:]')

# The far link: a shaping proxy in front of Apache.
/usr/bin/python3 "$here/../tests/e2e/support/shaping_proxy.py" "${server##*:}" "$work/far.port" \
  25 "${FAR_RATE:-64000000}" 7200 &
far_pid=$!
for _ in $(seq 100); do [[ -s $work/far.port ]] && break; sleep 0.1; done
far_server=http://127.0.0.1:$(cat "$work/far.port")
folder=PLAV/Sync/velmor/$host/DB_backups

# shellcheck source=bench/lib.sh
source "$here/lib.sh"

mkdir -p "$work/run" "$work/dl"
cd "$work/run"

printf '%-9s %-9s %12s %12s %7s %14s %14s\n' size way "velmor MB/s" "curl MB/s" ratio "velmor RSS MiB" "curl RSS MiB"
for mib in "${sizes[@]}"; do
  bytes=$((mib * 1024 * 1024))
  need=$((mib * 3 + 1024))
  for d in "$work" "$dav"; do
    if (( $(free_mib "$d") < need )); then
      echo "not enough room for ${mib} MiB in $d: need $need MiB, have $(free_mib "$d") MiB" >&2
      exit 1
    fi
  done
  src=$work/bench.bin
  head -c "$bytes" /dev/urandom >"$src"
  # The command names the remote file bench_latest.bin; curl writes the same.
  url=${base}$folder/bench_latest.bin
  stored=$dav/$folder/bench_latest.bin

  declare -A best=() rss=()
  for way in upload download chunked checked; do
    for tool in velmor curl; do best[$way.$tool]=0; rss[$way.$tool]=0; done
  done
  keep() {  # keep WAY TOOL "seconds kib"
    local mbps kib
    [[ -n ${4:-} ]] || exit 1  # the timed run failed and said why
    mbps=$(echo "$bytes / $3 / 1000000" | bc -l)
    kib=$4
    (( $(echo "$mbps > ${best[$1.$2]}" | bc -l) )) && best[$1.$2]=$mbps
    (( kib > ${rss[$1.$2]} )) && rss[$1.$2]=$kib
    return 0
  }

  for ((i = 0; i < runs; i++)); do
    keep upload velmor $(timed "$velmor" nextcloud upload --nextcloud-url "$server" \
      --login "$user" --password "$pass" --file "$src")
    keep upload curl $(timed curl -sS -f -u "$user:$pass" -T "$src" -o /dev/null "$url")
  done
  cmp -s "$src" "$stored" || { echo "uploaded copy differs from the source" >&2; exit 1; }

  for ((i = 0; i < runs; i++)); do
    keep download curl $(timed curl -sS -f -u "$user:$pass" -o "$work/dl/curl.bin" "$url")
    rm -f "$work/dl/curl.bin"
    keep download velmor $(timed "$velmor" nextcloud download --url "$url" --dest "$work/dl" \
      --login "$user" --password "$pass")
    if ((i == 0)); then
      cmp -s "$src" "$work/dl/bench_latest.bin" || { echo "downloaded copy differs" >&2; exit 1; }
    fi
    rm -f "$work/dl/bench_latest.bin"
  done

  # Killed at about 75 % and continued, over the far link. Apache gives a file
  # written within the last second a weak ETag, which cannot be continued.
  touch -d '-1 min' "$stored"
  far_url=${url/$server/$far_server}
  mkdir -p "$work/far"
  full=$(timed "$velmor" nextcloud download --url "$far_url" --dest "$work/far" \
    --login "$user" --password "$pass" | cut -d' ' -f1)
  rm -f "$work/far/bench_latest.bin"
  "$velmor" nextcloud download --url "$far_url" --dest "$work/far" --login "$user" \
    --password "$pass" >/dev/null 2>&1 &
  cut_pid=$!
  while kill -0 "$cut_pid" 2>/dev/null; do
    part=$(find "$work/far" -name '.velmor-*.part' -size +$((bytes * 3 / 4 / 1024))k | head -1)
    [[ -n $part ]] && break
    sleep 0.02
  done
  kill -9 "$cut_pid" 2>/dev/null || true
  wait "$cut_pid" 2>/dev/null || true
  kept=$(find "$work/far" -name '.velmor-*.part' -printf '%s\n' | head -1)
  continued=$(timed "$velmor" nextcloud download --url "$far_url" --dest "$work/far" \
    --login "$user" --password "$pass" | cut -d' ' -f1)
  grep -q "Продолжаем прерванное скачивание" "$work/out" ||
    { echo "the second download did not continue the first" >&2; exit 1; }
  cmp -s "$src" "$work/far/bench_latest.bin" || { echo "continued copy differs" >&2; exit 1; }
  rm -f "$work/far/bench_latest.bin"
  rm -f "$stored"

  sabre_url=$sabre_base/remote.php/dav/files/$sabre_user/$folder/bench_latest.bin
  sabre_stored=$sabre_dav/$folder/bench_latest.bin
  for ((i = 0; i < runs; i++)); do
    keep chunked velmor $(timed "$velmor" nextcloud upload --nextcloud-url "$sabre_base" \
      --login "$sabre_user" --password "$sabre_pass" --file "$src")
    grep -q "Загрузка частями по" "$work/out" || { echo "velmor did not upload in chunks" >&2; exit 1; }
    if ((i == 0)); then
      cmp -s "$src" "$sabre_stored" || { echo "chunked copy differs from the source" >&2; exit 1; }
    fi
    keep chunked curl $(timed curl -sS -f -u "$sabre_user:$sabre_pass" -T "$src" -o /dev/null \
      "$sabre_url")
  done
  # The last chunked upload left its SHA1 with the file: the download checks it.
  "$velmor" nextcloud upload --nextcloud-url "$sabre_base" --login "$sabre_user" \
    --password "$sabre_pass" --file "$src" >/dev/null 2>&1
  for ((i = 0; i < runs; i++)); do
    keep checked curl $(timed curl -sS -f -u "$sabre_user:$sabre_pass" -o "$work/dl/curl.bin" \
      "$sabre_url")
    rm -f "$work/dl/curl.bin"
    keep checked velmor $(timed "$velmor" nextcloud download --url "$sabre_url" --dest "$work/dl" \
      --login "$sabre_user" --password "$sabre_pass")
    grep -q "контрольная сумма SHA1" "$work/out" ||
      { echo "velmor did not check the download's SHA1" >&2; exit 1; }
    rm -f "$work/dl/bench_latest.bin"
  done
  rm -f "$src" "$sabre_stored"

  printf '%-9s %-9s killed at %d %%: whole %.1f s, continued %.1f s, ratio %.3f (goal <= 0.35)\n' \
    "${mib}MiB" continued "$((kept * 100 / bytes))" "$full" "$continued" \
    "$(echo "$continued / $full" | bc -l)"
  for way in upload download chunked checked; do
    printf '%-9s %-9s %12.0f %12.0f %7.3f %14.1f %14.1f\n' "${mib}MiB" "$way" \
      "${best[$way.velmor]}" "${best[$way.curl]}" \
      "$(echo "${best[$way.velmor]} / ${best[$way.curl]}" | bc -l)" \
      "$(echo "${rss[$way.velmor]} / 1024" | bc -l)" "$(echo "${rss[$way.curl]} / 1024" | bc -l)"
  done
  unset best rss
done

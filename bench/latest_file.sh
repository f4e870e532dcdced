#!/usr/bin/env bash
# Newest file of a large tree: velmor's GetLatestFile (through the test-only
# velmor_probe) against the reference pipeline
#   find DIR -type f -printf '%T@ %p\n' | sort -n | tail -1
# over 200,000 files in 2,000 folders. Both run warm, several rounds each; the
# best and the median time of each are printed with their ratios (velmor /
# reference; the target is <= 1.0).
#
# Usage: bench/latest_file.sh [PROBE]
#   PROBE   the velmor_probe program (default: $VELMOR_PROBE, then
#           build/velmor_probe)
# Environment:
#   ROUNDS  rounds per program (default 7)
#   TREE    where the tree is built once and kept (default /tmp/velmor-bench-latest)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
probe=${1:-${VELMOR_PROBE:-}}
[[ -n $probe ]] || probe=$here/../build/velmor_probe
[[ -n $probe && -x $probe ]] || { echo "velmor_probe not found; build it or pass its path" >&2; exit 2; }
rounds=${ROUNDS:-7}
tree=${TREE:-/tmp/velmor-bench-latest}
folders=2000 per_folder=100

if [[ ! -f $tree/.complete ]]; then
  echo "building $((folders * per_folder)) files in $folders folders under $tree ..." >&2
  rm -rf "$tree"
  /usr/bin/python3 - "$tree" "$folders" "$per_folder" <<'PY'
import os, random, sys
root, folders, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
times = list(range(1_500_000_000, 1_500_000_000 + folders * per))
rng.shuffle(times)  # distinct whole seconds, so both tools agree on the newest
k = 0
for top in range(folders // 100):
    for sub in range(100):
        d = os.path.join(root, "db%02d" % top, "backup_%03d" % sub)
        os.makedirs(d)
        for f in range(per):
            p = os.path.join(d, "base_%04d.bak" % f)
            os.close(os.open(p, os.O_CREAT | os.O_WRONLY, 0o644))
            os.utime(p, (times[k], times[k]))
            k += 1
PY
  touch -d '2000-01-01' "$tree/.complete"
fi

reference() { find "$tree" -type f -printf '%T@ %p\n' | sort -n | tail -1; }
velmor() { "$probe" latest "$tree"; }

# Seconds (with nanoseconds) that one call of $1 takes; its output goes to $2.
timed() {
  local start end
  start=$(date +%s%N)
  "$1" >"$2"
  end=$(date +%s%N)
  echo $(( end - start ))
}

want=$(reference | cut -d' ' -f2-)
got=$(velmor | sed -n '2p')
if [[ $want != "$got" ]]; then
  echo "results differ: reference $want, velmor $got" >&2
  exit 1
fi

ref_times=() vel_times=()
for ((i = 0; i < rounds; i++)); do   # alternate, so both see the same cache state
  ref_times+=("$(timed reference /dev/null)")
  vel_times+=("$(timed velmor /dev/null)")
done

stats() {  # best and median of nanosecond figures
  sort -n | awk '{ v[NR] = $1 } END { printf "%d %d\n", v[1], v[int((NR + 1) / 2)] }'
}
read -r ref_best ref_median < <(printf '%s\n' "${ref_times[@]}" | stats)
read -r vel_best vel_median < <(printf '%s\n' "${vel_times[@]}" | stats)

awk -v rb="$ref_best" -v rm="$ref_median" -v vb="$vel_best" -v vm="$vel_median" \
    -v n="$rounds" -v files=$((folders * per_folder)) -v dirs="$folders" 'BEGIN {
  printf "newest of %d files in %d folders, %d rounds each (locale %s)\n", files, dirs, n, ENVIRON["LC_ALL"] ? ENVIRON["LC_ALL"] : (ENVIRON["LANG"] ? ENVIRON["LANG"] : "C")
  printf "%-34s best %8.1f ms   median %8.1f ms\n", "find | sort -n | tail -1", rb / 1e6, rm / 1e6
  printf "%-34s best %8.1f ms   median %8.1f ms\n", "velmor GetLatestFile", vb / 1e6, vm / 1e6
  printf "ratio velmor/reference: best %.2f   median %.2f   (target <= 1.00)\n", vb / rb, vm / rm
}'

#!/usr/bin/env bash
# Installs s3rver (the S3 test server of the end-to-end suites, the demo and
# bench/s3.sh) from the npm registry at a pinned version into a cache folder
# outside the repository: $VELMOR_NPM_CACHE (default /var/cache/velmor/npm).
# Safe to run again: it does nothing when that version is there.
set -euo pipefail

version=3.7.1
cache=${VELMOR_NPM_CACHE:-/var/cache/velmor/npm}
dir=$cache/s3rver-$version
[[ -f $dir/node_modules/s3rver/bin/s3rver.js ]] && exit 0
command -v npm >/dev/null || { echo "npm is missing (scripts/install-deps.sh)" >&2; exit 1; }
mkdir -p "$dir"
tmp=$(mktemp -d "$cache/.s3rver.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
npm install --prefix "$tmp" --no-audit --no-fund --ignore-scripts --loglevel=error \
  "s3rver@$version" >&2
rm -rf "$dir"
mv "$tmp" "$dir"
echo "$dir"

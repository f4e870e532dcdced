#!/usr/bin/env bash
# Installs every package that building and testing velmor needs, from Debian's
# repositories. Safe to run again: it only calls apt-get when something is missing.
# The Ceph packages give the S3 suites, the demo and bench/s3.sh a real store:
# radosgw on a single-node cluster that tests/e2e/support/radosgw.py runs in a
# temporary folder for as long as it is needed (nothing system-wide).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev libyaml-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  python3 python3-pytest python3-botocore python3-boto3
  rclone awscli s3cmd  # other tools' objects, which the restore must check too
  apache2 apache2-utils openssl curl ca-certificates
  php-cli php-sabre-dav
  time bc
  unixodbc-dev odbc-postgresql postgresql libsqliteodbc tdsodbc
  ceph-mon ceph-osd radosgw ceph-common
)
# Node.js with npm (the S3 test server): Debian's packages, unless a Node.js
# that brings its own npm is installed already (a nodesource build, whose
# nodejs package conflicts with Debian's npm).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
for arg in "$@"; do
  case "$arg" in
    --windows) packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 dpkg-dev) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;  # libFuzzer and the sanitizers
    --bench) ;;  # aws-cli v2, a peer in bench/s3.sh, is among the packages above
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The S3 test server (npm, pinned) into a cache folder outside the repository.
"$(dirname "$0")/install-s3rver.sh" >/dev/null

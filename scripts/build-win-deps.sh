#!/usr/bin/env bash
# Builds the libraries that the Windows build of velmor links, for
# x86_64-w64-mingw32, from Debian's source packages:
#   curl           static libcurl, Schannel TLS (Windows certificate store), HTTP(S) only
#   libyaml        static libyaml with yaml-0.1.pc
#   googletest     static gtest/gmock with their CMake package files
#   nlohmann-json3 headers and CMake package files
# and installs them into a prefix outside the work tree:
#   ${VELMOR_CACHE:-/var/cache/velmor}/win-deps-<key>
# where <key> hashes the source package versions, the cross compiler's
# version and this script, so a second run with nothing changed only prints
# the prefix. Progress goes to stderr; the prefix is the last line on stdout:
#   prefix=$(scripts/build-win-deps.sh | tail -1)
#
# Options:
#   --print-prefix  print the prefix this run would use and exit, build nothing
#   --rebuild       build even if the prefix is already complete
# Environment:
#   VELMOR_CACHE      where prefixes live (default /var/cache/velmor)
#   VELMOR_WIN_WORK   scratch folder for sources and build trees (default /tmp/winbuild-work)
#   JOBS              parallel make jobs (default 2)
set -euo pipefail
# The whole script is one block, read before it runs, so that changing the
# file during a build (a pull, say) cannot change what the build runs.
{
host=x86_64-w64-mingw32
cache_root=${VELMOR_CACHE:-/var/cache/velmor}
work_root=${VELMOR_WIN_WORK:-/tmp/winbuild-work}
jobs=${JOBS:-2}
source_packages=(curl libyaml googletest nlohmann-json3)

print_only=0
rebuild=0
for arg in "$@"; do
  case $arg in
    --print-prefix) print_only=1 ;;
    --rebuild) rebuild=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2; exit 0 ;;
    *) echo "build-win-deps: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

log() { echo "build-win-deps: $*" >&2; }
die() { log "error: $*"; exit 1; }

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# --- tools -------------------------------------------------------------------
for tool in ${host}-gcc-posix ${host}-g++-posix ${host}-windres ${host}-ar \
            cmake make dpkg-source apt-get sha256sum flock; do
  command -v "$tool" >/dev/null ||
    die "$tool is missing; run scripts/install-deps.sh --windows first"
done

# --- source package index ----------------------------------------------------
# apt-get source needs deb-src entries. If none is configured, add one that
# mirrors the binary entries of the Debian sources file (same URIs, suites,
# components and keyring) and refresh the index once.
have_deb_src() {
  grep -qsE '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
    grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}
if ! have_deb_src; then
  src_list=/etc/apt/sources.list.d/debian-src.sources
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    log "adding $src_list"
    sed -E 's/^([[:space:]]*Types:[[:space:]]*)deb([[:space:]]*)$/\1deb-src\2/' \
      /etc/apt/sources.list.d/debian.sources | as_root tee "$src_list" >/dev/null
  elif [[ -f /etc/apt/sources.list ]]; then
    src_list=/etc/apt/sources.list.d/debian-src.list
    log "adding $src_list"
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list |
      as_root tee "$src_list" >/dev/null
  else
    die "no Debian sources list found to derive a deb-src entry from"
  fi
  log "apt-get update"
  as_root apt-get update -qq >&2
fi

# --- cache key ---------------------------------------------------------------
# One .dsc per source package: "name_version.dsc" plus its checksum.
declare -A pkg_version
dscs=$(apt-get source --only-source --print-uris -qq "${source_packages[@]}" 2>/dev/null |
       awk '$2 ~ /\.dsc$/ {print $2, $4}') || true
key_material=""
for pkg in "${source_packages[@]}"; do
  line=$(grep -m1 "^${pkg}_" <<<"$dscs") ||
    die "apt-get cannot find the source package $pkg (is deb-src configured and apt-get update done?)"
  dsc=${line%% *}
  version=${dsc#*_}
  pkg_version[$pkg]=${version%.dsc}
  key_material+="$line"$'\n'
done
key_material+="compiler $(${host}-g++-posix -dumpfullversion) $(dpkg-query -W -f='${Version} ' \
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev 2>/dev/null)"$'\n'
key_material+="cmake $(cmake --version | head -1)"$'\n'
key_material+="script $(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"$'\n'
key=$(printf '%s' "$key_material" | sha256sum | cut -c1-16)
prefix="$cache_root/win-deps-$key"

if [[ $print_only -eq 1 ]]; then
  echo "$prefix"
  exit 0
fi

stamp="$prefix/.complete"
if [[ $rebuild -eq 0 && -f $stamp ]]; then
  echo "$prefix"
  exit 0
fi

# Only one build per machine at a time; a second caller waits, then finds
# the prefix complete.
mkdir -p "$cache_root"
exec 9>"$cache_root/win-deps.lock"
flock 9
if [[ $rebuild -eq 0 && -f $stamp ]]; then
  echo "$prefix"
  exit 0
fi

started=$SECONDS
log "building into $prefix"
for pkg in "${source_packages[@]}"; do log "  $pkg ${pkg_version[$pkg]}"; done

rm -rf "$prefix"
mkdir -p "$prefix"
work="$work_root/$key"
rm -rf "$work"
mkdir -p "$work/src" "$work/logs"

# Runs a step with its output in a log file; shows the log's end on failure.
step() {
  local name=$1; shift
  local logfile="$work/logs/$name.log"
  local t0=$SECONDS
  if ! "$@" >>"$logfile" 2>&1; then
    tail -n 40 "$logfile" >&2
    die "$name failed, full log: $logfile"
  fi
  log "  $name done ($((SECONDS - t0)) s)"
}

# --- sources -----------------------------------------------------------------
# The downloaded source files are kept in the cache folder (apt-get source
# skips files it finds there with the right checksum) and unpacked afresh;
# dpkg-source checks them against the .dsc that apt verified.
downloads="$cache_root/sources"
mkdir -p "$downloads"
# apt downloads as the unprivileged _apt user when it may write the folder.
if id _apt >/dev/null 2>&1 && [[ $(id -u) -eq 0 ]]; then chown _apt "$downloads"; fi
fetch() (
  local pkg dsc wanted=()
  for pkg in "${source_packages[@]}"; do wanted+=("$pkg=${pkg_version[$pkg]}"); done
  cd "$downloads"
  apt-get source --only-source --download-only -qq "${wanted[@]}"
  cd "$work/src"
  for pkg in "${source_packages[@]}"; do
    dsc="$downloads/${pkg}_${pkg_version[$pkg]#*:}.dsc"
    dpkg-source -x "$dsc" "$work/src/$pkg"
  done
)
log "fetching sources"
step fetch fetch

srcdir() { echo "$work/src/$1"; }

# --- toolchain for the libraries ---------------------------------------------
toolchain="$work/toolchain.cmake"
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${host}-g++-posix)
set(CMAKE_RC_COMPILER ${host}-windres)
set(CMAKE_AR ${host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${host}-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH "${prefix};/usr/${host}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

common_args=(
  -G "Unix Makefiles"
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_TESTING=OFF
)

cmake_configure() {
  local name=$1 src=$2; shift 2
  step "$name-configure" cmake -S "$src" -B "$work/build-$name" "${common_args[@]}" "$@"
}
cmake_make() {
  local name=$1
  step "$name-build" cmake --build "$work/build-$name" -- -j"$jobs"
  step "$name-install" cmake --install "$work/build-$name"
}
cmake_build() {
  cmake_configure "$@"
  cmake_make "$1"
}

# --- curl ----------------------------------------------------------------------
# Schannel only: no CA file or folder is compiled in, so certificates are
# verified against the Windows certificate store. Every optional library is
# switched off explicitly so that nothing on the build machine is picked up.
# Its configure step runs a few hundred one-core compile checks, so it runs
# in the background while the other libraries build.
log "curl (configuring in the background)"
cmake_configure curl "$(srcdir curl)" \
  -DBUILD_CURL_EXE=OFF \
  -DCURL_ENABLE_EXPORT_TARGET=ON \
  -DHTTP_ONLY=ON \
  -DCURL_USE_SCHANNEL=ON \
  -DCURL_USE_OPENSSL=OFF \
  -DCURL_USE_MBEDTLS=OFF -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_WOLFSSL=OFF \
  -DCURL_WINDOWS_SSPI=ON \
  -DCURL_CA_BUNDLE=none \
  -DCURL_CA_PATH=none \
  -DCURL_USE_LIBPSL=OFF \
  -DCURL_ZLIB=OFF \
  -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF \
  -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF \
  -DUSE_LIBIDN2=OFF \
  -DUSE_WIN32_IDN=OFF \
  -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF \
  -DENABLE_ARES=OFF \
  -DUSE_WIN32_LDAP=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DENABLE_MANUAL=OFF \
  -DPICKY_COMPILER=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_LibPSL=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_LibSSH2=ON &
curl_configure_pid=$!
# On a failure elsewhere, let it finish before exiting rather than leave it running.
trap 'wait "$curl_configure_pid" 2>/dev/null || true' EXIT

# --- libyaml -------------------------------------------------------------------
log "libyaml"
yaml_src=$(srcdir libyaml)
cmake_build yaml "$yaml_src" -DINSTALL_CMAKE_DIR=lib/cmake/yaml
# Its CMake build installs no pkg-config file; write the one that its
# autotools build would, plus the define static users need on Windows.
yaml_version=${pkg_version[libyaml]%%-*}
mkdir -p "$prefix/lib/pkgconfig"
cat >"$prefix/lib/pkgconfig/yaml-0.1.pc" <<EOF
prefix=$prefix
exec_prefix=\${prefix}
includedir=\${prefix}/include
libdir=\${exec_prefix}/lib

Name: LibYAML
Description: Library to parse and emit YAML
Version: $yaml_version
Cflags: -I\${includedir} -DYAML_DECLARE_STATIC
Libs: -L\${libdir} -lyaml
EOF

# --- googletest --------------------------------------------------------------
log "googletest"
cmake_build gtest "$(srcdir googletest)" \
  -DBUILD_GMOCK=ON \
  -DINSTALL_GTEST=ON \
  -Dgtest_disable_pthreads=ON

# --- nlohmann-json -----------------------------------------------------------
log "nlohmann-json"
cmake_build json "$(srcdir nlohmann-json3)" \
  -DJSON_BuildTests=OFF \
  -DJSON_Install=ON

# --- curl, built ----------------------------------------------------------------
wait "$curl_configure_pid" || die "curl-configure failed, full log: $work/logs/curl-configure.log"
cmake_make curl
# The library is static only, so its pkg-config file must carry
# CURL_STATICLIB and the system libraries for every user (CMake users get both
# from CURLTargets.cmake).
sed -i -E \
  -e 's|^Cflags:.*|Cflags: -I${includedir} -DCURL_STATICLIB|' \
  -e 's|^Libs:.*|Libs: -L${libdir} -lcurl -lws2_32 -lcrypt32 -lsecur32 -lbcrypt -ladvapi32|' \
  -e 's|^Libs.private:.*|Libs.private:|' \
  "$prefix/lib/pkgconfig/libcurl.pc"

# --- check -------------------------------------------------------------------
# Every installed archive must hold x86-64 COFF objects.
for lib in "$prefix"/lib/*.a; do
  formats=$(${host}-objdump -f "$lib" | sed -n 's/.*file format //p' | sort -u)
  [[ $formats == pe-x86-64 ]] || die "$lib does not hold x86-64 Windows objects only: $formats"
done
for f in lib/libcurl.a lib/libyaml.a lib/libgtest.a lib/libgtest_main.a lib/libgmock.a \
         lib/libgmock_main.a include/curl/curl.h include/yaml.h include/nlohmann/json.hpp \
         lib/cmake/CURL/CURLConfig.cmake lib/cmake/GTest/GTestConfig.cmake \
         share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake lib/pkgconfig/yaml-0.1.pc; do
  [[ -e $prefix/$f ]] || die "$prefix/$f is missing after the build"
done

{
  echo "# built by scripts/build-win-deps.sh in $((SECONDS - started)) s"
  printf '%s' "$key_material"
} >"$prefix/versions.txt"
touch "$stamp"
rm -rf "$work"
log "done in $((SECONDS - started)) s"
echo "$prefix"
exit 0
}

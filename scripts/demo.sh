#!/usr/bin/env bash
# Builds velmor and shows what it does: its help and the version.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${VELMOR_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$OLDPWD/$build/velmor" --version
"$OLDPWD/$build/velmor" --help

# --- Nextcloud: a generated backup goes up to a local WebDAV server laid out
# as Nextcloud's (Apache httpd with mod_dav, started here and stopped at the
# end), comes back down, and the bytes are compared.
echo
echo "== nextcloud upload и nextcloud download: локальный WebDAV-сервер (Apache httpd + mod_dav)"
velmor=$OLDPWD/$build/velmor
mkfifo "$work/dav-ctl"
/usr/bin/python3 "$OLDPWD/bench/serve_dav.py" <"$work/dav-ctl" >"$work/dav.txt" &
dav_pid=$!
exec 5>"$work/dav-ctl"
stop_dav() { exec 5>&- 2>/dev/null || true; wait "$dav_pid" 2>/dev/null || true; }
trap 'stop_dav; rm -rf "$work"' EXIT
for _ in $(seq 150); do [[ -s $work/dav.txt ]] && break; sleep 0.1; done
read -r dav_url dav_user dav_pass _ <"$work/dav.txt" || { echo "WebDAV server did not start" >&2; exit 1; }
server=${dav_url%/remote.php/*}

mkdir -p "$work/backups" "$work/restore"
head -c $((8 * 1024 * 1024 + 123)) /dev/urandom >"$work/backups/erp.bak"
echo "\$ velmor nextcloud upload --nextcloud-url $server --login $dav_user --password ******** --file $work/backups/erp.bak"
"$velmor" nextcloud upload --nextcloud-url "$server" --login "$dav_user" --password "$dav_pass" \
  --file "$work/backups/erp.bak" 2>/dev/null
url=$(sed -n 's/^\[Nextcloud\]\[Инфо\][0-9/]* [0-9:]* Загрузка файла по URL: //p' logs/output.log | head -1)
echo
echo "\$ velmor nextcloud download --nextcloud-url $server --url $url --dest $work/restore --login $dav_user --password ********"
"$velmor" nextcloud download --nextcloud-url "$server" --url "$url" --dest "$work/restore" \
  --login "$dav_user" --password "$dav_pass" 2>/dev/null
echo
if cmp -s "$work/backups/erp.bak" "$work/restore/erp_latest.bak"; then
  echo "Скачанный файл совпадает с исходным байт в байт: $(sha256sum <"$work/restore/erp_latest.bak" | cut -d' ' -f1)"
else
  echo "Скачанный файл отличается от исходного" >&2
  exit 1
fi
stop_dav

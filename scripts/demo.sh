#!/usr/bin/env bash
# Builds velmor and shows what it does: its help and the version, then a real
# s-3 upload of a generated backup file into a local Ceph radosgw, its s-3 list
# and its restore with s-3 download, a nextcloud upload and download through a
# local WebDAV server, then a nextcloud upload in chunks, its nextcloud list
# and its restore checked by the stored SHA1 on a server built from
# Nextcloud's own WebDAV library (php-sabre-dav), vault server-secrets
# against a Vault stand-in (the program masks the passwords it reads), sql
# exec-query and exec-file against a local PostgreSQL through ODBC, and onec
# and rac createdb with stand-ins of the 1C platform's programs. publication
# runs on Windows only: its tests run velmor.exe under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# apt speaks at length: its output goes to a file, shown only if it fails.
deps_log=${TMPDIR:-/tmp}/velmor-demo-install-deps.log
if ! scripts/install-deps.sh >"$deps_log" 2>&1; then
  cat "$deps_log" >&2
  echo "Не удалось установить нужные пакеты: вывод выше и в файле $deps_log." >&2
  exit 1
fi
echo "Нужные пакеты установлены (вывод apt — в файле $deps_log)."
build=${VELMOR_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what the demo runs: the program and the stand-ins of the 1C platform's
# programs and services (the test suites are built by scripts/test.sh).
cmake --build "$build" -j"$(nproc)" --target velmor velmor_onec_standin velmor_rac_standin \
  velmor_service_standin >/dev/null
velmor=$repo/$build/velmor

work=$(mktemp -d)
store_pid=""
dav_pid=""
sabre_pid=""
vault_pid=""
sql_pid=""
proxy_pid=""
stop_dav() { exec 5>&- 2>/dev/null || true; [[ -z $dav_pid ]] || wait "$dav_pid" 2>/dev/null || true; }
cleanup() {
  stop_dav
  for pid in $store_pid $sabre_pid $vault_pid $sql_pid $proxy_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
"$velmor" --version
"$velmor" --help

# --- s-3 upload ---------------------------------------------------------------
# A real S3 store: Ceph radosgw on a single-node cluster (one monitor, one
# OSD on a sparse file) started here in a temporary folder, over HTTPS with a
# CA made for this run, and stopped after this block.
echo
echo "=== s-3 upload: резервная копия в S3-хранилище Ceph (radosgw на 127.0.0.1) ==="
mkdir -p "$work/s3"
/usr/bin/python3 "$repo/tests/e2e/support/radosgw_serve.py" "$work/s3" backups &
store_pid=$!
for _ in $(seq 1 1800); do
  [[ -f $work/s3/s3.env ]] && break
  kill -0 "$store_pid" 2>/dev/null || { echo "the S3 store (Ceph radosgw) did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -f $work/s3/s3.env ]] || { echo "the S3 store (Ceph radosgw) did not start in 3 minutes" >&2; exit 1; }
# shellcheck disable=SC1091
source "$work/s3/s3.env"

# A generated "backup": 100 MiB, so that it goes as a multipart upload.
mkdir -p "$work/Backups/ERP"
head -c $((100 * 1024 * 1024)) /dev/urandom > "$work/Backups/ERP/erp_$(date +%Y_%m_%d).bak"
SSL_CERT_FILE=$S3_CA_FILE "$velmor" s-3 upload --url "$S3_ENDPOINT" --bucket "$S3_BUCKET" \
  --access-id "$S3_ACCESS_KEY" --secret-key "$S3_SECRET_KEY" --dir-scan "$work/Backups/ERP"
host=$(hostname | tr '[:lower:]' '[:upper:]')
echo
/usr/bin/python3 "$repo/tests/e2e/support/radosgw_serve.py" --show "$work/s3" \
  "Sync/velmor/$host/DB_backups/ERP_latest.bak" "$work/Backups/ERP/erp_$(date +%Y_%m_%d).bak"

echo
echo "=== s-3 list и s-3 download: какие копии есть у этого сервера, и восстановление копии ==="
SSL_CERT_FILE=$S3_CA_FILE "$velmor" s-3 list --url "$S3_ENDPOINT" --bucket "$S3_BUCKET" \
  --access-id "$S3_ACCESS_KEY" --secret-key "$S3_SECRET_KEY"
mkdir -p "$work/Восстановление"
SSL_CERT_FILE=$S3_CA_FILE "$velmor" s-3 download --url "$S3_ENDPOINT" --bucket "$S3_BUCKET" \
  --access-id "$S3_ACCESS_KEY" --secret-key "$S3_SECRET_KEY" \
  --object "Sync/velmor/$host/DB_backups/ERP_latest.bak" --dest "$work/Восстановление"
if cmp -s "$work/Backups/ERP/erp_$(date +%Y_%m_%d).bak" "$work/Восстановление/ERP_latest.bak"; then
  echo "Восстановленный файл совпадает с исходной копией байт в байт"
else
  echo "Восстановленный файл НЕ совпадает с исходной копией" >&2
  exit 1
fi
kill "$store_pid" && wait "$store_pid" 2>/dev/null || true
store_pid=""

# --- nextcloud upload / download ----------------------------------------------
# --- Nextcloud: a generated backup goes up to a local WebDAV server laid out
# as Nextcloud's (Apache httpd with mod_dav, started here and stopped at the
# end), comes back down, and the bytes are compared.
echo
echo "=== nextcloud upload и nextcloud download: локальный WebDAV-сервер (Apache httpd + mod_dav) ==="
mkfifo "$work/dav-ctl"
/usr/bin/python3 "$repo/bench/serve_dav.py" <"$work/dav-ctl" >"$work/dav.txt" &
dav_pid=$!
exec 5>"$work/dav-ctl"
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

# The same download over a slow link (a shaping proxy at 4 MB/s), killed
# halfway: its temporary file and record stay, and the next run asks the
# server only for the rest. Apache names a file changed within the last second
# by a weak ETag, which cannot be continued: the upload above is a second old
# first.
sleep 1
mkdir -p "$work/cut"
/usr/bin/python3 "$repo/tests/e2e/support/shaping_proxy.py" "${server##*:}" "$work/proxy.port" \
  0 4000000 120 &
proxy_pid=$!
for _ in $(seq 100); do [[ -s $work/proxy.port ]] && break; sleep 0.1; done
slow_url=${url/$server/http://127.0.0.1:$(cat "$work/proxy.port")}
echo
echo "\$ velmor nextcloud download --url $slow_url --dest $work/cut ...   (медленный канал; процесс убит на середине)"
# The download runs inside a subshell whose standard error goes nowhere: the
# shell's own "Killed" notice of it lands there, not among the demo's lines.
(
  exec 2>/dev/null
  "$velmor" nextcloud download --nextcloud-url "$server" --url "$slow_url" --dest "$work/cut" \
    --login "$dav_user" --password "$dav_pass" >/dev/null &
  echo $! >"$work/cut.pid"
  wait
) &
cut_waiter=$!
for _ in $(seq 100); do [[ -s $work/cut.pid ]] && break; sleep 0.05; done
for _ in $(seq 300); do
  part=$(find "$work/cut" -name '.velmor-*.part' -size +4096k | head -1)
  [[ -n $part ]] && break
  sleep 0.05
done
kill -9 "$(cat "$work/cut.pid")" 2>/dev/null || true
wait "$cut_waiter" 2>/dev/null || true
echo "Осталось в папке после обрыва:"
ls -la "$work/cut" | grep velmor
echo
echo "\$ velmor nextcloud download --url $slow_url --dest $work/cut ...   (снова, тот же адрес)"
"$velmor" nextcloud download --nextcloud-url "$server" --url "$slow_url" --dest "$work/cut" \
  --login "$dav_user" --password "$dav_pass" 2>/dev/null
kill "$proxy_pid" 2>/dev/null || true
wait "$proxy_pid" 2>/dev/null || true
proxy_pid=""
if cmp -s "$work/backups/erp.bak" "$work/cut/erp_latest.bak"; then
  echo "Продолженное скачивание совпадает с исходным файлом байт в байт"
else
  echo "Продолженное скачивание отличается от исходного файла" >&2
  exit 1
fi
stop_dav
dav_pid=""

# --- nextcloud upload in chunks, nextcloud list, restore ------------------------
# The suite's server built from Nextcloud's own WebDAV library (php-sabre-dav)
# with Nextcloud's chunked uploads and the checksums it keeps with each file:
# a 25 MiB backup goes up in chunks with its SHA1, nextcloud list shows it with
# that SHA1 and the line that restores it, and that line (with the password)
# brings it back checked against the same SHA1.
echo
echo "=== nextcloud upload частями, nextcloud list и восстановление: сервер на библиотеке WebDAV Nextcloud (php-sabre-dav) ==="
mkdir -p "$work/sabre" "$work/nc-run" "$work/Копии/ERP"
/usr/bin/python3 "$repo/tests/e2e/support/sabre_serve.py" "$work/sabre" &
sabre_pid=$!
for _ in $(seq 1 300); do
  [[ -f $work/sabre/sabre.env ]] && break
  kill -0 "$sabre_pid" 2>/dev/null || { echo "the WebDAV server (php-sabre-dav) did not start" >&2; exit 1; }
  sleep 0.1
done
# shellcheck disable=SC1091
source "$work/sabre/sabre.env"
cd "$work/nc-run"
head -c $((25 * 1024 * 1024 + 4321)) /dev/urandom >"$work/Копии/ERP/erp_$(date +%Y_%m_%d).bak"
echo "\$ velmor nextcloud upload --nextcloud-url $SABRE_URL --login $SABRE_USER --password ******** --dir $work/Копии/ERP"
"$velmor" nextcloud upload --nextcloud-url "$SABRE_URL" --login "$SABRE_USER" \
  --password "$SABRE_PASSWORD" --dir "$work/Копии/ERP" 2>/dev/null
echo "Сервер принял частей: $(grep -c '^PUT ' "$SABRE_CHUNKS") и собрал из них файл ERP_latest.bak (назван по папке ERP)."
echo
echo "\$ velmor nextcloud list --nextcloud-url $SABRE_URL --login $SABRE_USER --password ******** --dest $work/Восстановление-nc"
mkdir -p "$work/Восстановление-nc"
"$velmor" nextcloud list --nextcloud-url "$SABRE_URL" --login "$SABRE_USER" \
  --password "$SABRE_PASSWORD" --dest "$work/Восстановление-nc"
line=$(sed -n 's/^\[Nextcloud\]\[Инфо\][0-9/]* [0-9:]*   velmor nextcloud download /velmor nextcloud download /p' \
  logs/output.log | head -1)
mapfile -t restore < <(python3 -c 'import shlex, sys; print("\n".join(shlex.split(sys.argv[1])))' "$line")
echo
echo "\$ $line --password ********"
"$velmor" "${restore[@]:1}" --password "$SABRE_PASSWORD" 2>/dev/null
echo
if cmp -s "$work/Копии/ERP/erp_$(date +%Y_%m_%d).bak" "$work/Восстановление-nc/ERP_latest.bak"; then
  echo "Восстановленный файл совпадает с исходной копией байт в байт, SHA1 $(sha1sum <"$work/Восстановление-nc/ERP_latest.bak" | cut -d' ' -f1)"
else
  echo "Восстановленный файл НЕ совпадает с исходной копией" >&2
  exit 1
fi
kill "$sabre_pid" && wait "$sabre_pid" 2>/dev/null || true
sabre_pid=""
cd "$work"

# --- vault server-secrets -------------------------------------------------------
# The Vault API stand-in of the test suite (HTTPS with a CA made for this run,
# AppRole login, KV v2) holds one server's record; the program logs in, reads
# it and prints it with every password masked.
echo
echo "=== vault server-secrets: секреты сервера из Vault (заменитель Vault API на 127.0.0.1) ==="
mkdir -p "$work/vault"
python3 "$repo/tests/e2e/support/vault_serve.py" "$work/vault" &
vault_pid=$!
for _ in $(seq 1 300); do
  [[ -f $work/vault/ca.txt ]] && break
  kill -0 "$vault_pid" 2>/dev/null || { echo "the Vault stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
mkdir -p "$work/vault-run"
cd "$work/vault-run"
echo "\$ velmor vault server-secrets --config-file $work/vault/vault.yaml"
SSL_CERT_FILE=$(cat "$work/vault/ca.txt") "$velmor" vault server-secrets \
  --config-file "$work/vault/vault.yaml"

# --- sql exec-query / exec-file -------------------------------------------------
# No SQL Server runs on Linux: a private PostgreSQL cluster on 127.0.0.1 takes
# its place, reached through PostgreSQL's ODBC driver, which this run registers
# under the name FreeTDS (one of the drivers the program looks for here).
echo
echo "=== sql exec-query и sql exec-file: локальный PostgreSQL через ODBC (вместо SQL Server) ==="
mkdir -p "$work/sql" "$work/sql-run"
python3 "$repo/tests/e2e/support/sql_serve.py" "$work/sql" &
sql_pid=$!
for _ in $(seq 1 600); do
  [[ -f $work/sql/sql.env ]] && break
  kill -0 "$sql_pid" 2>/dev/null || { echo "PostgreSQL did not start" >&2; exit 1; }
  sleep 0.1
done
# shellcheck disable=SC1091
source "$work/sql/sql.env"
export ODBCSYSINI ODBCINSTINI ODBCINI
cd "$work/sql-run"
cat >"$work/sql-run/job.sql" <<'SQL'
CREATE TABLE backups (name varchar(100), size_mib int)
GO
INSERT INTO backups VALUES ('erp_2026_12_16.bak', 1024), ('hrm_2026_12_16.bak', 256)
GO
SQL
sql() {
  echo "\$ velmor sql --servername 127.0.0.1 --port $SQL_PORT --user $SQL_USER --sql-password ******** --database $SQL_DATABASE $*"
  "$velmor" sql --servername 127.0.0.1 --port "$SQL_PORT" --user "$SQL_USER" \
    --sql-password "$SQL_PASSWORD" --database "$SQL_DATABASE" "$@"
}
sql exec-file --file-path "$work/sql-run/job.sql"
echo
sql exec-query --query "SELECT name FROM backups WHERE size_mib >= 512"
kill "$sql_pid" && wait "$sql_pid" 2>/dev/null || true
sql_pid=""

# --- rac createdb ---------------------------------------------------------------
# The 1C:Enterprise platform does not run on Linux: its cluster administration
# client (rac.exe) is a stand-in that checks every argument as the real one
# does, beside stand-ins of the 1C server's processes that keep running;
# velmor finds the administration service ras.exe in the process list and
# runs the client beside it. velmor and the stand-ins run in a PID namespace
# of their own, so that velmor finds nothing else that runs here.
echo
echo "=== rac createdb: заменитель клиента администрирования кластера 1С (rac.exe) ==="
cluster=6c2d1e5a-93c1-4a2b-9b7e-0f1d2c3b4a59
VELMOR_STANDINS=$repo/$build/standins python3 "$repo/tests/e2e/support/onec_serve.py" "$work/onec" "$cluster"
# shellcheck disable=SC1091
source "$work/onec/onec.env"
among() {
  local way=(unshare --pid --fork --mount-proc --kill-child)
  if ! "${way[@]}" true 2>/dev/null; then
    way=(unshare --user --map-root-user --pid --fork --mount-proc --kill-child)
    # No PID namespace at all (a container without the right): the stand-ins
    # run among this machine's processes, and are asked to end afterwards.
    "${way[@]}" true 2>/dev/null || way=()
  fi
  local status=0
  "${way[@]}" python3 "$repo/tests/e2e/support/among.py" "$@" || status=$?
  if [[ ${#way[@]} -eq 0 ]]; then
    local p
    for p in "$@"; do [[ $p == -- ]] && break; touch "$p.stop"; done
  fi
  return "$status"
}
mkdir -p "$work/onec-run"
cd "$work/onec-run"
onec_pass=$(head -c 12 /dev/urandom | base64)
echo "\$ velmor rac createdb --server srv1c --cluster-uid $cluster --cluster-user admin --cluster-pass ******** --db-name hrm --db-server sql01 --db-pass ********"
TMPDIR=$TMPDIR among "$RMNGR" "$RAS" -- "$velmor" \
  rac createdb --server srv1c --cluster-uid "$cluster" --cluster-user admin \
  --cluster-pass "$onec_pass" --db-name hrm --db-server sql01 --db-pass "$onec_pass"

echo
echo "onec createdb (клиент 1С в C:\\Program Files\\1cv8) и publication работают только в Windows:"
echo "их проверяют тесты velmor.exe под Wine (sudo scripts/test-windows.sh)."

"""nextcloud list of the Windows build, the first step of a restore on a
Windows server: the folder that this server's uploads fill on php-sabre-dav
(which keeps checksums as Nextcloud does), listed with the SHA1 it keeps and
a restore line into a folder with blanks and Cyrillic letters, which is then
run as printed; Apache over https://localhost, the test CA trusted through
SSL_CERT_FILE."""
import hashlib
import os
import shlex
import shutil

import pytest

from support.expect import host
from support.nextcloud import error_text, lines, upload_folder

RESTORE = "  velmor nextcloud download "


def restore_lines(run):
    return [shlex.split(t.strip()) for t in lines(run) if t.startswith(RESTORE)]


def test_list_and_restore_into_a_cyrillic_folder(wine, sabre, velmor):
    for p in sabre.dav.iterdir():
        shutil.rmtree(p) if p.is_dir() else p.unlink()
    data = os.urandom(70000)
    src = wine.c_folder("Резервные копии") / "база 1.bak"
    src.write_bytes(data)
    common = ["--nextcloud-url", sabre.base(), "--login", sabre.user]
    r = velmor("nextcloud", "upload", *common, "--password", sabre.password,
               "--file", wine.windows_path(src))
    assert r.status == 0, r

    dest = wine.c_folder("Восстановление копий")
    r = velmor("nextcloud", "list", *common, "--password", sabre.password,
               "--dest", wine.windows_path(dest))
    assert r.status == 0, r
    got = lines(r)
    assert "Имя сервера: " + host() in got
    assert (f"Файлы папки {sabre.base()}/remote.php/dav/files/{sabre.user}/"
            f"{upload_folder()}:") in got
    (listed,) = [t for t in got if t.startswith("база 1_latest.bak  ")]
    assert listed.startswith("база 1_latest.bak  68 KiB (70000 байт)  ")
    assert listed.endswith("  SHA1:" + hashlib.sha1(data).hexdigest())
    (command,) = restore_lines(r)
    assert command[-2:] == ["--dest", wine.windows_path(dest)]
    assert f'--dest "{wine.windows_path(dest)}"' in r.out

    d = velmor(*command[1:], "--password", sabre.password)
    assert d.status == 0, d
    assert (dest / "база 1_latest.bak").read_bytes() == data
    assert sabre.password not in r.everything() + d.everything() + sabre.access_log()


def test_list_of_a_missing_folder_over_https(wine, apache, cas, velmor):
    r = velmor("nextcloud", "list", "--nextcloud-url", apache.base(tls=True), "--login",
               apache.user, "--password", apache.password, "--folder", "PLAV/Sync/нет такой",
               env={"SSL_CERT_FILE": cas["trusted"]})
    assert r.status == 1
    assert error_text(r) == (
        f"Папки {apache.base(tls=True)}/remote.php/dav/files/{apache.user}/PLAV/Sync/нет такой "
        "на сервере нет (код ответа 404): в неё ещё ничего не загружали, или указана другая "
        "папка (--folder, --id, --dirname)\n")
    assert apache.password not in r.everything()

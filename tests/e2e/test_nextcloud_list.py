"""nextcloud list, the first step of a restore: the folder that this server's
uploads fill (or one given by name) on php-sabre-dav, which keeps checksums
and takes chunked uploads as Nextcloud does, and on Apache's mod_dav; each
file's restore line is run as printed. A server of the test's own sends
answers that never end."""
import hashlib
import http.server
import os
import re
import shlex
import shutil
import threading
import time

import pytest

from support.expect import host
from support.nextcloud import error_text, lines, upload_folder

CHUNK = 10 * 1024 * 1024
RESTORE = "  velmor nextcloud download "
PASSWORD_LINE = ("Под каждым файлом строка, которая его восстанавливает; добавьте к ней пароль "
                 "(--password), здесь он не показывается")


def empty(*folders):
    for folder in folders:
        for p in folder.iterdir():
            shutil.rmtree(p) if p.is_dir() else p.unlink()


def restore_lines(run):
    """The restore lines of a listing, as argument lists."""
    return [shlex.split(t.strip()) for t in lines(run) if t.startswith(RESTORE)]


def file_lines(run):
    """The listing's lines of files and folders, between its heading and its total."""
    got = lines(run)
    start = next(i for i, t in enumerate(got) if t.startswith("Файлы папки "))
    return [t for t in got[start + 1:-1] if not t.startswith(RESTORE) and t != PASSWORD_LINE]


def test_list_and_restore_from_the_chunking_server(velmor, sabre, workdir):
    """A file sent in chunks and one sent whole are listed with their sizes
    and the SHA1 that the server keeps; each restore line, given the
    password, brings back the very bytes, checked against that SHA1."""
    empty(sabre.dav, sabre.uploads)
    big = workdir / "erp.bak"
    big.write_bytes(os.urandom(CHUNK + 4321))
    small = workdir / "зарплата.dt"
    small.write_bytes(os.urandom(70000))
    common = ["--nextcloud-url", sabre.base(), "--login", sabre.user]
    for f in (big, small):
        r = velmor("nextcloud", "upload", *common, "--password", sabre.password, "--file", str(f))
        assert r.status == 0, r.error_log

    dest = workdir / "restore"
    dest.mkdir()
    r = velmor("nextcloud", "list", *common, "--password", sabre.password, "--dest", str(dest))
    assert r.status == 0, r.error_log
    folder = upload_folder()
    shown = f"{sabre.base()}/remote.php/dav/files/{sabre.user}/{folder}"
    got = lines(r)
    assert got[:5] == ["Получаем список файлов в Nextcloud",
                       "Адрес файлообменника: " + sabre.base(), "Пользователь: " + sabre.user,
                       "Имя сервера: " + host(), f"Файлы папки {shown}:"], got
    assert got[5] == PASSWORD_LINE
    assert got[-1].startswith("Файлов: 2, общий размер: ")
    assert got[-1].endswith(f" ({CHUNK + 4321 + 70000} байт)")
    stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
    listed = file_lines(r)
    assert len(listed) == 2, listed
    for line, f, name in zip(listed, (big, small), ("erp_latest.bak", "зарплата_latest.dt")):
        sha1 = hashlib.sha1(f.read_bytes()).hexdigest()
        size = f.stat().st_size
        assert re.fullmatch(re.escape(name) + r"  \S+ \S+ \(" + str(size) + r" байт\)  " + stamp +
                            "  SHA1:" + sha1, line), line

    commands = restore_lines(r)
    assert [c[:4] for c in commands] == [["velmor", "nextcloud", "download", "--login"]] * 2
    for command, f, name in zip(commands, (big, small), ("erp_latest.bak", "зарплата_latest.dt")):
        assert command[3:6] == ["--login", sabre.user, "--url"]
        assert command[7:] == ["--dest", str(dest)]
        url = command[6]
        assert url.isascii() and " " not in url
        d = velmor(*command[1:], "--password", sabre.password)
        assert d.status == 0, d.error_log
        assert (dest / name).read_bytes() == f.read_bytes()
        sha1 = hashlib.sha1(f.read_bytes()).hexdigest()
        assert any(sha1 in t for t in lines(d)), lines(d)
    assert sabre.password not in r.everything() + sabre.access_log()


def test_list_of_a_dir_upload_on_mod_dav(velmor, apache, workdir):
    """--dir uploads are named after their folders; mod_dav keeps no
    checksum, and the listing says so; a subfolder is shown as one."""
    empty(apache.dav)
    (workdir / "Base1").mkdir()
    (workdir / "Base1" / "old.bak").write_bytes(b"old")
    newest = workdir / "Base1" / "new.bak"
    newest.write_bytes(b"newest copy")
    os.utime(workdir / "Base1" / "old.bak", (1_600_000_000, 1_600_000_000))
    common = ["--nextcloud-url", apache.base(), "--login", apache.user]
    r = velmor("nextcloud", "upload", *common, "--password", apache.password, "--dir",
               str(workdir / "Base1"))
    assert r.status == 0, r.error_log
    (apache.dav / upload_folder() / "Архив").mkdir()

    r = velmor("nextcloud", "list", *common, "--password", apache.password)
    assert r.status == 0, r.error_log
    listed = file_lines(r)
    assert listed[0].startswith("Base1_latest.bak  11 B (11 байт)  "), listed
    assert listed[0].endswith("  контрольной суммы нет"), listed
    assert listed[1:] == ["Архив/  папка"]
    assert lines(r)[-1] == "Файлов: 1, общий размер: 11 B (11 байт)"
    (command,) = restore_lines(r)
    assert command[-2:] == ["--dest", "."]
    assert command[6] == (f"{apache.base()}/remote.php/dav/files/{apache.user}/"
                          f"{upload_folder()}/Base1_latest.bak")
    d = velmor(*command[1:], "--password", apache.password)
    assert d.status == 0, d.error_log
    assert (workdir / "Base1_latest.bak").read_bytes() == b"newest copy"


def test_list_of_another_servers_folder(velmor, apache, workdir):
    """A restore on a new machine: the dead server's folder by name, with
    Cyrillic and blanks in it; --id and --dirname as the upload had them."""
    empty(apache.dav)
    folder = apache.dav / "PLAV/Sync/клиент 7/OLD-SERVER/Архив баз"
    folder.mkdir(parents=True)
    (folder / "база 1_latest.bak").write_bytes(b"x" * 1500)
    common = ["--nextcloud-url", apache.base(), "--login", apache.user, "--password",
              apache.password]
    r = velmor("nextcloud", "list", *common, "--folder", "/PLAV/Sync/клиент 7/OLD-SERVER/Архив баз/")
    assert r.status == 0, r.error_log
    assert "Имя сервера: " + host() not in lines(r)
    assert file_lines(r)[0].startswith("база 1_latest.bak  1.5 KiB (1500 байт)  ")
    (command,) = restore_lines(r)
    d = velmor(*command[1:], "--password", apache.password)
    assert d.status == 0, d.error_log
    assert (workdir / "база 1_latest.bak").read_bytes() == b"x" * 1500

    # This server's own folder of that client: nothing uploaded from here yet.
    r = velmor("nextcloud", "list", *common, "--id", "клиент 7", "--dirname", "Архив баз")
    assert r.status == 1
    assert error_text(r) == (
        f"Папки {apache.base()}/remote.php/dav/files/{apache.user}/PLAV/Sync/клиент 7/{host()}/"
        "Архив баз на сервере нет (код ответа 404): в неё ещё ничего не загружали, или указана "
        "другая папка (--folder, --id, --dirname)\n")


@pytest.mark.parametrize("args, says", [
    (["--password", "Wrong-pw-1"], "сервер не принял логин или пароль (код ответа 401)"),
    (["--password", "x", "--folder", "PLAV/../../etc"], "--folder"),
    ([], "Не указан пароль для Nextcloud"),
])
def test_list_refused(velmor, apache, workdir, args, says):
    r = velmor("nextcloud", "list", "--nextcloud-url", apache.base(), "--login", apache.user,
               *args)
    assert r.status == 1
    assert says in error_text(r), error_text(r)
    assert "Wrong-pw-1" not in r.everything()


class _Endless(http.server.BaseHTTPRequestHandler):
    """Answers PROPFIND with a multi-status that goes on and on, or with a
    name that would clear the console."""
    protocol_version = "HTTP/1.1"
    mode = "endless"

    def log_message(self, *args):
        pass

    def do_PROPFIND(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(207)
        self.send_header("Content-Type", "application/xml; charset=utf-8")
        path = self.path.rstrip("/")
        if self.mode == "hostile":
            body = (f'<d:multistatus xmlns:d="DAV:"><d:response><d:href>{path}/</d:href>'
                    f'</d:response><d:response><d:href>{path}/%1B%5B2J%E2%80%AEkab.exe</d:href>'
                    '<d:propstat><d:prop><d:getcontentlength>5</d:getcontentlength></d:prop>'
                    '</d:propstat></d:response></d:multistatus>').encode()
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = (f"<d:response><d:href>{path}/x</d:href></d:response>" * 2000).encode()
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        except OSError:
            pass


@pytest.fixture
def endless():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Endless)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def test_list_of_an_answer_that_never_ends(velmor, endless, workdir):
    _Endless.mode = "endless"
    base = f"http://127.0.0.1:{endless.server_address[1]}"
    started = time.monotonic()
    r = velmor("nextcloud", "list", "--nextcloud-url", base, "--login", "u", "--password", "p",
               timeout=60)
    assert r.status == 1
    assert "ответ сервера длиннее 32 MiB, список папки не кончается" in error_text(r), r.error_log
    assert time.monotonic() - started < 30


def test_list_shows_hostile_names_escaped(velmor, endless, workdir):
    _Endless.mode = "hostile"
    base = f"http://127.0.0.1:{endless.server_address[1]}"
    r = velmor("nextcloud", "list", "--nextcloud-url", base, "--login", "u", "--password", "p")
    assert r.status == 0, r.error_log
    assert '"\\x1b[2J\\xe2\\x80\\xaekab.exe"  5 B (5 байт)' in r.out
    assert "\x1b" not in r.everything() and "\u202e" not in r.everything()
    (command,) = restore_lines(r)
    assert command[6].endswith("/%1B%5B2J%E2%80%AEkab.exe")

"""nextcloud upload and nextcloud download against Apache httpd with mod_dav
laid out as Nextcloud's /remote.php/dav/files/<user>/, against php-sabre-dav
(Nextcloud's own WebDAV library) for its error bodies, and against a server
that misbehaves on purpose (support/transfer_server.py)."""
import hashlib
import os
import pathlib
import signal
import subprocess
import time

import pytest

from conftest import BIN
from support.expect import host
from support.nextcloud import (error_text, folder_chain, lines, lookalike_names, upload_folder,
                               write_vault_record)
from support.run import finish, run


@pytest.fixture
def upload(velmor, apache):
    """upload(*extra, login=, password=, base=) runs nextcloud upload."""
    def run(*extra, login=None, password=None, base=None, env=None):
        args = ["nextcloud", "upload", "--nextcloud-url", apache.base() if base is None else base,
                "--login", apache.user if login is None else login]
        if password != "":
            args += ["--password", apache.password if password is None else password]
        return velmor(*args, *extra, env=env)
    return run


@pytest.fixture
def download(velmor, apache):
    def run(url, *extra, dest=None, login=None, password=None, env=None):
        args = ["nextcloud", "download", "--nextcloud-url", apache.base(), "--url", url,
                "--login", apache.user if login is None else login]
        if dest is not None:
            args += ["--dest", str(dest)]
        if password != "":
            args += ["--password", apache.password if password is None else password]
        return velmor(*args, *extra, env=env)
    return run


def root(apache, base=None):
    return f"{base or apache.base()}/remote.php/dav/files/{apache.user}"


def mkcol_log(apache, folder, statuses):
    return [f"MKCOL /remote.php/dav/files/{apache.user}/{'/'.join(folder.split('/')[:i + 1])} "
            f"{s} cl=- te=-" for i, s in enumerate(statuses)]


def upload_lines(apache, local, name, folder, levels):
    user_root = root(apache)
    url = f"{user_root}/{folder}/{name}"
    return [
        "Адрес файлообменника: " + apache.base(), "Пользователь: " + apache.user,
        "Имя сервера: " + host(),
        "Имя файла для файлообменника: " + name, "Загрузка файла по URL: " + url,
        "Родительский URL: " + user_root, "Создаваемый путь: " + folder,
        *["Создали папку: " + p for p in levels],
        "Используем файл: " + str(local), "Загрузка по URL: " + url,
        # mod_dav keeps no checksum: the size alone is checked
        f"Файл на сервере проверен по размеру: {local.stat().st_size} байт, как у загружаемого; "
        "контрольной суммы сервер не хранит",
        f"Файл {local} загружен",
        "Ссылка на файл: " + url.replace(f"dav/files/{apache.user}", "webdav"),
    ]


def clean_remote(apache):
    import shutil
    for p in apache.dav.iterdir():
        shutil.rmtree(p) if p.is_dir() else p.unlink()


# --- upload: the lines of a run, the folder chain, the bytes ------------------

def test_upload_named_file(upload, apache, workdir):
    clean_remote(apache)
    data = os.urandom(2 * 1024 * 1024 + 7)
    src = workdir / "erp.bak"
    src.write_bytes(data)
    folder = upload_folder()
    before = len(apache.log_lines())
    r = upload("--file", str(src))
    assert r.status == 0, r.out + r.err + (r.error_log or "")
    assert lines(r) == ["Загружаем данные в Nextcloud",
                        *upload_lines(apache, src, "erp_latest.bak", folder, folder.split("/")),
                        "Загрузка завершена"]
    assert apache.path(f"{folder}/erp_latest.bak").read_bytes() == data
    # The folder chain, level by level, then the file; then the size check.
    apache.settle()
    assert any(ln.startswith(f"PROPFIND /remote.php/dav/files/{apache.user}/{folder}/"
                             "erp_latest.bak 207 ") for ln in apache.log_lines()[before:]), \
        apache.log_lines()[before:]
    log = apache.log_lines()[before:]
    assert log[:6] == mkcol_log(apache, folder, [201] * 5) + [
        f"PUT /remote.php/dav/files/{apache.user}/{folder}/erp_latest.bak 201 cl={len(data)} te=-"]
    assert "Ссылка на файл: " + apache.base() + "/remote.php/webdav/" + folder + \
        "/erp_latest.bak\n" in r.out

    # Again: every level exists now (405), the file is replaced.
    data2 = b"second"
    src.write_bytes(data2)
    before = len(apache.log_lines())
    r = upload("--file", str(src))
    assert r.status == 0, r.error_log
    assert lines(r)[8:13] == ["Создали папку: " + p for p in folder.split("/")]
    assert apache.path(f"{folder}/erp_latest.bak").read_bytes() == data2
    apache.settle()
    assert any(ln.startswith(f"PROPFIND /remote.php/dav/files/{apache.user}/{folder}/"
                             "erp_latest.bak 207 ") for ln in apache.log_lines()[before:])
    assert apache.log_lines()[before:before + 5] == mkcol_log(apache, folder, [405] * 5)
    assert apache.password not in r.everything()
    assert not any(apache.password in ln for ln in apache.log_lines())


def test_upload_folder_list_and_named_files(upload, apache, workdir):
    """The newest file of each folder after the named files; with a folder
    list set, every remote name is the holding folder's name."""
    clean_remote(apache)
    (workdir / "base1" / "old").mkdir(parents=True)
    (workdir / "base2").mkdir()
    older = workdir / "base1" / "old" / "a.bak"
    newer = workdir / "base1" / "b.dt"
    other = workdir / "base2" / "c.zip"
    for i, p in enumerate([older, newer, other]):
        p.write_bytes(p.name.encode())
        os.utime(p, (1_600_000_000 + i * 100, 1_600_000_000 + i * 100))
    named = workdir / "named.bak"
    named.write_bytes(b"named")
    folder = upload_folder()
    r = upload("--dir", f"{workdir / 'base1'}, ,{workdir / 'base2'}", "--file", f"{named},",
               "--postfix", "")
    assert r.status == 0, r.error_log
    got = lines(r)
    assert got[4:9] == [
        f"Будем искать самый актуальный файл в папке: {workdir / 'base1'}",
        f"Самый актуальный файл: {newer}",
        f"Будем искать самый актуальный файл в папке: {workdir / 'base2'}",
        f"Самый актуальный файл: {other}",
        "Имя файла для файлообменника: work.bak",
    ]
    assert [ln for ln in got if ln.startswith("Имя файла")] == [
        "Имя файла для файлообменника: work.bak", "Имя файла для файлообменника: base1.dt",
        "Имя файла для файлообменника: base2.zip"]
    assert sorted(p.name for p in apache.path(folder).iterdir()) == [
        "base1.dt", "base2.zip", "work.bak"]
    assert apache.path(f"{folder}/base1.dt").read_bytes() == b"b.dt"


@pytest.mark.parametrize("dirname, levels, lands", [
    ("foo/bar", ["foo", "bar"], "foo/bar"),
    ("foo//bar", ["foo", "", "bar"], "foo/bar"),
    ("foo/", ["foo", ""], "foo"),
], ids=["nested", "doubled-slash", "trailing-slash"])
def test_upload_dirname_levels(upload, apache, workdir, dirname, levels, lands):
    clean_remote(apache)
    src = workdir / "x.bak"
    src.write_bytes(b"x")
    r = upload("--file", str(src), "--dirname", dirname)
    assert r.status == 0, r.error_log
    top = f"PLAV/Sync/velmor/{host()}"
    assert [ln for ln in lines(r) if ln.startswith("Создали папку: ")] == [
        "Создали папку: " + p for p in top.split("/") + levels]
    assert apache.path(f"{top}/{lands}/x_latest.bak").read_bytes() == b"x"


def test_upload_names_with_blanks_and_cyrillic(upload, apache, workdir):
    clean_remote(apache)
    src = workdir / "база 1.bak"
    src.write_bytes(b"cyr")
    r = upload("--file", str(src), "--id", "клиент 7", "--dirname", "Архив баз")
    assert r.status == 0, r.error_log
    folder = f"PLAV/Sync/клиент 7/{host()}/Архив баз"
    url = f"{root(apache)}/{folder}/база 1_latest.bak"
    assert "Загрузка файла по URL: " + url in lines(r)
    assert apache.path(f"{folder}/база 1_latest.bak").read_bytes() == b"cyr"


@pytest.mark.parametrize("name, dirname", [
    ("db#1.bak", "DB_backups"),       # "#" would start a fragment
    ("q?x=1.bak", "DB_backups"),      # "?" would start a query
    ("a%41.bak", "50%zz"),            # "%" would be read as an escape
], ids=["hash", "question-mark", "percent"])
def test_upload_names_reach_the_server_as_they_are(upload, apache, workdir, name, dirname):
    """Every piece of the URL is percent-encoded on the wire: the file lands
    under its own name and is checked there; the log shows the name as is."""
    clean_remote(apache)
    src = workdir / name
    src.write_bytes(b"named " + name.encode())
    r = upload("--file", str(src), "--dirname", dirname)
    assert r.status == 0, r.error_log
    stem = name.rsplit(".", 1)[0]
    folder = upload_folder(dirname)
    assert "Загрузка файла по URL: " + f"{root(apache)}/{folder}/{stem}_latest.bak" in lines(r)
    assert [p.name for p in apache.path(folder).iterdir()] == [f"{stem}_latest.bak"]
    assert apache.path(f"{folder}/{stem}_latest.bak").read_bytes() == src.read_bytes()


def test_upload_login_is_encoded_in_the_user_root(upload, transfer_server, workdir):
    src = workdir / "erp.bak"
    src.write_bytes(b"e" * 100)
    base = transfer_server.url("/propfind")
    r = upload("--file", str(src), base=base, login="us#er 1", password="p")
    assert r.status == 0, r.error_log
    paths = [p for _, p, _ in transfer_server.seen]
    assert paths[0] == "/propfind/remote.php/dav/files/us%23er%201/PLAV"
    assert paths[-2].startswith("/propfind/remote.php/dav/files/us%23er%201/PLAV/Sync/"), paths


@pytest.mark.parametrize("args, flag", [
    (["--dirname", "../../../../../../../other"], "--dirname"),
    (["--id", ".."], "--id"),
    (["--dirname", "a/./b"], "--dirname"),
    (["--dirname", "new\nline"], "--dirname"),
], ids=["climbs-out", "id-dotdot", "dot-inside", "control-char"])
def test_upload_refuses_pieces_that_leave_the_folder(upload, transfer_server, workdir, args, flag):
    src = workdir / "x.bak"
    src.write_bytes(b"x")
    r = upload("--file", str(src), *args, base=transfer_server.url("/propfind"), login="u",
               password="p")
    assert r.status == 1
    assert error_text(r).startswith(flag + " "), r.error_log
    assert "не годится для пути на сервере" in error_text(r)
    assert transfer_server.seen == []


def test_upload_two_files_on_one_remote_name(upload, transfer_server, workdir):
    """With a folder list set, both named files of bk/ would become
    bk_latest.bak: the run fails before any request, naming both."""
    bk = workdir / "bk"
    (bk / "ERP").mkdir(parents=True)
    (bk / "ERP" / "erp.bak").write_bytes(b"e")
    (bk / "y.bak").write_bytes(b"y")
    (bk / "z.bak").write_bytes(b"z")
    r = upload("--file", f"{bk / 'y.bak'},{bk / 'z.bak'}", "--dir", str(bk / "ERP"),
               base=transfer_server.url("/propfind"), login="u", password="p")
    assert r.status == 1
    text = error_text(r)
    assert str(bk / "y.bak") in text and str(bk / "z.bak") in text and "bk_latest.bak" in text
    assert transfer_server.seen == []


def test_upload_file_rewritten_in_place(upload, transfer_server, workdir):
    """The same size, new bytes at the start while the body is on its way:
    the upload fails before its last byte goes out."""
    import threading
    src = workdir / "live.bak"
    with open(src, "wb") as f:
        f.truncate(32 << 20)
    rewritten = threading.Event()

    def rewrite():
        with open(src, "r+b") as f:
            f.write(b"\xff" * (1 << 20))
        rewritten.set()
    threading.Timer(1.0, rewrite).start()
    r = upload("--file", str(src), base=transfer_server.url("/slow"), login="u", password="p")
    assert rewritten.is_set()
    assert r.status == 1, r.out
    assert "изменился во время загрузки" in error_text(r), r.error_log
    assert not any(m == "HEAD" for m, _, _ in transfer_server.seen)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_single_request_upload_stopped_fails_with_a_logged_line(transfer_server, workdir, sig):
    """Ctrl+C or a service stop during the one PUT: exit 1 and the reason in
    error.log, as every other transfer ends, not the signal's own status."""
    src = workdir / "big.bak"
    with open(src, "wb") as f:
        f.truncate((10 << 20) - 1)   # below the chunked upload's threshold: one PUT
    url = transfer_server.url("/slow")
    proc = subprocess.Popen([BIN, "nextcloud", "upload", "--nextcloud-url", url, "--login", "u",
                             "--password", "p", "--file", str(src)], cwd=workdir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not any(m == "PUT" for m, _, _ in transfer_server.seen):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
    time.sleep(0.3)
    proc.send_signal(sig)
    r = finish(proc, workdir, timeout=20)
    assert r.status == 1, (r.status, r.out, r.err)
    text = error_text(r)
    assert text.startswith(f"Ошибка: загрузка файла {src} прервана по сигналу остановки: PUT "), text
    assert text.endswith("передача прервана: программу попросили завершиться\n"), text


def test_upload_file_rewritten_after_its_last_byte(upload, transfer_server, workdir):
    """Rewritten once the server has the whole body but before it answers:
    the server holds the earlier content, so the upload is not a copy of the
    file as it is now."""
    src = workdir / "live.bak"
    src.write_bytes(b"a" * 100000)

    def rewrite():
        with open(src, "r+b") as f:
            f.write(b"b" * 1000)
    transfer_server.on_put_read = rewrite
    r = upload("--file", str(src), base=transfer_server.url("/late"), login="u", password="p")
    assert r.status == 1, r.out
    assert "изменился во время загрузки" in error_text(r), r.error_log
    assert not any(ln.startswith("Ссылка на файл") for ln in lines(r))


def test_upload_refused_folder(upload, apache, workdir):
    """A wrong password: the first folder request is refused and nothing is
    uploaded."""
    clean_remote(apache)
    src = workdir / "x.bak"
    src.write_bytes(b"x")
    r = upload("--file", str(src), password="Wrong-pw-3141")
    assert r.status == 1
    text = error_text(r)
    assert text.startswith("Ошибка создания папки PLAV\nОтвет сервера:\n"), text
    assert "401 Unauthorized" in text
    assert not any(ln.startswith("Создали папку") for ln in lines(r))
    assert list(apache.dav.iterdir()) == []
    assert "Wrong-pw-3141" not in r.everything()


def test_upload_without_base_address(upload, apache, workdir):
    src = workdir / "x.bak"
    src.write_bytes(b"x")
    r = upload("--file", str(src), base="")
    assert r.status == 1
    assert error_text(r).startswith(f"MKCOL /remote.php/dav/files/{apache.user}/PLAV: "), r.error_log
    assert "Используем файл: " + str(src) not in lines(r)


def test_upload_checks(velmor, upload, workdir, closed_port):
    r = velmor("nextcloud", "upload", "--nextcloud-url", f"http://127.0.0.1:{closed_port}")
    assert r.status == 1
    assert error_text(r) == ("Для загрузки данных в nextcloud, должен быть заполнен один из "
                             "параметров --dir или --file, либо существовать файл настроек\n")
    r = upload("--file", "x.bak", password="")
    assert r.status == 1
    assert error_text(r) == ("Не указан пароль для Nextcloud и не указано использование vault "
                             "для получения пароля\n")
    assert lines(r) == ["Загружаем данные в Nextcloud"]
    r = upload("--file", "x.bak", "--use-vault", password="")
    assert r.status == 1
    assert error_text(r) == "Не указан путь до файла настроек Vault для работы\n"
    assert lines(r, "Vault") == ["Указано использование Vault, получаем логин и пароль из него"]


def test_upload_that_sends_nothing_fails(upload, apache, workdir):
    """Blank lists, a mistyped key in the settings file, an empty folder: exit
    1 with the reason, and no request reaches the server; an empty folder
    beside a file fails the run only after the file went."""
    clean_remote(apache)
    (workdir / "empty").mkdir()
    none = ("Нечего загружать: не указано ни одного файла (--file, ключ nextcloud.upload.file) "
            "и ни одной папки (--dir, ключ nextcloud.upload.dir). Если они заданы в файле "
            "настроек, проверьте написание ключей: регистр букв в них важен")
    conf = workdir / "typo.yaml"
    conf.write_text(f"nextcloud:\n  url: {apache.base()}\n  login: {apache.user}\n"
                    f"  password: {apache.password}\n  upload:\n    Dir: {workdir / 'empty'}\n",
                    "utf-8")
    for extra, expected in [
        (["--file", " , ", "--dir", " "], none),
        (["--config-file", str(conf)], none),
        (["--dir", str(workdir / "empty")],
         f"Нечего загружать: в папке {workdir / 'empty'} нет ни одного файла"),
    ]:
        before = len(apache.log_lines())
        r = upload(*extra)
        assert r.status == 1, (extra, r.error_log)
        assert error_text(r) == expected + "\n", extra
        assert "Загрузка завершена" not in lines(r)
        apache.settle()
        assert len(apache.log_lines()) == before, extra

    (workdir / "a.bak").write_bytes(b"a")
    r = upload("--file", str(workdir / "a.bak"), "--dir", str(workdir / "empty"))
    assert r.status == 1, r.error_log
    assert error_text(r) == (f"Загружено файлов: 1, но в папке {workdir / 'empty'} нет ни одного "
                             "файла: из неё ничего не загружено\n")
    # with a folder list set, the file is named after the folder that holds it
    assert apache.path(f"{upload_folder()}/{workdir.name}_latest.bak").read_bytes() == b"a"


def test_upload_only_regular_files(upload, transfer_server, workdir):
    """A pipe, a device or a folder: refused before any request."""
    fifo = workdir / "pipe.bak"
    os.mkfifo(fifo)
    folder = workdir / "folder.bak"
    folder.mkdir()
    for source in [str(fifo), "/dev/zero", str(folder)]:
        r = upload("--file", source, base=transfer_server.url("/plain"), login="u", password="p")
        assert r.status == 1, source
        assert error_text(r).startswith(f"Ошибка открытия файла: {source} не обычный файл"), \
            r.error_log
        assert transfer_server.seen == []


def test_upload_is_verified_by_stored_size(upload, transfer_server, workdir):
    src = workdir / "erp.bak"
    src.write_bytes(b"q" * 10000)
    base = transfer_server.url("/short")
    r = upload("--file", str(src), base=base, login="u", password="p")
    assert r.status == 1
    url = f"{base}/remote.php/dav/files/u/{upload_folder()}/erp_latest.bak"
    assert error_text(r) == (f"Файл {url} сохранён на сервере не полностью: на сервере 5000 "
                             "байт, отправлено 10000\n")
    assert not any(ln.startswith("Ссылка на файл") for ln in lines(r))

    # The stored size is asked with PROPFIND; a server that keeps no
    # checksum gets the size check alone.
    base = transfer_server.url("/propfind")
    r = upload("--file", str(src), base=base, login="u", password="p")
    assert r.status == 0, r.error_log
    assert [m for m, _, _ in transfer_server.seen][-2:] == ["PUT", "PROPFIND"]
    assert ("Файл на сервере проверен по размеру: 10000 байт, как у загружаемого; "
            "контрольной суммы сервер не хранит") in lines(r)


def test_upload_refused_by_the_server(upload, transfer_server, workdir):
    src = workdir / "erp.bak"
    src.write_bytes(b"z" * 5000)
    r = upload("--file", str(src), base=transfer_server.url("/refuse"), login="u",
               password="Refuse-pw-77")
    assert r.status == 1
    assert error_text(r) == "Ответ сервера:\nНедостаточно места на сервере\n\n"
    assert "Refuse-pw-77" not in r.everything()


@pytest.mark.parametrize("holder", ["ends", "killed"])
def test_upload_waits_for_another_run_of_the_same_file(upload, apache, workdir, holder):
    """Another run of this computer holds the remote file's lock: this one
    waits until it ends, or goes at once when it was killed (the system let
    go of its lock)."""
    from support.lock_holder import LockHolder, wait_line, went_on_line
    from support.probe import PROBE
    clean_remote(apache)
    src = workdir / "erp.bak"
    src.write_bytes(b"one backup")
    url = f"{root(apache)}/{upload_folder()}/erp_latest.bak"
    held = LockHolder([PROBE], url, 2000 if holder == "ends" else 600000)
    try:
        if holder == "killed":
            held.kill()
        r = upload("--file", str(src))
        assert r.status == 0, r.error_log
        got = lines(r)
        at = got.index("Загрузка файла по URL: " + url)
        if holder == "ends":
            assert held.proc.wait(timeout=10) == 0
            assert got[at + 1:at + 4] == [wait_line(url), went_on_line(url),
                                          "Родительский URL: " + root(apache)], got
        else:
            assert got[at + 1] == "Родительский URL: " + root(apache), got
        assert apache.path(f"{upload_folder()}/erp_latest.bak").read_bytes() == b"one backup"
    finally:
        held.stop()


def test_upload_password_from_vault(velmor, apache, vault_server, test_ca, workdir):
    clean_remote(apache)
    src = workdir / "erp.bak"
    src.write_bytes(b"from vault")
    vault_server.put_secret("secrets", "Internal/Services/Nextcloud",
                            {"zemt_sync": apache.password})
    conf = write_vault_record(workdir / "settings.yaml", vault_server, {
        "login": apache.user, "url": apache.base(),
        "upload": {"file": str(src), "id": "velmor", "postfix": "latest", "dirname": "DB_backups"}})
    r = velmor("nextcloud", "upload", "-c", str(conf), env=test_ca.env())
    assert r.status == 0, r.error_log
    folder = upload_folder()
    every = lines(r, None)
    assert every[:3] == ["[Nextcloud] Загружаем данные в Nextcloud",
                         "[Vault] Указано использование Vault, получаем логин и пароль из него",
                         "[VAULT] Получаем данные по Nextcloud"]
    assert every[-18:] == ["[Nextcloud] " + ln for ln in
                           upload_lines(apache, src, "erp_latest.bak", folder, folder.split("/"))
                           + ["Загрузка завершена"]]
    assert apache.path(f"{folder}/erp_latest.bak").read_bytes() == b"from vault"
    assert apache.password not in r.everything()
    assert vault_server.secret_id not in r.everything()

    # A secret without the named member: an empty password, refused by the server.
    vault_server.put_secret("secrets", "Internal/Services/Nextcloud", {"other": "x"})
    r = velmor("nextcloud", "upload", "-c", str(conf), env=test_ca.env())
    assert r.status == 1
    assert error_text(r).startswith("Ошибка создания папки PLAV\nОтвет сервера:\n"), r.error_log
    assert "[VAULT] Успешное получение пароля пользователя zemt_sync" in lines(r, None)

    # A password given on the command line: Vault is not asked.
    logins = len(vault_server.requests) if hasattr(vault_server, "requests") else None
    r = velmor("nextcloud", "upload", "--nextcloud-url", apache.base(), "--login", apache.user,
               "--password", apache.password, "--use-vault", "--file", str(src), env=test_ca.env())
    assert r.status == 0, r.error_log
    assert lines(r, "Vault") == [] and lines(r, "VAULT") == []


# --- the answers of Nextcloud's own WebDAV library --------------------------

def test_upload_against_sabre(velmor, sabre, workdir):
    src = workdir / "erp.bak"
    src.write_bytes(b"s" * 70000)
    args = ["nextcloud", "upload", "--nextcloud-url", sabre.base(), "--login", sabre.user,
            "--file", str(src)]
    for _ in range(2):  # new folders, then existing ones (405)
        r = velmor(*args, "--password", sabre.password)
        assert r.status == 0, r.error_log
        folder = upload_folder()
        assert (sabre.dav / folder / "erp_latest.bak").read_bytes() == b"s" * 70000
        # The single PUT leaves its SHA1 on the server, and it is compared.
        sha1 = hashlib.sha1(b"s" * 70000).hexdigest()
        assert ("Файл на сервере проверен: размер 70000 байт и контрольная сумма SHA1 "
                f"{sha1} совпадают с загружаемым") in lines(r)

    r = velmor(*args, "--password", "Bad-sabre-pw")
    assert r.status == 1
    text = error_text(r)
    assert text.startswith("Ошибка создания папки PLAV\nОтвет сервера:\n<?xml"), text
    assert "<s:exception>Sabre\\DAV\\Exception\\NotAuthenticated</s:exception>" in text
    assert "<s:message>" in text
    assert "Bad-sabre-pw" not in r.everything() + sabre.access_log()


# --- download ------------------------------------------------------------------

def size_checked(size):
    """The check line of a download from a server that keeps no checksum."""
    return (f"Скачанный файл проверен по размеру: {size} байт, как на сервере; "
            "контрольной суммы сервер не сообщил")


def download_lines(apache, url, dest_written, size, target, check=None):
    return ["Получаем данные из Nextcloud",
            "Адрес файлообменника: " + apache.base(), "Пользователь: " + apache.user,
            "Скачиваем файл по URL: " + url, "Сохраняем в папку: " + dest_written,
            check or size_checked(size),
            f"Файл {url} размером {size} успешно загружен по пути {target}"]


def test_download_replaces_an_older_copy(download, apache, workdir):
    data = os.urandom(3 * 1024 * 1024 + 5)
    apache.put("dl/base.bak", data)
    dest = workdir / "dest"
    dest.mkdir()
    (dest / "base.bak").write_bytes(b"older copy, longer than nothing")
    url = apache.url("dl/base.bak")
    r = download(url, dest=dest)
    assert r.status == 0, r.error_log
    assert lines(r) == download_lines(apache, url, str(dest), len(data), f"{dest}/base.bak")
    assert (dest / "base.bak").read_bytes() == data
    assert sorted(p.name for p in dest.iterdir()) == ["base.bak"]
    last = r.err.rstrip("\n").splitlines()[-1]
    assert last.startswith("3.00 MiB / 3.00 MiB [") and "100%" in last, r.err
    assert apache.password not in r.everything()


@pytest.mark.parametrize("name, password, want", [
    ("dl/missing.bak", None, "Файл не найден на сервере: {url} (код ответа 404)"),
    ("dl/here.bak", "Wrong-pw-2718", 'Сервер не принял логин "{user}" или пароль: Авторизация для '
                                     "получения размера файла не удалась. Код возврата: 401 \n"),
], ids=["missing", "wrong-password"])
def test_download_refused_keeps_the_older_copy(download, apache, workdir, name, password, want):
    apache.put("dl/here.bak", b"remote")
    dest = workdir / "dest"
    dest.mkdir()
    local = dest / pathlib.PurePosixPath(name).name
    local.write_bytes(b"yesterday")
    r = download(apache.url(name), dest=dest, password=password)
    assert r.status == 1
    assert error_text(r) == want.format(url=apache.url(name), user=apache.user) + "\n"
    assert sorted(p.name for p in dest.iterdir()) == [local.name]
    assert local.read_bytes() == b"yesterday"
    assert "Wrong-pw-2718" not in r.everything()


def test_download_checks(velmor, download, apache, workdir):
    r = velmor("nextcloud", "download", "--login", "u", "--password", "p")
    assert r.status == 1
    assert error_text(r) == ("Для получения данных из nextcloud должены быть заполнены параметры "
                             "--url и --dest, либо существовать файл настроек\n")
    # A named configuration file is enough, even a missing one.
    r = velmor("nextcloud", "download", "-c", "absent.yaml", "--login", "u", "--dest",
               str(workdir))
    assert r.status == 1
    assert error_text(r).startswith("Не указан пароль для Nextcloud")
    # A password is needed even before any request.
    r = download(apache.url("dl/x.bak"), dest=workdir, password="")
    assert r.status == 1
    assert lines(r) == ["Получаем данные из Nextcloud"]


def test_download_url_ending_in_slash(velmor, transfer_server, workdir):
    dest = workdir / "dest"
    dest.mkdir()
    r = velmor("nextcloud", "download", "--url", transfer_server.url("/plain/"), "--dest",
               str(dest), "--login", "u", "--password", "p")
    assert r.status == 1
    assert error_text(r).startswith(
        f"Не удалось создать файл для сохранения данных {dest}/. Ошибка: "), r.error_log
    assert list(dest.iterdir()) == []


@pytest.mark.parametrize("segment, name", [
    ("..%5C..%5Cevil.bin", "..\\\\..\\\\evil.bin"),
    ("%2E%2E", ".."),
    ("c%3Aevil.bin", "c:evil.bin"),
    ("a%7Fb.bin", "a\\x7fb.bin"),
], ids=["backslashes", "dot-dot", "colon", "delete"])
def test_download_refuses_names_that_leave_the_folder(velmor, transfer_server, workdir,
                                                      segment, name):
    dest = workdir / "a" / "b"
    dest.mkdir(parents=True)
    url = transfer_server.url("/plain/" + segment)
    r = velmor("nextcloud", "download", "--url", url, "--dest", str(dest), "--login", "u",
               "--password", "p")
    assert r.status == 1
    text = error_text(r)
    assert text.startswith("Не удалось создать файл для сохранения данных "), text
    assert f'недопустимое имя файла "{name}"' in text, text
    assert "--as" in text, text
    assert transfer_server.seen == []
    assert list(dest.iterdir()) == [] and sorted(p.name for p in workdir.iterdir()) == ["a", "logs"]


NO_DEST = ("Для получения данных из nextcloud должна быть указана папка для сохранения: "
           "параметр --dest (ключ nextcloud.download.dest)\n")


def test_download_without_destination_is_refused(velmor, apache, workdir):
    """Without a folder the file would land in the root of the drive: the
    folder is required, on the command line or in the settings file."""
    folder = f"dl/{os.urandom(4).hex()}"
    apache.put(f"{folder}/nodest.bak", b"data")
    url = apache.url(f"{folder}/nodest.bak")
    r = velmor("nextcloud", "download", "--url", url, "--login", apache.user, "--password",
               apache.password)
    assert r.status == 1
    assert error_text(r) == NO_DEST
    (workdir / "settings.yaml").write_text(
        f"nextcloud:\n  login: {apache.user}\n  password: {apache.password}\n"
        f"  download:\n    url: {url}\n", encoding="utf-8")
    r = velmor("nextcloud", "download", "-c", "settings.yaml")
    assert r.status == 1
    assert error_text(r) == NO_DEST
    apache.settle()
    assert not [ln for ln in apache.log_lines() if folder in ln]


@pytest.mark.parametrize("name", ["erp.bak.", "nul.bak", "COM1.bak", "aux", "erp.bak%20"])
def test_download_refuses_names_windows_would_change(velmor, apache, download, workdir, name):
    """A name that Windows would store under another name or open as a
    device is refused before any request; --as saves the file under a name
    the administrator gives."""
    stored = name.replace("%20", " ")
    data = os.urandom(1000)
    folder = f"dl/{os.urandom(4).hex()}"
    apache.put(f"{folder}/{stored}", data)
    dest = workdir / "dest"
    dest.mkdir()
    url = apache.url(f"{folder}/{name}")
    r = download(url, dest=dest)
    assert r.status == 1
    text = error_text(r)
    assert "недопустимое имя файла" in text and "--as" in text, text
    assert list(dest.iterdir()) == []
    apache.settle()
    assert not [ln for ln in apache.log_lines() if folder in ln]
    r = download(url, "--as", "restored.bak", dest=dest)
    assert r.status == 0, r.error_log
    assert sorted(p.name for p in dest.iterdir()) == ["restored.bak"]
    assert (dest / "restored.bak").read_bytes() == data
    assert "Сохраняем под именем: restored.bak" in lines(r)


@pytest.mark.parametrize("as_name", ["sub/x.bak", "nul", "x.bak."])
def test_download_as_is_checked_by_the_same_rules(velmor, apache, download, workdir, as_name):
    apache.put("dl/fine.bak", b"data")
    r = download(apache.url("dl/fine.bak"), "--as", as_name, dest=workdir)
    assert r.status == 1
    assert "в --as" in error_text(r), error_text(r)


def test_download_onto_a_folder_is_refused_first(velmor, apache, download, workdir):
    folder = f"dl/{os.urandom(4).hex()}"
    apache.put(f"{folder}/taken.bak", b"data")
    (workdir / "taken.bak").mkdir()
    r = download(apache.url(f"{folder}/taken.bak"), dest=workdir)
    assert r.status == 1
    assert error_text(r) == (f"Не удалось создать файл для сохранения данных {workdir}/taken.bak. "
                             f"Ошибка: {workdir}/taken.bak: это папка, а не файл\n")
    apache.settle()
    assert not [ln for ln in apache.log_lines() if folder in ln]


def dead_pid():
    """The id of a process that has ended."""
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


@pytest.mark.parametrize("kind", ["symlink", "hardlink"])
def test_download_leaves_a_planted_leftover_alone(download, apache, workdir, kind):
    """Under a dead run's name with a record that fits, someone put a link to
    another file: the download neither writes into that file nor saves the
    target as a link; it starts a file of its own, and leaves the planted
    entry be."""
    import socket
    import urllib.request
    data = os.urandom(2 * MiB + 3)
    apache.put("dl/planted.bak", data, age=60)
    url = apache.url("dl/planted.bak")
    import base64
    login = base64.b64encode(f"{apache.user}:{apache.password}".encode()).decode()
    req = urllib.request.Request(url, method="HEAD", headers={"Authorization": "Basic " + login})
    with urllib.request.urlopen(req) as answer:
        etag = answer.headers["ETag"]
    assert etag and not etag.startswith("W/")
    dest = workdir / "dest"
    dest.mkdir()
    other = workdir / "other.bin"
    other.write_bytes(b"another file of the server's, not to be touched")
    before = other.read_bytes()
    part = dest / f".velmor-{socket.gethostname()}-{dead_pid()}-{os.urandom(8).hex()}.part"
    if kind == "symlink":
        part.symlink_to(other)
    else:
        os.link(other, part)
    record = part.with_name(part.name[:-len(".part")] + ".resume")
    record.write_text(f"velmor download 1\nurl {url}\netag {etag}\nsize {len(data)}\nend\n")
    r = download(url, dest=dest)
    assert r.status == 0, r.error_log
    assert other.read_bytes() == before
    target = dest / "planted.bak"
    assert not target.is_symlink() and target.stat().st_nlink == 1
    assert target.read_bytes() == data
    assert sorted(p.name for p in dest.iterdir()) == sorted(["planted.bak", part.name,
                                                             record.name])
    assert not any(ln.startswith("Продолжаем прерванное скачивание") for ln in lines(r))


def test_download_with_standard_error_closed(apache, workdir):
    """With descriptor 2 closed the temporary file must not take its place:
    the progress bar would be written into the download."""
    data = os.urandom(1024 * 1024)
    apache.put("dl/closed.bak", data)
    dest = workdir / "dest"
    dest.mkdir()
    args = [BIN, "nextcloud", "download", "--url", apache.url("dl/closed.bak"), "--dest",
            str(dest), "--login", apache.user, "--password", apache.password]
    proc = subprocess.run(args, cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, close_fds=True,
                          preexec_fn=lambda: os.close(2), timeout=60)
    assert proc.returncode == 0
    assert (dest / "closed.bak").read_bytes() == data


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_download_interrupted_leaves_no_temporary_file(transfer_server, workdir, sig):
    dest = workdir / "dest"
    dest.mkdir()
    (dest / "f.bak").write_bytes(b"older copy")
    url = transfer_server.url("/stall/f.bak")
    proc = subprocess.Popen([BIN, "nextcloud", "download", "--url", url, "--dest", str(dest),
                             "--login", "u", "--password", "p"], cwd=workdir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not any(p.name.endswith(".part") and p.stat().st_size > 0 for p in dest.iterdir()):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
    proc.send_signal(sig)
    r = finish(proc, workdir, timeout=20)
    assert r.status == 1
    assert error_text(r) == (f"Не удалось загрузить файл по адресу {url} Ошибка: GET {url}: "
                             "передача прервана: программу попросили завершиться\n")
    assert sorted(p.name for p in dest.iterdir()) == ["f.bak"]
    assert (dest / "f.bak").read_bytes() == b"older copy"


def test_download_after_a_killed_one_removes_its_temporary_file(transfer_server, workdir):
    """A killed download cannot tidy up: the next download into the folder
    removes the temporary file of this computer whose process is gone, and
    leaves alone one whose process still runs and every file of the user's
    that merely looks like one."""
    import socket
    dest = workdir / "dest"
    dest.mkdir()
    url = transfer_server.url("/stall/f.bak")
    proc = subprocess.Popen([BIN, "nextcloud", "download", "--url", url, "--dest", str(dest),
                             "--login", "u", "--password", "p"], cwd=workdir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while not any(p.name.endswith(".part") and p.stat().st_size > 0 for p in dest.iterdir()):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    dead, = [p.name for p in dest.iterdir()]
    assert dead.startswith(f".velmor-{socket.gethostname()}-{proc.pid}-"), dead
    names = lookalike_names(socket.gethostname(), proc.pid, os.getpid())
    for n, _ in names:
        (dest / n).write_bytes(b"not to be lost")
    r = run([BIN, "nextcloud", "download", "--url", transfer_server.url("/plain/f.bak"),
             "--dest", str(dest), "--login", "u", "--password", "p"], workdir)
    assert r.status == 0, r.out + r.err
    assert sorted(p.name for p in dest.iterdir()) == \
        sorted(["f.bak"] + [n for n, gone in names if not gone])


# --- large files in chunks (Nextcloud's chunking API) ------------------------

MiB = 1024 * 1024
CHUNK = 10 * MiB  # the chunk size and the threshold above which files go in chunks


def chunk_puts(log, folder=None):
    """The chunk numbers that the server stored, in the order they finished."""
    return [e[2] for e in log if e[0] == "PUT" and (folder is None or e[1] == folder)]


def plan_line(count, folder):
    return (f"Загрузка частями по 10 MiB: частей {count}, одновременно до 2, "
            f"папка загрузки {folder}")


@pytest.fixture
def sabre_upload(velmor, sabre):
    """sabre_upload(src, *extra, password=) runs nextcloud upload of src
    against the chunking server; its remote folders are emptied first."""
    import shutil
    for p in list(sabre.dav.iterdir()) + list(sabre.uploads.iterdir()):
        shutil.rmtree(p) if p.is_dir() else p.unlink()
    sabre.clear_chunk_log()
    sabre.delay_chunks(0)
    sabre.fail_next_move(None)

    def run(src, *extra, password=None):
        return velmor("nextcloud", "upload", "--nextcloud-url", sabre.base(), "--login",
                      sabre.user, "--password", sabre.password if password is None else password,
                      "--file", str(src), *extra)
    return run


def test_chunked_upload(sabre_upload, sabre, workdir):
    """Four chunks, several at once, under Cyrillic names: the file is
    assembled by number and checked by its stored size; a second run
    replaces it."""
    data = os.urandom(3 * CHUNK + 12345)
    src = workdir / "база 1.bak"
    src.write_bytes(data)
    sabre.delay_chunks(300)  # long enough for the chunks in flight to meet
    r = sabre_upload(src, "--id", "клиент 7", "--dirname", "Архив баз")
    assert r.status == 0, r.error_log
    folder = f"PLAV/Sync/клиент 7/{host()}/Архив баз"
    stored = sabre.dav / folder / "база 1_latest.bak"
    assert stored.read_bytes() == data
    log = sabre.chunk_log()
    upload_id = log[0][1]
    assert sorted(chunk_puts(log)) == [1, 2, 3, 4]
    assert [e[3] for e in sorted(e for e in log if e[0] == "PUT")] == [CHUNK] * 3 + [12345]
    assert log[-1] == ("MOVE", upload_id, len(data))
    puts = [e for e in log if e[0] == "PUT"]
    assert any(a[4] < b[5] and b[4] < a[5] for a in puts for b in puts if a is not b), puts
    assert sabre.upload_folders() == {}

    url = f"{sabre.base()}/remote.php/dav/files/{sabre.user}/{folder}/база 1_latest.bak"
    got = lines(r)
    start = got.index("Используем файл: " + str(src))
    assert got[start:] == ["Используем файл: " + str(src), "Загрузка по URL: " + url,
                           plan_line(4, upload_id),
                           # the SHA1 sent with the MOVE is kept and compared
                           f"Файл на сервере проверен: размер {len(data)} байт и контрольная сумма "
                           f"SHA1 {hashlib.sha1(data).hexdigest()} совпадают с загружаемым",
                           f"Файл {src} загружен",
                           "Ссылка на файл: " + url.replace(f"dav/files/{sabre.user}", "webdav"),
                           "Загрузка завершена"]
    assert sum(ln.startswith("Создали папку: ") for ln in got) == 5
    assert sabre.password not in r.everything() + sabre.access_log()

    # The same destination again, from another file: assembled over the old copy.
    data2 = os.urandom(CHUNK + 1)
    src.write_bytes(data2)
    sabre.clear_chunk_log()
    sabre.delay_chunks(0)
    r = sabre_upload(src, "--id", "клиент 7", "--dirname", "Архив баз")
    assert r.status == 0, r.error_log
    assert stored.read_bytes() == data2
    assert sorted(chunk_puts(sabre.chunk_log())) == [1, 2]


def test_chunked_upload_continues_after_a_stop(sabre_upload, sabre, workdir):
    """A run stopped midway leaves its upload folder and says so; the next run
    sends only the chunks the server lacks."""
    data = os.urandom(5 * CHUNK + 777)
    src = workdir / "erp.bak"
    src.write_bytes(data)
    older = sabre.dav / upload_folder() / "erp_latest.bak"
    older.parent.mkdir(parents=True)
    older.write_bytes(b"yesterday's copy")
    sabre.delay_chunks(400)
    args = [BIN, "nextcloud", "upload", "--nextcloud-url", sabre.base(), "--login", sabre.user,
            "--password", sabre.password, "--file", str(src)]
    proc = subprocess.Popen(args, cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while len(chunk_puts(sabre.chunk_log())) < 2:
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
    proc.send_signal(signal.SIGTERM)
    r = finish(proc, workdir, timeout=30)
    assert r.status == 1
    # Said by whoever noticed first: the HTTP layer or the reader of the chunk.
    assert any(why in error_text(r) for why in (
        "передача прервана: программу попросили завершиться",
        "загрузка прервана по сигналу остановки")), r.error_log
    (upload_id, present), = sabre.upload_folders().items()
    left = [ln for ln in lines(r) if ln.startswith("Загрузка не завершена")]
    assert len(left) == 1 and f"в папке загрузки {upload_id};" in left[0], lines(r)
    assert "сервер удаляет папку загрузки через 24 часа" in left[0]
    assert len([n for n in present if n.isdigit()]) >= 2, present
    assert older.read_bytes() == b"yesterday's copy"

    sabre.delay_chunks(0)
    sabre.settle()
    sabre.clear_chunk_log()
    r = sabre_upload(src)
    assert r.status == 0, r.error_log
    # A chunk whose request the stopped run gave up on may still have been
    # stored by the server after that run ended: the line says what was found.
    resumed = [ln for ln in lines(r) if ln.startswith("Продолжаем прерванную загрузку")]
    assert len(resumed) == 1, lines(r)
    have = int(resumed[0].split("есть частей ")[1].split()[0])
    assert resumed[0].endswith(f"частей {have} из 6") and 2 <= have < 6, resumed
    sent = chunk_puts(sabre.chunk_log())
    assert len(sent) == len(set(sent)) == 6 - have, sent
    assert (sabre.dav / upload_folder() / "erp_latest.bak").read_bytes() == data
    assert sabre.upload_folders() == {}


def test_chunked_upload_refused_assembly_then_a_changed_file(sabre_upload, sabre, workdir):
    """A folder where the file should go: the server refuses to assemble and
    the run fails, its chunks kept. The file changes before the next run: a
    fresh upload folder, every chunk sent again."""
    data = os.urandom(CHUNK + 5)
    src = workdir / "erp.bak"
    src.write_bytes(data)
    (sabre.dav / upload_folder() / "erp_latest.bak").mkdir(parents=True)
    r = sabre_upload(src)
    assert r.status == 1
    text = error_text(r)
    assert text.startswith("Ошибка: Сервер не собрал файл из частей (MOVE "), text
    assert "код ответа 409" in text and "The destination is a folder" in text, text
    (first, chunks), = sabre.upload_folders().items()
    assert chunks == ["1", "2"]
    assert any(ln.startswith("Загрузка не завершена: на сервере частей 2 из 2") for ln in lines(r))

    (sabre.dav / upload_folder() / "erp_latest.bak").rmdir()
    data = os.urandom(CHUNK + 5)
    src.write_bytes(data)
    sabre.clear_chunk_log()
    r = sabre_upload(src)
    assert r.status == 0, r.error_log
    log = sabre.chunk_log()
    assert {e[1] for e in log} != {first} and sorted(chunk_puts(log)) == [1, 2]
    assert (sabre.dav / upload_folder() / "erp_latest.bak").read_bytes() == data
    # The abandoned folder is the server's to expire.
    assert list(sabre.upload_folders()) == [first]


GONE = ("Загрузка не завершена: сервер не подтвердил сборку файла, а папки загрузки "
        "{folder} на сервере уже нет; следующий запуск отправит файл заново")
SAME_SIZE = ("На сервере по адресу {url} есть файл размером {size} байт, как у загружаемого: "
             "возможно, сервер собрал его, но содержимое не проверено, и загрузка не считается "
             "выполненной")


@pytest.mark.parametrize("when, wrong_sum, status, says, resent", [
    # The server assembled the file and removed the upload folder; a proxy
    # that gave up waiting answered 504. The file there has this file's size
    # and keeps the SHA1 sent with the MOVE: the upload went through.
    ("after", None, 0, ["Сервер не подтвердил сборку файла, но собрал его: файл по адресу {url} "
                        "размером {size} байт с контрольной суммой SHA1 {sha1}, как у "
                        "загружаемого; загрузка выполнена"], []),
    # The same, but the file keeps another checksum: nothing proves it is
    # this upload's, the run fails, and the next one starts afresh.
    ("after", "SHA1:" + "0" * 40, 1, [GONE, SAME_SIZE], [1, 2]),
    # Nothing was assembled: the folder and its chunks stay for the next run.
    ("before", None, 1, ["Загрузка не завершена: на сервере частей 2 из 2 в папке загрузки "
                         "{folder}; следующий запуск для этого же файла продолжит с этого места "
                         "(сервер удаляет папку загрузки через 24 часа без обращений к ней)"],
     []),
])
def test_chunked_upload_assembly_answered_504(sabre_upload, sabre, workdir, when, wrong_sum,
                                              status, says, resent):
    data = os.urandom(CHUNK + 5)
    src = workdir / "erp.bak"
    src.write_bytes(data)
    stored = sabre.dav / upload_folder() / "erp_latest.bak"
    stored.unlink(missing_ok=True)
    sabre.fail_next_move(504, when)
    sabre.keep_wrong_checksum(wrong_sum)
    r = sabre_upload(src)
    sabre.keep_wrong_checksum(None)
    assert r.status == status, r.error_log
    folder = sabre.chunk_log()[0][1]
    url = f"{sabre.base()}/remote.php/dav/files/{sabre.user}/{upload_folder()}/erp_latest.bak"
    after = lines(r)[lines(r).index(plan_line(2, folder)) + 1:]
    want = [s.format(folder=folder, url=url, size=len(data), sha1=hashlib.sha1(data).hexdigest())
            for s in says]
    assert after[:len(want)] == want
    if status == 0:
        assert f"Файл {src} загружен" in lines(r)
        assert stored.read_bytes() == data and sabre.upload_folders() == {}
        return
    text = error_text(r)
    assert text.startswith("Ошибка: Сервер не собрал файл из частей (MOVE "), text
    assert "код ответа 504" in text, text
    assert after == want
    assert f"Файл {src} загружен" not in lines(r)
    if when == "after":
        assert stored.read_bytes() == data and sabre.upload_folders() == {}
    else:
        assert not stored.exists() and sabre.upload_folders() == {folder: ["1", "2"]}

    # The next run gets through: it continues the folder that stayed, or
    # sends the file anew when there is none.
    sabre.clear_chunk_log()
    r = sabre_upload(src)
    assert r.status == 0, r.error_log
    assert sorted(chunk_puts(sabre.chunk_log())) == resent
    assert stored.read_bytes() == data
    assert sabre.upload_folders() == {}


def test_upload_fails_when_the_server_keeps_another_checksum(sabre_upload, sabre, workdir):
    """A server that keeps a checksum other than the one sent (a single PUT
    and a chunked upload alike) holds no trustworthy copy: exit 1."""
    for size in (70000, CHUNK + 5):
        data = os.urandom(size)
        src = workdir / "erp.bak"
        src.write_bytes(data)
        sabre.keep_wrong_checksum("SHA1:" + "0" * 40 + " MD5:" + "1" * 32)
        r = sabre_upload(src)
        sabre.keep_wrong_checksum(None)
        assert r.status == 1, size
        url = f"{sabre.base()}/remote.php/dav/files/{sabre.user}/{upload_folder()}/erp_latest.bak"
        assert error_text(r) == (f"Файл {url} сохранён на сервере с другой контрольной суммой: "
                                 f"на сервере SHA1 {'0' * 40}, у загружаемого файла "
                                 f"{hashlib.sha1(data).hexdigest()}\n"), size
        assert f"Файл {src} загружен" not in lines(r)


def test_chunked_upload_falls_back_to_one_put_on_plain_webdav(upload, apache, workdir):
    """Apache's mod_dav has no chunking API: one line, then the single PUT."""
    clean_remote(apache)
    data = os.urandom(CHUNK + 1)
    src = workdir / "erp.bak"
    src.write_bytes(data)
    before = len(apache.log_lines())
    r = upload("--file", str(src))
    assert r.status == 0, r.error_log
    folder = upload_folder()
    assert apache.path(f"{folder}/erp_latest.bak").read_bytes() == data
    fallback = [ln for ln in lines(r) if ln.startswith("Сервер не поддерживает загрузку частями")]
    assert len(fallback) == 1, lines(r)
    assert fallback[0].endswith("файл отправляется одним запросом")
    uploads = f"/remote.php/dav/uploads/{apache.user}/velmor-"
    apache.settle()
    log = apache.log_lines()[before:]
    assert [ln.split()[0] for ln in log if uploads in ln] == ["PROPFIND", "MKCOL"], log
    assert f"PUT /remote.php/dav/files/{apache.user}/{folder}/erp_latest.bak 201 " \
           f"cl={len(data)} te=-" in log
    assert "Используем файл: " + str(src) in lines(r)


def test_chunking_server_refuses_what_nextcloud_refuses(sabre):
    """The stand-in is as strict as the protocol: numbers, sizes,
    Destination and OC-Total-Length are checked; chunks cannot be read."""
    import base64
    import http.client

    auth = "Basic " + base64.b64encode(f"{sabre.user}:{sabre.password}".encode()).decode()
    files = f"{sabre.base()}/remote.php/dav/files/{sabre.user}"
    dest = f"{files}/t.bin"

    def ask(method, path, body=b"", **headers):
        conn = http.client.HTTPConnection("127.0.0.1", sabre.port, timeout=30)
        try:
            conn.request(method, f"/remote.php/dav/uploads/{sabre.user}/{path}", body=body,
                         headers={"Authorization": auth, **headers})
            resp = conn.getresponse()
            return resp.status, resp.read().decode(errors="replace")
        finally:
            conn.close()

    def fresh(name, dest=dest):
        assert ask("MKCOL", name, Destination=dest)[0] == 201
        return {"Destination": dest, "OC-Total-Length": "10"}

    ok = fresh("u1")
    small = fresh("u2")
    cases = [
        (("MKCOL", "u0"), {}, 400),                                   # no Destination
        (("MKCOL", "u0"), {"Destination": f"{files}/../other/x"}, 403),
        (("MKCOL", "u0"), {"Destination": f"{sabre.base()}/remote.php/dav/files/x/t"}, 403),
        (("PUT", "u1/0", b"x"), ok, 400),
        (("PUT", "u1/10001", b"x"), ok, 400),
        (("PUT", "u1/a", b"x"), ok, 400),
        (("PUT", "u1/1", b"x"), {"OC-Total-Length": "10"}, 400),      # no Destination
        (("PUT", "u1/1", b"x"), {**ok, "Destination": f"{files}/other.bin"}, 400),
        (("PUT", "u1/1", b"x"), {"Destination": dest}, 400),          # no OC-Total-Length
        (("PUT", "u1/1", b"12345"), ok, 201),
        (("GET", "u1/1"), {}, 403),
        (("MOVE", "u1/.file"), {**ok, "OC-Total-Length": "6"}, 400),  # the sum is 5
        (("PUT", "u2/1", b"12345"), small, 201),
        (("PUT", "u2/2", b"12345"), small, 201),
        (("MOVE", "u2/.file"), small, 400),                           # chunk 1 below 5 MiB
        (("MOVE", "u1/.file"), {**ok, "OC-Total-Length": "5"}, 201),
    ]
    for (method, path, *body), headers, want in cases:
        status, answer = ask(method, path, *(body or [b""]), **headers)
        assert status == want, (method, path, headers, answer)
    assert (sabre.dav / "t.bin").read_bytes() == b"12345"


# --- download: checked by content, continued after a cut ----------------------

def start_download(url, dest, user, password, workdir):
    return subprocess.Popen([BIN, "nextcloud", "download", "--url", url, "--dest", str(dest),
                             "--login", user, "--password", password], cwd=workdir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def kill_at(proc, dest, at_least):
    """Kills the download once its temporary file holds at_least bytes; gives
    the temporary file's name and its size after the kill."""
    deadline = time.monotonic() + 60
    while True:
        parts = [p for p in dest.iterdir() if p.name.endswith(".part")]
        if parts and parts[0].stat().st_size >= at_least:
            break
        assert time.monotonic() < deadline and proc.poll() is None, "the download ended early"
        time.sleep(0.01)
    proc.kill()
    proc.wait()
    return parts[0].name, parts[0].stat().st_size


@pytest.mark.parametrize("share", [0.1, 0.5, 0.9])
def test_download_killed_continues_with_the_rest(download, apache, workdir, share):
    """A killed download leaves its temporary file and its record; the next
    run asks the server only for the bytes that are missing (Range from the
    kept length, If-Range with the ETag) and saves the whole file."""
    from support.shaping_proxy import ShapingProxy
    data = os.urandom(6 * MiB + 7)
    name = f"dl/cut-{int(share * 100)}.bak"
    apache.put(name, data, age=60)
    dest = workdir / "dest"
    dest.mkdir()
    (dest / "cut.bak").write_bytes(b"yesterday")
    path = f"/remote.php/dav/files/{apache.user}/{name}"
    with ShapingProxy(apache.port, delay_ms=0, rate=3_000_000, max_seconds=60) as link:
        url = f"http://127.0.0.1:{link.port}{path}"
        proc = start_download(url, dest, apache.user, apache.password, workdir)
        part, kept = kill_at(proc, dest, int(len(data) * share))
        assert 0 < kept < len(data)
        record = part[:-len(".part")] + ".resume"
        assert sorted(p.name for p in dest.iterdir()) == sorted(["cut.bak", part, record])
        assert (dest / "cut.bak").read_bytes() == b"yesterday"

        r = download(url, dest=dest)
    assert r.status == 0, r.error_log
    assert (dest / pathlib.PurePosixPath(name).name).read_bytes() == data
    assert sorted(p.name for p in dest.iterdir()) == sorted(["cut.bak",
                                                             pathlib.PurePosixPath(name).name])
    assert (f"Продолжаем прерванное скачивание: {kept} байт из {len(data)} уже скачаны, "
            "запрашиваем остальные") in lines(r)
    assert size_checked(len(data)) in lines(r)
    # The killed run's GET (Apache sent all of it into the link) and the
    # continued run's, which carried only the rest.
    apache.settle()
    gets = [ln for ln in apache.range_lines() if ln.startswith(f"GET {path} ")]
    assert sorted(gets) == [f"GET {path} 200 range=- body={len(data)}",
                            f"GET {path} 206 range=bytes={kept}- body={len(data) - kept}"], gets


def test_download_of_a_changed_file_starts_over(download, apache, workdir):
    """The file changed on the server after the cut: the kept bytes are of
    another version and the download starts over from the first byte."""
    from support.shaping_proxy import ShapingProxy
    name = "dl/changed.bak"
    apache.put(name, os.urandom(4 * MiB), age=60)
    dest = workdir / "dest"
    dest.mkdir()
    path = f"/remote.php/dav/files/{apache.user}/{name}"
    with ShapingProxy(apache.port, delay_ms=0, rate=3_000_000, max_seconds=60) as link:
        url = f"http://127.0.0.1:{link.port}{path}"
        proc = start_download(url, dest, apache.user, apache.password, workdir)
        kill_at(proc, dest, MiB)
        newer = os.urandom(4 * MiB)
        apache.put(name, newer, age=30)
        r = download(url, dest=dest)
    assert r.status == 0, r.error_log
    assert (dest / "changed.bak").read_bytes() == newer
    assert sorted(p.name for p in dest.iterdir()) == ["changed.bak"]
    assert any(t.startswith("Файл на сервере изменился после прерванного скачивания: скачанные "
                            "ранее ") for t in lines(r)), lines(r)
    # The bytes of the older version were not asked to be continued.
    apache.settle()
    gets = [ln for ln in apache.range_lines() if ln.startswith(f"GET {path} ")]
    assert gets == [f"GET {path} 200 range=- body={len(newer)}"] * 2, gets


def test_download_from_a_server_that_ignores_range(velmor, transfer_server, workdir):
    """A GET cut mid-way is continued in the same run; a server that answers
    the request for the rest with the whole file (200) is read from the
    start, with a line."""
    from support.transfer_server import RANGED, SIZE
    dest = workdir / "dest"
    dest.mkdir()
    url = transfer_server.url("/norange/f.bak")
    r = velmor("nextcloud", "download", "--url", url, "--dest", str(dest), "--login", "u",
               "--password", "p")
    assert r.status == 0, r.error_log
    assert (dest / "f.bak").read_bytes() == RANGED
    assert sorted(p.name for p in dest.iterdir()) == ["f.bak"]
    assert transfer_server.ranges == [None, f"bytes={SIZE // 2}-"]
    assert (f"Сервер не поддерживает докачку: на запрос продолжения с байта {SIZE // 2} он "
            "прислал файл целиком; скачиваем файл заново с начала") in lines(r)


def test_download_refused_with_no_room_is_not_asked_again(velmor, transfer_server, workdir):
    dest = workdir / "dest"
    dest.mkdir()
    url = transfer_server.url("/noroom/f.bak")
    r = velmor("nextcloud", "download", "--url", url, "--dest", str(dest), "--login", "u",
               "--password", "p")
    assert r.status == 1
    assert error_text(r) == f"Не удалось загрузить файл по адресу {url} Ошибка: код ответа 507\n"
    assert [m for m, p, _ in transfer_server.seen if p == "/noroom/f.bak"] == ["HEAD", "GET"]
    assert list(dest.iterdir()) == []


@pytest.mark.parametrize("kind", ["SHA1", "MD5", "ADLER32", "SHA256"])
def test_download_checked_by_the_servers_checksum(velmor, sabre, workdir, kind):
    """The digest of the type the server keeps is computed on the way and
    compared; a type velmor does not compute is named, and only the size is
    checked."""
    import zlib
    data = os.urandom(3 * MiB + 11)
    digest = {"SHA1": hashlib.sha1(data).hexdigest(), "MD5": hashlib.md5(data).hexdigest(),
              "ADLER32": f"{zlib.adler32(data):08x}",
              "SHA256": hashlib.sha256(data).hexdigest()}[kind]
    url = sabre.put(f"sums-{kind}.bak", data, f"{kind}:{digest}")
    dest = workdir / "dest"
    dest.mkdir()
    r = velmor("nextcloud", "download", "--url", url, "--dest", str(dest), "--login",
               sabre.user, "--password", sabre.password)
    assert r.status == 0, r.error_log
    assert (dest / f"sums-{kind}.bak").read_bytes() == data
    want = (f"Скачанный файл проверен: размер {len(data)} байт и контрольная сумма {kind} "
            f"{digest} совпадают с файлом на сервере") if kind != "SHA256" else (
            f"Скачанный файл проверен по размеру: {len(data)} байт, как на сервере; контрольную "
            "сумму сервера (SHA256) проверить нечем: такой тип не поддерживается")
    assert want in lines(r), lines(r)


@pytest.mark.parametrize("kind", ["SHA1", "MD5"])
def test_download_with_a_flipped_byte_fails_and_keeps_the_old_file(velmor, sabre, workdir, kind):
    data = bytearray(os.urandom(2 * MiB))
    digest = hashlib.new(kind.lower(), data).hexdigest()
    url = sabre.put(f"flipped-{kind}.bak", bytes(data), f"{kind}:{digest}")
    data[MiB + 3] ^= 0x01
    (sabre.dav / f"flipped-{kind}.bak").write_bytes(data)
    dest = workdir / "dest"
    dest.mkdir()
    target = dest / f"flipped-{kind}.bak"
    target.write_bytes(b"yesterday")
    r = velmor("nextcloud", "download", "--url", url, "--dest", str(dest), "--login",
               sabre.user, "--password", sabre.password)
    assert r.status == 1
    assert error_text(r) == (
        f"Не удалось загрузить файл по адресу {url} Ошибка: скачанный файл {target} не совпадает "
        f"с файлом на сервере: контрольная сумма {kind} на сервере {digest}, у скачанного "
        f"{hashlib.new(kind.lower(), data).hexdigest()}; скачанное удалено, прежний файл не "
        "тронут\n"), r.error_log
    assert sorted(p.name for p in dest.iterdir()) == [target.name]
    assert target.read_bytes() == b"yesterday"
    assert not any("проверен" in t for t in lines(r))


def test_download_killed_and_continued_is_checked_from_the_first_byte(velmor, sabre, workdir):
    """The bytes kept from the killed run are hashed from the disk before the
    rest arrives: the whole file's SHA1 is compared."""
    from support.shaping_proxy import ShapingProxy
    data = os.urandom(4 * MiB + 5)
    sha1 = hashlib.sha1(data).hexdigest()
    url = sabre.put("continued.bak", data, "SHA1:" + sha1)
    dest = workdir / "dest"
    dest.mkdir()
    with ShapingProxy(sabre.port, delay_ms=0, rate=3_000_000, max_seconds=60) as link:
        url = url.replace(f":{sabre.port}/", f":{link.port}/")
        proc = start_download(url, dest, sabre.user, sabre.password, workdir)
        _, kept = kill_at(proc, dest, 2 * MiB)
        r = velmor("nextcloud", "download", "--url", url, "--dest", str(dest), "--login",
                   sabre.user, "--password", sabre.password)
    assert r.status == 0, r.error_log
    assert (dest / "continued.bak").read_bytes() == data
    assert (f"Продолжаем прерванное скачивание: {kept} байт из {len(data)} уже скачаны, "
            "запрашиваем остальные") in lines(r)
    assert (f"Скачанный файл проверен: размер {len(data)} байт и контрольная сумма SHA1 {sha1} "
            "совпадают с файлом на сервере") in lines(r)
    assert sorted(p.name for p in dest.iterdir()) == ["continued.bak"]


# --- download: nothing to compare, a page in place of the file ----------------

def test_download_of_content_nothing_can_check(velmor, transfer_server, workdir):
    """A server that tells neither the length nor a checksum: the bytes are
    not saved under the file's name, they stay for a run that allows them,
    and that run (here through the configuration file) takes them without
    asking the server for the file again."""
    from support.transfer_server import BODY
    dest = workdir / "dest"
    dest.mkdir()
    (dest / "f.bak").write_bytes(b"yesterday")
    url = transfer_server.url("/unsized/f.bak")
    r = velmor("nextcloud", "download", "--url", url, "--dest", str(dest), "--login", "u",
               "--password", "p")
    assert r.status == 1, r.error_log
    part = [p for p in dest.iterdir() if p.name.endswith(".part")]
    assert len(part) == 1 and part[0].read_bytes() == BODY
    assert error_text(r) == (
        f"Файл по адресу {url} не сохранён: сервер не сообщил ни его размера, ни контрольной "
        f"суммы, и скачанное не с чем сверить; прежний файл {dest}/f.bak не тронут. Скачанные "
        f"1024 байт остаются во временном файле {part[0]}: запуск с флагом --allow-unverified "
        "(в файле настроек nextcloud.download.allowUnverified: true) сохранит их без сверки, не "
        "скачивая файл заново\n"), r.error_log
    assert sorted(p.name for p in dest.iterdir()) == sorted(
        ["f.bak", part[0].name, part[0].name[:-len(".part")] + ".resume"])
    assert (dest / "f.bak").read_bytes() == b"yesterday"
    assert not any("успешно загружен" in t for t in lines(r))
    assert [m for m, _, _ in transfer_server.seen] == ["HEAD", "GET"]

    config = workdir / "allow.yaml"
    config.write_text("nextcloud:\n  login: u\n  password: p\n  download:\n"
                      f"    url: {url}\n    dest: {dest}\n    allowUnverified: true\n", "utf-8")
    r = velmor("nextcloud", "download", "-c", str(config))
    assert r.status == 0, r.error_log
    assert (dest / "f.bak").read_bytes() == BODY
    assert sorted(p.name for p in dest.iterdir()) == ["f.bak"]
    assert [m for m, _, _ in transfer_server.seen] == ["HEAD", "GET", "HEAD"]
    assert lines(r)[-3:] == [
        "Файл уже скачан прошлым запуском (1024 байт), но не сверен с сервером: берём скачанное, "
        "не скачивая файл заново",
        "Скачанный файл НЕ сверен с сервером: сервер не сообщил ни размера, ни контрольной суммы "
        "файла; 1024 байт сохранены без сверки по флагу --allow-unverified",
        f"Файл {url} размером 1024 успешно загружен по пути {dest}/f.bak"]


def test_download_refuses_a_login_page(velmor, transfer_server, workdir):
    """A login front answers a file with its page once the login expired:
    refused at the HEAD, the older copy kept."""
    dest = workdir / "dest"
    dest.mkdir()
    (dest / "db.bak").write_bytes(b"yesterday")
    url = transfer_server.url("/login/db.bak")
    r = velmor("nextcloud", "download", "--url", url, "--dest", str(dest), "--login", "u",
               "--password", "p")
    assert r.status == 1
    assert error_text(r) == (
        f"Не удалось загрузить файл по адресу {url} Ошибка: сервер прислал HTML-страницу "
        '(Content-Type "text/html; charset=UTF-8") вместо файла "db.bak": так отвечает страница '
        "входа, когда вход истёк, или страница ошибки; проверьте адрес, логин и пароль. Прежний "
        "файл не тронут\n"), r.error_log
    assert sorted(p.name for p in dest.iterdir()) == ["db.bak"]
    assert (dest / "db.bak").read_bytes() == b"yesterday"
    assert [m for m, _, _ in transfer_server.seen] == ["HEAD"]


def test_download_of_an_html_file_from_sabre(velmor, sabre, workdir):
    """A page that was asked for is a file like any other."""
    data = b"<html><body>" + os.urandom(4096).hex().encode() + b"</body></html>"
    url = sabre.put("report.html", data, "SHA1:" + hashlib.sha1(data).hexdigest())
    import base64
    import urllib.request
    auth = base64.b64encode(f"{sabre.user}:{sabre.password}".encode()).decode()
    head = urllib.request.Request(url, method="HEAD", headers={"Authorization": "Basic " + auth})
    with urllib.request.urlopen(head, timeout=30) as answer:
        assert answer.headers["Content-Type"].startswith("text/html")
    dest = workdir / "dest"
    dest.mkdir()
    r = velmor("nextcloud", "download", "--url", url, "--dest", str(dest), "--login",
               sabre.user, "--password", sabre.password)
    assert r.status == 0, r.error_log
    assert (dest / "report.html").read_bytes() == data

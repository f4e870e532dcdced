"""nextcloud upload and nextcloud download of the Windows build (curl over
Schannel): Apache httpd with WebDAV over https://localhost, the test CA trusted
through SSL_CERT_FILE given as a Windows path, local files and remote folders
with Cyrillic names, destinations beyond 260 characters."""
import os
import shutil

import pytest

from support.nextcloud import error_text, lookalike_names, transfer_lines, upload_folder


@pytest.fixture
def transfer(velmor, cas, apache):
    """transfer("download", URL, DEST, LOGIN, PASS) runs nextcloud download;
    transfer("upload", PATH, DIRNAME, LOGIN, PASS) runs nextcloud upload of
    one named file into DIRNAME on the Apache server over https; ca picks the
    CA file given as SSL_CERT_FILE."""
    def run(what, a, b, login, password, *extra, ca="trusted", cwd=None):
        if what == "download":
            args = ["nextcloud", "download", "--url", a, "--dest", b]
        else:
            args = ["nextcloud", "upload", "--file", a, "--dirname", b, "--nextcloud-url",
                    apache.base(tls=True)]
        return velmor(*args, "--login", login, "--password", password, *extra,
                      env={"SSL_CERT_FILE": cas[ca]}, cwd=cwd)
    return run


def unique(name):
    return f"{os.urandom(4).hex()}-{name}"


def remote(name, dirname):
    """The file's place under the user's folder."""
    return f"{upload_folder(dirname)}/{name}"


def test_upload_into_a_cyrillic_folder(wine, apache, transfer):
    data = os.urandom(3 * 1024 * 1024 + 7)
    src = wine.c_folder("Резервные копии") / "база 2024.bak"
    src.write_bytes(data)
    dirname = unique("Архив баз")
    path = wine.windows_path(src)
    r = transfer("upload", path, dirname, apache.user, apache.password)
    assert r.status == 0, r
    place = remote("база 2024_latest.bak", dirname)
    assert apache.path(place).read_bytes() == data
    # Apache writes the request's path with its non-ASCII bytes escaped.
    tag = dirname.split("-")[0]
    assert any(ln.startswith(f"PUT /remote.php/dav/files/{apache.user}/PLAV/") and tag in ln
               and ln.endswith(f" 201 cl={len(data)} te=-") for ln in apache.log_lines())
    url = f"{apache.base(tls=True)}/remote.php/dav/files/{apache.user}/{place}"
    assert transfer_lines(r) == [f"Используем файл: {path}", f"Загрузка по URL: {url}"]
    # Standard error is no console here: each progress line ends in a line feed.
    lines = r.err[:-1].splitlines()
    assert "\r" not in r.err and r.err.endswith("\n\n")
    assert lines[0] == "Загрузка 0 B/3.0 MiB" and lines[-1] == "Загрузка 3.0 MiB/3.0 MiB"
    assert apache.password not in r.everything()

    # Back again, into a folder whose path is longer than 260 characters.
    deep = wine.c_folder("Восстановление")
    for i in range(9):
        deep = deep / (f"уровень-{i}-" + "д" * 20)
    deep.mkdir(parents=True)
    folder = wine.windows_path(deep)
    assert len(folder) > 260
    r = transfer("download", url, folder, apache.user, apache.password)
    assert r.status == 0, r
    assert (deep / "база 2024_latest.bak").read_bytes() == data
    assert sorted(p.name for p in deep.iterdir()) == ["база 2024_latest.bak"]


def test_names_with_url_characters_land_under_their_own_name(wine, apache, transfer):
    src = wine.c_folder("знаки") / "db#1 %41.bak"
    src.write_bytes(b"hash and friends")
    dirname = unique("50%zz")
    r = transfer("upload", wine.windows_path(src), dirname, apache.user, apache.password)
    assert r.status == 0, r
    assert apache.path(remote("db#1 %41_latest.bak", dirname)).read_bytes() == \
        b"hash and friends"


def test_pieces_that_leave_the_folder_are_refused(wine, apache, transfer):
    src = wine.c_folder("точки") / "x.bak"
    src.write_bytes(b"x")
    before = len(apache.log_lines())
    r = transfer("upload", wine.windows_path(src), "../../../../../../../other", apache.user,
                 apache.password)
    assert r.status == 1, r
    assert error_text(r).startswith("--dirname "), r.error_log
    assert apache.log_lines()[before:] == []


@pytest.mark.parametrize("drive", ["C", "D"])
def test_download_replaces_the_local_file(wine, apache, transfer, drive):
    data = os.urandom(1024 * 1024 + 3)
    name = unique("base.bak")
    apache.put(f"dl/{name}", data)
    dest = (wine.c_folder if drive == "C" else wine.d_folder)("Восстановление баз")
    (dest / name).write_bytes(b"older and longer " * 100000)
    url = apache.url(f"dl/{name}", tls=True)
    # Written with forward slashes, as in D:/backups; the target uses backslashes.
    folder = wine.windows_path(dest).replace("\\", "/")
    r = transfer("download", url, folder, apache.user, apache.password)
    assert r.status == 0, r
    assert (dest / name).read_bytes() == data
    assert sorted(p.name for p in dest.iterdir()) == [name]
    target = wine.windows_path(dest / name)
    assert transfer_lines(r) == [
        f"Файл {url} размером {len(data)} успешно загружен по пути {target}"]
    assert apache.password not in r.everything()


@pytest.mark.parametrize("kind", ["missing", "wrong password"])
def test_download_refused(wine, apache, transfer, kind):
    name = unique("refused.bak")
    if kind == "wrong password":
        apache.put(f"dl/{name}", b"secret data")
    dest = wine.c_folder("Восстановление")
    password = "Wrong-Пароль-1" if kind == "wrong password" else apache.password
    url = apache.url(f"dl/{name}", tls=True)
    r = transfer("download", url, wine.windows_path(dest), apache.user, password)
    assert r.status == 1
    assert error_text(r) == (
        f'Сервер не принял логин "{apache.user}" или пароль: Авторизация для получения размера '
        "файла не удалась. Код возврата: 401 \n\n" if kind == "wrong password" else
        f"Файл не найден на сервере: {url} (код ответа 404)\n")
    assert list(dest.iterdir()) == []
    assert password not in r.everything()


def test_upload_with_a_wrong_password(wine, apache, transfer):
    src = wine.c_folder("Резервные копии") / "копия.bak"
    src.write_bytes(b"z" * 5000)
    name = unique("папка")
    r = transfer("upload", wine.windows_path(src), name, apache.user, "Wrong-Пароль-2")
    assert r.status == 1
    text = error_text(r)
    assert text.startswith("Ошибка создания папки PLAV\nОтвет сервера:\n"), text
    assert "401 Unauthorized" in text, text
    assert "Wrong-Пароль-2" not in r.everything()
    assert not any(name in line for line in apache.log_lines())


# Only a CA file that does not hold the server's CA: without any, Schannel
# under Wine does not check the chain at all (Windows checks it against the
# certificate store).
def test_a_server_outside_the_trust_gets_nothing(wine, apache, transfer):
    name = unique("untrusted.bak")
    apache.put(f"dl/{name}", b"data")
    dest = wine.c_folder("Восстановление")
    url = apache.url(f"dl/{name}", tls=True)
    r = transfer("download", url, wine.windows_path(dest), apache.user, apache.password, ca="other")
    assert r.status == 1
    assert error_text(r).startswith(f"Не удалось получить размер файла: HEAD {url}: "), r
    # the certificate named as the cause, and where Windows trusts from
    assert f"HEAD {url}: сертификат сервера не принят (" in error_text(r), r
    assert ("); доверенные сертификаты берутся из хранилища сертификатов Windows (Schannel): "
            "корневой сертификат сервера должен быть в «Доверенных корневых центрах "
            "сертификации» локального компьютера, а также из файла ") in error_text(r), r
    assert list(dest.iterdir()) == []

    src = wine.c_folder("Резервные копии") / "копия.bak"
    src.write_bytes(b"z" * 5000)
    r = transfer("upload", wine.windows_path(src), name, apache.user, apache.password, ca="other")
    assert r.status == 1
    assert error_text(r).startswith(f"MKCOL {apache.base(tls=True)}/remote.php/"), r
    assert not any(name in line for line in apache.log_lines())
    assert apache.password not in r.everything()


def test_ca_file_in_a_folder_with_cyrillic_letters(wine, apache, test_ca, velmor):
    folder = wine.c_folder("Сертификаты")
    shutil.copy(test_ca.ca_cert, folder / "ca.pem")
    name = unique("ca.bak")
    apache.put(f"dl/{name}", b"data")
    dest = wine.c_folder("Восстановление")
    r = velmor("nextcloud", "download", "--url", apache.url(f"dl/{name}", tls=True), "--dest",
               wine.windows_path(dest), "--login", apache.user, "--password", apache.password,
               env={"SSL_CERT_FILE": wine.windows_path(folder / "ca.pem")})
    assert r.status == 0, r
    assert (dest / name).read_bytes() == b"data"


def test_download_without_destination_is_refused(wine, apache, transfer):
    """Without a folder the file would land in the root of the drive."""
    name = unique("root.bak")
    apache.put(f"dl/{name}", b"at the root")
    cwd = wine.c_folder("Рабочая")
    r = transfer("download", apache.url(f"dl/{name}", tls=True), "", apache.user,
                 apache.password, cwd=cwd)
    assert r.status == 1, r
    assert error_text(r) == ("Для получения данных из nextcloud должна быть указана папка для "
                             "сохранения: параметр --dest (ключ nextcloud.download.dest)\n")
    assert not (wine.drive_c / name).exists()


# The name comes from the URL's last segment, decoded: on Windows a "\" in it
# would lead out of the destination folder, a trailing dot or blank would be
# dropped (the file saved over another), and a device name (with or without
# an extension) would open the device. All are refused before any request.
@pytest.mark.parametrize("segment", ["..%5C..%5Cevil.bin", "..%5Cevil.bin", "%2E%2E",
                                     "c%3Aevil.bin", "erp.bak.", "erp.bak%20", "nul.bak",
                                     "COM1.bak", "aux"])
def test_names_that_would_leave_the_folder_are_refused(wine, velmor, transfer_server, segment):
    top = wine.c_folder(unique("top"))
    dest = top / "a" / "b"
    dest.mkdir(parents=True)
    r = velmor("nextcloud", "download", "--url", transfer_server.url("/plain/" + segment),
               "--dest", wine.windows_path(dest), "--login", "u", "--password", "p")
    assert r.status == 1
    text = error_text(r)
    assert text.startswith("Не удалось создать файл для сохранения данных ") and \
        "недопустимое имя файла" in text and "--as" in text, text
    assert sorted(str(p.relative_to(top)) for p in top.rglob("*")) == ["a", "a/b"]
    assert transfer_server.seen == []


@pytest.mark.parametrize("segment", ["nul.bak", "erp.bak.", "c%3Aevil.bin"])
def test_download_as_saves_under_the_name_given(wine, velmor, transfer_server, segment):
    from support.transfer_server import BODY
    dest = wine.c_folder(unique("as"))
    r = velmor("nextcloud", "download", "--url", transfer_server.url("/plain/" + segment),
               "--dest", wine.windows_path(dest), "--as", "Восстановлено.bak", "--login", "u",
               "--password", "p")
    assert r.status == 0, r
    assert sorted(p.name for p in dest.iterdir()) == ["Восстановлено.bak"]
    assert (dest / "Восстановлено.bak").read_bytes() == BODY


def test_ctrl_c_during_a_download_removes_the_temporary_file(wine, transfer_server):
    """Wine turns SIGINT into the console's Ctrl+C event."""
    import signal
    import subprocess
    import time
    from conftest import VELMOR
    dest = wine.c_folder("Восстановление")
    (dest / "f.bak").write_bytes(b"older copy")
    url = transfer_server.url("/stall/f.bak")
    proc = subprocess.Popen(["wine", str(VELMOR), "nextcloud", "download", "--url", url, "--dest",
                             wine.windows_path(dest), "--login", "u", "--password", "p"],
                            cwd=dest.parent, env=wine.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not any(p.name.endswith(".part") and p.stat().st_size > 0 for p in dest.iterdir()):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.1)
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1
    log = (dest.parent / "logs" / "error.log").read_text("utf-8")
    assert "передача прервана: программу попросили завершиться" in log, log
    assert sorted(p.name for p in dest.iterdir()) == ["f.bak"]
    assert (dest / "f.bak").read_bytes() == b"older copy"


def test_ctrl_c_during_a_single_request_upload_fails_with_a_logged_line(wine, transfer_server):
    """Ctrl+C during the one PUT of an upload: exit 1 and the reason in
    error.log, as every other transfer ends."""
    import signal
    import subprocess
    import time
    from conftest import VELMOR
    src = wine.c_folder("Копии") / "big.bak"
    with open(src, "wb") as f:
        f.truncate((10 << 20) - 1)   # below the chunked upload's threshold: one PUT
    proc = subprocess.Popen(["wine", str(VELMOR), "nextcloud", "upload", "--nextcloud-url",
                             transfer_server.url("/slow"), "--login", "u", "--password", "p",
                             "--file", wine.windows_path(src)],
                            cwd=src.parent, env=wine.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not any(m == "PUT" for m, _, _ in transfer_server.seen):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.1)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1
    log = (src.parent / "logs" / "error.log").read_text("utf-8")
    assert "прервана по сигналу остановки: PUT " in log, log
    assert "передача прервана: программу попросили завершиться" in log, log


@pytest.mark.parametrize("holder", ["ends", "killed"])
def test_upload_waits_for_another_run_of_the_same_file(wine, apache, transfer, workdir, holder):
    """Another Windows process holds the remote file's lock (LockFileEx):
    the upload waits until it ends, or goes at once when it was killed."""
    from conftest import PROBE
    from support.lock_holder import LockHolder, wait_line, went_on_line
    from support.nextcloud import lines
    src = wine.c_folder("Блокировка") / "lock.bak"
    src.write_bytes(b"locked backup")
    dirname = unique("lock")
    url = (f"{apache.base(tls=True)}/remote.php/dav/files/{apache.user}/"
           f"{remote('lock_latest.bak', dirname)}")
    held = LockHolder(["wine", str(PROBE)], url, 8000 if holder == "ends" else 600000,
                      env=wine.env(), cwd=workdir)
    try:
        if holder == "killed":
            held.kill()
        r = transfer("upload", wine.windows_path(src), dirname, apache.user, apache.password)
        assert r.status == 0, r
        got = lines(r)
        at = got.index("Загрузка файла по URL: " + url)
        if holder == "ends":
            assert held.proc.wait(timeout=30) == 0
            assert got[at + 1:at + 3] == [wait_line(url), went_on_line(url)], got
        else:
            assert got[at + 1].startswith("Родительский URL: "), got
        assert apache.path(remote("lock_latest.bak", dirname)).read_bytes() == b"locked backup"
    finally:
        held.stop()


def test_download_removes_only_what_a_dead_download_left(wine, velmor, transfer_server):
    """A download killed outright leaves its temporary file; the next one into
    the folder removes it, and leaves alone the file of a download that still
    runs and every file of the user's that merely looks like one."""
    import re
    import subprocess
    import time
    from conftest import VELMOR

    def stalled(dest):
        proc = subprocess.Popen(["wine", str(VELMOR), "nextcloud", "download", "--url",
                                 transfer_server.url("/stall/f.bak"), "--dest",
                                 wine.windows_path(dest), "--login", "u", "--password", "p"],
                                cwd=dest.parent, env=wine.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            parts = [p.name for p in dest.iterdir()
                     if p.name.endswith(".part") and p.stat().st_size > 0]
            if parts:
                break
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.1)
        # ".velmor-<host>-<Windows process id>-<16 hex digits>.part"
        m = re.fullmatch(r"\.velmor-(.+)-([0-9]+)-[0-9a-f]{16}\.part", parts[0])
        assert m, parts
        return proc, parts[0], m.group(1), int(m.group(2))

    dest = wine.c_folder(unique("Восстановление"))
    other = wine.c_folder(unique("Другая загрузка"))
    killed, dead_name, hostname, dead = stalled(dest)
    killed.kill()
    killed.wait()
    running, _, _, live = stalled(other)
    try:
        names = lookalike_names(hostname, dead, live)
        for n, _ in names:
            (dest / n).write_bytes(b"not to be lost")
        r = velmor("nextcloud", "download", "--url", transfer_server.url("/plain/f.bak"),
                   "--dest", wine.windows_path(dest), "--login", "u", "--password", "p")
        assert r.status == 0, r
    finally:
        running.kill()
        running.wait()
    assert sorted(p.name for p in dest.iterdir()) == \
        sorted(["f.bak"] + [n for n, gone in names if not gone]), dead_name


def test_download_of_content_nothing_can_check(wine, velmor, transfer_server):
    """Neither a length nor a checksum from the server: refused, the bytes
    kept beside the older copy; a run with --allow-unverified saves them
    without asking for the file again."""
    from support.transfer_server import BODY
    dest = wine.c_folder(unique("Восстановление"))
    (dest / "f.bak").write_bytes(b"yesterday")
    url = transfer_server.url("/unsized/f.bak")
    args = ["nextcloud", "download", "--url", url, "--dest", wine.windows_path(dest), "--login",
            "u", "--password", "p"]
    r = velmor(*args)
    assert r.status == 1, r
    part, = [p for p in dest.iterdir() if p.name.endswith(".part")]
    assert part.read_bytes() == BODY
    assert error_text(r) == (
        f"Файл по адресу {url} не сохранён: сервер не сообщил ни его размера, ни контрольной "
        f"суммы, и скачанное не с чем сверить; прежний файл {wine.windows_path(dest / 'f.bak')} "
        f"не тронут. Скачанные 1024 байт остаются во временном файле {wine.windows_path(part)}: "
        "запуск с флагом --allow-unverified (в файле настроек nextcloud.download.allowUnverified: "
        "true) сохранит их без сверки, не скачивая файл заново\n"), r
    assert (dest / "f.bak").read_bytes() == b"yesterday"

    r = velmor(*args, "--allow-unverified")
    assert r.status == 0, r
    assert (dest / "f.bak").read_bytes() == BODY
    assert sorted(p.name for p in dest.iterdir()) == ["f.bak"]
    assert [m for m, _, _ in transfer_server.seen] == ["HEAD", "GET", "HEAD"]
    assert transfer_lines(r) == [
        f"Файл {url} размером 1024 успешно загружен по пути {wine.windows_path(dest / 'f.bak')}"]


def test_chunked_upload(wine, sabre, velmor):
    """A file above one chunk goes in chunks, several at once, read through
    Windows file handles of their own."""
    data = os.urandom(2 * 10 * 1024 * 1024 + 4321)
    src = wine.c_folder("Большие копии") / "база.bak"
    src.write_bytes(data)
    path = wine.windows_path(src)
    r = velmor("nextcloud", "upload", "--file", path, "--nextcloud-url", sabre.base(),
               "--login", sabre.user, "--password", sabre.password)
    assert r.status == 0, r
    assert (sabre.dav / upload_folder() / "база_latest.bak").read_bytes() == data
    puts = sorted(e[2:4] for e in sabre.chunk_log() if e[0] == "PUT")
    assert puts == [(1, 10 * 1024 * 1024), (2, 10 * 1024 * 1024), (3, 4321)]
    assert sabre.upload_folders() == {}
    assert sabre.password not in r.everything() + sabre.access_log()


def test_download_killed_is_continued(wine, apache, cas, velmor):
    """A download killed outright keeps its temporary file and its record;
    the next run into the folder asks only for the rest and checks the
    whole file."""
    import subprocess
    import time
    from conftest import VELMOR
    from support.shaping_proxy import ShapingProxy
    data = os.urandom(6 * 1024 * 1024 + 3)
    name = unique("cut.bak")
    apache.put(f"dl/{name}", data, age=60)
    dest = wine.c_folder(unique("Восстановление"))
    with ShapingProxy(apache.tls_port, delay_ms=0, rate=3_000_000, max_seconds=120) as link:
        url = f"https://localhost:{link.port}/remote.php/dav/files/{apache.user}/dl/{name}"
        args = ["nextcloud", "download", "--url", url, "--dest", wine.windows_path(dest),
                "--login", apache.user, "--password", apache.password]
        proc = subprocess.Popen(["wine", str(VELMOR), *args], cwd=dest.parent,
                                env=dict(wine.env(), SSL_CERT_FILE=cas["trusted"]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not any(p.name.endswith(".part") and p.stat().st_size >= 2 * 1024 * 1024
                      for p in dest.iterdir()):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.05)
        proc.kill()
        proc.wait()
        kept = sum(p.stat().st_size for p in dest.iterdir() if p.name.endswith(".part"))
        assert sorted(p.suffix for p in dest.iterdir()) == [".part", ".resume"]
        r = velmor(*args, env={"SSL_CERT_FILE": cas["trusted"]})
    assert r.status == 0, r
    assert (dest / name).read_bytes() == data
    assert sorted(p.name for p in dest.iterdir()) == [name]
    text = r.output_log
    assert (f"Продолжаем прерванное скачивание: {kept} байт из {len(data)} уже скачаны, "
            "запрашиваем остальные") in text, text
    assert f"Скачанный файл проверен по размеру: {len(data)} байт" in text, text


def test_download_with_a_wrong_checksum_keeps_the_old_file(wine, sabre, velmor):
    import hashlib
    data = bytearray(os.urandom(1024 * 1024))
    name = unique("flipped.bak")
    sha1 = hashlib.sha1(data).hexdigest()
    url = sabre.put(name, bytes(data), "SHA1:" + sha1)
    data[4242] ^= 0x20
    (sabre.dav / name).write_bytes(data)
    dest = wine.c_folder(unique("Восстановление"))
    (dest / name).write_bytes(b"yesterday")
    r = velmor("nextcloud", "download", "--url", url, "--dest", wine.windows_path(dest),
               "--login", sabre.user, "--password", sabre.password)
    assert r.status == 1, r
    target = wine.windows_path(dest / name)
    assert error_text(r) == (
        f"Не удалось загрузить файл по адресу {url} Ошибка: скачанный файл {target} не совпадает "
        f"с файлом на сервере: контрольная сумма SHA1 на сервере {sha1}, у скачанного "
        f"{hashlib.sha1(data).hexdigest()}; скачанное удалено, прежний файл не тронут\n"), r
    assert sorted(p.name for p in dest.iterdir()) == [name]
    assert (dest / name).read_bytes() == b"yesterday"

"""HTTP file transfers of the Windows build (curl over Schannel) through
velmor_transfer_probe.exe: Apache httpd with WebDAV over https://localhost,
the test CA trusted through SSL_CERT_FILE given as a Windows path, local
files on Windows paths with Cyrillic names."""
import os
import re
import shutil

import pytest

PREFIX = "[Nextcloud]"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


@pytest.fixture(scope="session")
def apache(test_ca):
    """Apache httpd with mod_dav (tests/e2e/support/apache.py), one per session."""
    from support import apache as _apache
    if not _apache.available():
        pytest.skip("apache2 with mod_dav is not installed (scripts/install-deps.sh)")
    server = _apache.Apache(test_ca).start()
    yield server
    server.stop()


@pytest.fixture
def transfer(transfer_probe, cas):
    """transfer(*args, ca="trusted") runs velmor_transfer_probe.exe with that
    CA file as SSL_CERT_FILE."""
    def run(*args, ca="trusted"):
        return transfer_probe(*args, env={"SSL_CERT_FILE": cas[ca]})
    return run


def info_lines(run):
    return [re.sub("^" + re.escape(PREFIX + "[Инфо]") + STAMP, "", line)
            for line in (run.output_log or "").splitlines()]


def error_text(run):
    log = run.error_log or ""
    m = re.match(re.escape(PREFIX + "[Ошибка]") + STAMP, log)
    assert m, run
    return log[m.end():]


def unique(name):
    return f"{os.urandom(4).hex()}-{name}"


def test_upload_is_byte_identical_and_declares_its_length(wine, apache, transfer):
    data = os.urandom(3 * 1024 * 1024 + 7)
    src = wine.c_folder("Резервные копии") / "база 2024.bak"
    src.write_bytes(data)
    name = unique("erp_latest.bak")
    apache.put("up/.keep", b"")
    url = apache.url(f"up/{name}", tls=True)
    path = wine.windows_path(src)
    r = transfer("upload", path, url, apache.user, apache.password, PREFIX)
    assert r.status == 0, r
    assert apache.path(f"up/{name}").read_bytes() == data
    assert apache.logged(f"PUT /remote.php/dav/files/{apache.user}/up/{name} 201 "
                         f"cl={len(data)} te=-")
    assert info_lines(r) == [f"Используем файл: {path}", f"Загрузка по URL: {url}"]
    # Standard error is no console here: each progress line ends in a line feed.
    lines = r.err[:-1].splitlines()
    assert "\r" not in r.err and r.err.endswith("\n\n")
    assert lines[0] == "Загрузка 0 B/3.0 MiB" and lines[-1] == "Загрузка 3.0 MiB/3.0 MiB"
    assert apache.password not in r.everything()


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
    r = transfer("download", url, folder, apache.user, apache.password, PREFIX)
    assert r.status == 0, r
    assert (dest / name).read_bytes() == data
    assert sorted(p.name for p in dest.iterdir()) == [name]
    target = wine.windows_path(dest / name)
    assert info_lines(r) == [f"Файл {url} размером {len(data)} успешно загружен по пути {target}"]
    assert apache.password not in r.everything()


@pytest.mark.parametrize("kind", ["missing", "wrong password"])
def test_download_refused(wine, apache, transfer, kind):
    name = unique("refused.bak")
    if kind == "wrong password":
        apache.put(f"dl/{name}", b"secret data")
    dest = wine.c_folder("Восстановление")
    password = "Wrong-Пароль-1" if kind == "wrong password" else apache.password
    r = transfer("download", apache.url(f"dl/{name}", tls=True), wine.windows_path(dest),
                 apache.user, password, PREFIX)
    assert r.status == 1
    code = 401 if kind == "wrong password" else 404
    assert error_text(r) == ("Авторизация для получения размера файла не удалась. "
                             f"Код возврата: {code} \n\n")
    assert list(dest.iterdir()) == []
    assert password not in r.everything()


def test_upload_with_a_wrong_password(wine, apache, transfer):
    src = wine.c_folder("Резервные копии") / "копия.bak"
    src.write_bytes(b"z" * 5000)
    apache.put("up/.keep", b"")
    name = unique("x.bak")
    r = transfer("upload", wine.windows_path(src), apache.url(f"up/{name}", tls=True),
                 apache.user, "Wrong-Пароль-2", PREFIX)
    assert r.status == 1
    text = error_text(r)
    assert text.startswith("Ответ сервера:\n") and "401 Unauthorized" in text, text
    assert "Wrong-Пароль-2" not in r.everything()
    assert not apache.path(f"up/{name}").exists()


# Only a CA file that does not hold the server's CA: without any, Schannel
# under Wine does not check the chain at all (Windows checks it against the
# certificate store).
def test_a_server_outside_the_trust_gets_nothing(wine, apache, transfer):
    name = unique("untrusted.bak")
    apache.put(f"dl/{name}", b"data")
    dest = wine.c_folder("Восстановление")
    url = apache.url(f"dl/{name}", tls=True)
    r = transfer("download", url, wine.windows_path(dest), apache.user, apache.password,
                 PREFIX, ca="other")
    assert r.status == 1
    assert error_text(r).startswith(f"Не удалось получить размер файла: HEAD {url}: "), r
    assert list(dest.iterdir()) == []

    src = wine.c_folder("Резервные копии") / "копия.bak"
    src.write_bytes(b"z" * 5000)
    url = apache.url(f"up/{name}", tls=True)
    r = transfer("upload", wine.windows_path(src), url, apache.user, apache.password, PREFIX,
                 ca="other")
    assert r.status == 1
    assert error_text(r).startswith(f"Ошибка: PUT {url}: "), r
    assert not apache.path(f"up/{name}").exists()
    assert not any(name in line for line in apache.log_lines())
    assert apache.password not in r.everything()


def test_ca_file_in_a_folder_with_cyrillic_letters(wine, apache, test_ca, transfer_probe):
    folder = wine.c_folder("Сертификаты")
    shutil.copy(test_ca.ca_cert, folder / "ca.pem")
    name = unique("ca.bak")
    apache.put(f"dl/{name}", b"data")
    r = transfer_probe("size", apache.url(f"dl/{name}", tls=True), apache.user, apache.password,
                       env={"SSL_CERT_FILE": wine.windows_path(folder / "ca.pem")})
    assert r.status == 0, r
    assert "size=4\n" in r.out

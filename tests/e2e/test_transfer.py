"""The HTTP file transfers (size, download, upload) as the nextcloud commands
drive them, against Apache httpd with mod_dav serving
/remote.php/dav/files/<user>/ as Nextcloud does, and against a small server
that misbehaves on purpose (support/transfer_server.py)."""
import os
import re

import pytest

from conftest import BIN, environment, run_program
from support.nextcloud import error_text, lines, transfer_lines, upload_folder


@pytest.fixture
def probe(workdir):
    """probe("download", URL, DEST, LOGIN, PASS) runs nextcloud download;
    probe("upload", PATH, BASE, LOGIN, PASS) runs nextcloud upload of one
    named file to the server at BASE. The environment never carries a CA of
    its own unless env gives one."""

    def run(what, a, b, login, password, env=None):
        if what == "download":
            args = ["nextcloud", "download", "--url", a, "--dest", b]
        else:
            args = ["nextcloud", "upload", "--file", a, "--nextcloud-url", b]
        return run_program([BIN, *args, "--login", login, "--password", password], workdir,
                           environment(env, without=("SSL_CERT_FILE", "SSL_CERT_DIR")), 120)

    return run


def remote_path(user, name):
    return f"/remote.php/dav/files/{user}/{upload_folder()}/{name}"


def dest_folder(workdir, name="dest"):
    d = workdir / name
    d.mkdir()
    return d


# --- size: asked with HEAD before a download ------------------------------------

def test_size_by_head(apache, transfer_server, probe, workdir):
    apache.put("size/known.bak", b"x" * 12345)
    auth_error = "Авторизация для получения размера файла не удалась. Код возврата: {} \n"
    missing = apache.url("size/missing.bak")
    cases = [
        (apache.url("size/known.bak"), apache.user, apache.password, 0, "размером 12345 "),
        (apache.url("size/known.bak"), apache.user, "wrong", 1,
         f'Сервер не принял логин "{apache.user}" или пароль: ' + auth_error.format(401)),
        (missing, apache.user, apache.password, 1,
         f"Файл не найден на сервере: {missing} (код ответа 404)"),
        # No credentials are sent unless both are given: Apache asks for them.
        (apache.url("size/known.bak"), "", apache.password, 1,
         "Сервер требует логин и пароль, а логин не указан: " + auth_error.format(401)),
    ]
    for i, (url, login, password, status, want) in enumerate(cases):
        dest = dest_folder(workdir, f"s{i}")
        r = probe("download", url, str(dest), login, password)
        assert r.status == status, (url, r.out, r.err)
        if status == 0:
            assert want in transfer_lines(r)[-1]
        else:
            assert error_text(r) == want + "\n", url
            assert list(dest.iterdir()) == []


def test_size_request_errors(probe, workdir, closed_port):
    base = f"http://127.0.0.1:{closed_port}"
    cases = [
        # a connection refused is asked again, three times
        (f"{base}/x.bak", "Не удалось получить размер файла: не удалось и после 4 попыток, "
                          f"последняя причина: HEAD {base}/x.bak: "),
        (f"{base}/a%zz.bak",
         f"Не удалось получить данные по адресу {base}/a%zz.bak Ошибка: parse "),
    ]
    for url, want in cases:
        r = probe("download", url, str(workdir), "u", "p")
        assert r.status == 1
        assert error_text(r).startswith(want), r.error_log


# --- download ----------------------------------------------------------------

def test_download_saves_file_and_logs_success(apache, probe, workdir):
    data = os.urandom(3 * 1024 * 1024 + 5)
    apache.put("dl/base.bak", data)
    dest = dest_folder(workdir)
    url = apache.url("dl/base.bak")
    r = probe("download", url, str(dest), apache.user, apache.password)
    assert r.status == 0, r.out + r.err
    assert (dest / "base.bak").read_bytes() == data
    assert sorted(p.name for p in dest.iterdir()) == ["base.bak"]
    line = f"Файл {url} размером {len(data)} успешно загружен по пути {dest}/base.bak"
    assert transfer_lines(r) == [line]
    assert line + "\n" in r.out
    # The bar went to standard error, not a console here: whole lines only.
    assert "\r" not in r.err
    last = r.err.rstrip("\n").splitlines()[-1]
    assert last.startswith("3.00 MiB / 3.00 MiB [") and "100%" in last, r.err
    assert apache.password not in r.everything()


def test_download_over_https_trusts_only_the_given_ca(apache, probe, workdir, test_ca):
    apache.put("dl/tls.bak", b"tls body")
    dest = dest_folder(workdir)
    url = apache.url("dl/tls.bak", tls=True)
    r = probe("download", url, str(dest), apache.user, apache.password,
              env=test_ca.env())
    assert r.status == 0, r.out + r.err
    assert (dest / "tls.bak").read_bytes() == b"tls body"

    (dest / "tls.bak").unlink()
    r = probe("download", url, str(dest), apache.user, apache.password)
    assert r.status == 1
    assert error_text(r).startswith(
        f"Не удалось получить размер файла: HEAD {url}: сертификат сервера не принят (SSL"), \
        r.error_log
    assert list(dest.iterdir()) == []


def test_download_names_from_query_and_escapes(apache, probe, workdir):
    apache.put("dl/my file.bak", b"spaced")
    apache.put("dl/база.bak", b"cyrillic")
    cases = [
        (apache.url("dl/my%20file.bak?x=1"), "my file.bak", b"spaced"),
        (apache.url("dl/%D0%B1%D0%B0%D0%B7%D0%B0.bak"), "база.bak", b"cyrillic"),
    ]
    for i, (url, name, data) in enumerate(cases):
        dest = dest_folder(workdir, f"d{i}")
        r = probe("download", url, str(dest), apache.user, apache.password)
        assert r.status == 0, r.out + r.err
        assert (dest / name).read_bytes() == data
        assert transfer_lines(r)[-1].endswith(f"по пути {dest}/{name}")


def test_download_replaces_an_existing_file(apache, probe, workdir):
    apache.put("dl/short.bak", b"new")
    dest = dest_folder(workdir)
    (dest / "short.bak").write_bytes(b"old and much longer content")
    r = probe("download", apache.url("dl/short.bak"), str(dest), apache.user,
              apache.password)
    assert r.status == 0, r.out + r.err
    assert (dest / "short.bak").read_bytes() == b"new"
    assert sorted(p.name for p in dest.iterdir()) == ["short.bak"]


# A download that fails after the HEAD leaves no partial file and leaves a
# file of the same name as it was.
@pytest.mark.parametrize("path,cause", [
    ("/gone/f.bak", "Файл не найден на сервере: http://127.0.0.1:{port}/gone/f.bak "
                    "(код ответа 404)"),
    ("/drop/f.bak", "не удалось и после 4 попыток, последняя причина: "
                    "GET http://127.0.0.1:{port}/drop/f.bak: "),
    ("/cut/f.bak", "получено 131072 байт из 262144"),
    # a whole answer of its own length, but not the size HEAD announced
    ("/shrunk/f.bak", "сервер сообщил размер файла 262144 байт, а передаёт 131072"),
])
def test_failed_download_keeps_the_existing_file(transfer_server, probe, workdir, path, cause):
    dest = dest_folder(workdir)
    (dest / "f.bak").write_bytes(b"yesterday's backup")
    url = transfer_server.url(path)
    r = probe("download", url, str(dest), "u", "p")
    assert r.status == 1, r.out + r.err
    want = f"Не удалось загрузить файл по адресу {url} Ошибка: " + cause.format(
        port=transfer_server.port)
    assert error_text(r).startswith(want), r.error_log
    assert sorted(p.name for p in dest.iterdir()) == ["f.bak"]
    assert (dest / "f.bak").read_bytes() == b"yesterday's backup"
    assert transfer_lines(r) == []


def test_download_without_announced_length(transfer_server, probe, workdir):
    """Neither a length nor a checksum nor a version: nothing to compare the
    body with and nothing to know it again by. Refused and removed; with
    --allow-unverified saved, with the bytes saved as its size."""
    from support.transfer_server import BODY
    dest = dest_folder(workdir)
    (dest / "f.bak").write_bytes(b"yesterday")
    url = transfer_server.url("/nolength/f.bak")
    r = probe("download", url, str(dest), "u", "p")
    assert r.status == 1, r.out + r.err
    assert error_text(r) == (
        f"Файл по адресу {url} не сохранён: сервер не сообщил ни его размера, ни контрольной "
        f"суммы, и скачанное не с чем сверить; прежний файл {dest}/f.bak не тронут. Скачанное "
        "удалено: сервер не назвал ни ETag, ни времени изменения файла, по которым следующий "
        "запуск узнал бы ту же версию; запуск с флагом --allow-unverified скачает файл заново и "
        "сохранит его без сверки\n"), r.error_log
    assert sorted(p.name for p in dest.iterdir()) == ["f.bak"]
    assert (dest / "f.bak").read_bytes() == b"yesterday"
    assert transfer_lines(r) == []

    r = run_program([BIN, "nextcloud", "download", "--url", url, "--dest", str(dest), "--login",
                     "u", "--password", "p", "--allow-unverified"], workdir, environment(None), 120)
    assert r.status == 0, r.out + r.err
    assert (dest / "f.bak").read_bytes() == BODY
    assert sorted(p.name for p in dest.iterdir()) == ["f.bak"]
    assert lines(r)[-2:] == [
        "Скачанный файл НЕ сверен с сервером: сервер не сообщил ни размера, ни контрольной суммы "
        "файла; 1024 байт сохранены без сверки по флагу --allow-unverified",
        f"Файл {url} размером 1024 успешно загружен по пути {dest}/f.bak"]


def test_download_credentials(transfer_server, probe, workdir):
    """An empty login: the HEAD goes without credentials, the GET with them."""
    dest = dest_folder(workdir)
    r = probe("download", transfer_server.url("/plain/f.bak"), str(dest), "", "pass")
    assert r.status == 0, r.out + r.err
    assert transfer_server.seen == [("HEAD", "/plain/f.bak", None),
                                    ("GET", "/plain/f.bak", "Basic OnBhc3M=")]


def test_download_target_not_creatable(transfer_server, probe, workdir):
    a_file = workdir / "plain-file"
    a_file.write_bytes(b"")
    missing = workdir / "missing"
    existing = dest_folder(workdir)
    cases = [
        (transfer_server.url("/plain/f.bak"), missing, f"{missing}/f.bak"),
        (transfer_server.url("/plain/f.bak"), a_file, f"{a_file}/f.bak"),
        (transfer_server.url("/plain/"), existing, f"{existing}/"),  # no name: the folder
    ]
    for url, dest, target in cases:
        r = probe("download", url, str(dest), "u", "p")
        assert r.status == 1, (url, r.out, r.err)
        want = f"Не удалось создать файл для сохранения данных {target}. Ошибка: "
        assert error_text(r).startswith(want), r.error_log
    assert list(existing.iterdir()) == []
    assert not missing.exists()


# --- upload ------------------------------------------------------------------

def progress_lines(err):
    assert "\r" not in err
    assert err.endswith("\n\n"), repr(err[-80:])
    return err[:-1].splitlines()


def test_upload_streams_with_content_length(apache, probe, workdir):
    data = os.urandom(3 * 1024 * 1024)
    src = workdir / "erp.bak"
    src.write_bytes(data)
    path = remote_path(apache.user, "erp_latest.bak")
    url = apache.base() + path
    r = probe("upload", str(src), apache.base(), apache.user, apache.password)
    assert r.status == 0, r.out + r.err
    assert apache.path(path.split(apache.user + "/", 1)[1]).read_bytes() == data
    assert apache.logged(f"PUT {path} 201 cl={len(data)} te=-")
    assert transfer_lines(r) == [f"Используем файл: {src}", f"Загрузка по URL: {url}"]
    lines = progress_lines(r.err)
    assert lines[0] == "Загрузка 0 B/3.0 MiB"
    assert lines[-1] == "Загрузка 3.0 MiB/3.0 MiB"
    assert all(re.fullmatch(r"Загрузка \S+ \S+/3\.0 MiB *", line) for line in lines), lines
    assert apache.password not in r.everything()

    # Again: the file exists now and is replaced (204).
    data2 = os.urandom(1000)
    src.write_bytes(data2)
    r = probe("upload", str(src), apache.base(), apache.user, apache.password)
    assert r.status == 0, r.out + r.err
    assert apache.path(path.split(apache.user + "/", 1)[1]).read_bytes() == data2
    assert apache.logged(f"PUT {path} 204 cl=1000 te=-")


def test_upload_over_https(apache, probe, workdir, test_ca):
    src = workdir / "tls.bak"
    src.write_bytes(b"over tls")
    r = probe("upload", str(src), apache.base(tls=True), apache.user, apache.password,
              env=test_ca.env())
    assert r.status == 0, r.out + r.err
    path = remote_path(apache.user, "tls_latest.bak")
    assert apache.path(path.split(apache.user + "/", 1)[1]).read_bytes() == b"over tls"

    # Without the test CA the certificate is not trusted: nothing is sent.
    r = probe("upload", str(src), apache.base(tls=True), apache.user, apache.password)
    assert r.status == 1
    assert error_text(r).startswith(f"MKCOL {apache.base(tls=True)}/remote.php/"), r.error_log


def test_upload_of_an_empty_file(apache, probe, workdir):
    src = workdir / "empty.bak"
    src.write_bytes(b"")
    r = probe("upload", str(src), apache.base(), apache.user, apache.password)
    assert r.status == 0, r.out + r.err
    path = remote_path(apache.user, "empty_latest.bak")
    assert apache.path(path.split(apache.user + "/", 1)[1]).read_bytes() == b""
    assert r.err == "Загрузка 0 B/0 B\nЗагрузка 0 B/0 B\n\n"
    assert apache.logged(f"PUT {path} 201 cl=0 te=-") or apache.logged(f"PUT {path} 204 cl=0 te=-")


def test_refusal_with_a_huge_answer_shows_its_head_only(transfer_server, probe, workdir):
    from support.transfer_server import HUGE
    src = workdir / "erp.bak"
    src.write_bytes(b"z" * 5000)
    r = probe("upload", str(src), transfer_server.url("/flood"), "u", "Flood-pw-31")
    assert r.status == 1, r.out
    text = error_text(r)
    assert text.startswith("Ответ сервера:\nНедостаточно места на сервере"), text[:200]
    head, note = text.rstrip("\n").rsplit("\n", 1)
    shown = len(head.encode()) - len("Ответ сервера:\n".encode())
    assert 65536 - 4 < shown <= 65536
    assert note == f"[текст обрезан: показаны первые {shown} байт из {HUGE}]"
    head.encode().decode("utf-8")  # cut on a character boundary
    assert len(r.out.encode()) < 100 * 1024
    assert "Flood-pw-31" not in r.everything()


def test_upload_of_a_missing_file(transfer_server, probe, workdir):
    missing = workdir / "nothing.bak"
    r = probe("upload", str(missing), transfer_server.url("/plain"), "u", "p")
    assert r.status == 1
    assert error_text(r).startswith(f"Ошибка открытия файла: stat {missing}: "), r.error_log
    assert transfer_lines(r) == []
    assert r.err == ""  # no progress line: nothing was read
    assert "PUT" not in [m for m, _, _ in transfer_server.seen]


# --- retries -----------------------------------------------------------------

RETRY_LINE = (r"{}: попытка 1 не удалась \(код ответа 503.*\), повторяем через \d+ мс "
              r"\(повтор 1 из 3\)")


def test_passing_trouble_is_asked_again(transfer_server, probe, workdir):
    """A 503 once: the GET and the PUT go again from their first byte, with a
    line that says so, and the run succeeds."""
    from support.transfer_server import BODY
    dest = dest_folder(workdir)
    url = transfer_server.url("/flaky/f.bak")
    r = probe("download", url, str(dest), "u", "p")
    assert r.status == 0, r.out + r.err
    assert (dest / "f.bak").read_bytes() == BODY
    assert sorted(p.name for p in dest.iterdir()) == ["f.bak"]
    assert [m for m, p, _ in transfer_server.seen if p == "/flaky/f.bak"] == ["HEAD", "GET", "GET"]
    retries = [t for t in lines(r) if t.startswith("скачивание файла: ")]
    assert len(retries) == 1 and re.fullmatch(RETRY_LINE.format("скачивание файла"), retries[0],
                                              re.S), lines(r)

    data = os.urandom(300 * 1024)
    src = workdir / "erp.bak"
    src.write_bytes(data)
    r = probe("upload", str(src), transfer_server.url("/flaky"), "u", "p")
    assert r.status == 0, r.out + r.err
    path = "/flaky" + remote_path("u", "erp_latest.bak")
    assert transfer_server.bodies[path] == data
    assert [m for m, p, _ in transfer_server.seen if p == path] == ["PUT", "PUT", "PROPFIND"]
    retries = [t for t in lines(r) if t.startswith("загрузка файла: ")]
    assert len(retries) == 1 and re.fullmatch(RETRY_LINE.format("загрузка файла"), retries[0],
                                              re.S), lines(r)


def test_refusal_is_not_asked_again(transfer_server, probe, workdir):
    """507 (no room) and 404 are the server's last word: one request."""
    src = workdir / "erp.bak"
    src.write_bytes(b"z" * 5000)
    r = probe("upload", str(src), transfer_server.url("/refuse"), "u", "p")
    assert r.status == 1, r.out
    assert error_text(r) == "Ответ сервера:\nНедостаточно места на сервере\n\n", r.error_log
    assert [m for m, _, _ in transfer_server.seen].count("PUT") == 1
    assert "попытка" not in r.everything()

    r = probe("download", transfer_server.url("/gone/f.bak"), str(dest_folder(workdir)), "u", "p")
    assert r.status == 1
    assert [m for m, _, _ in transfer_server.seen].count("GET") == 1
    assert "попытка" not in r.everything()

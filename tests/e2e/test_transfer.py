"""HTTP file transfer helpers (size, download, upload) through
velmor_transfer_probe, against Apache httpd with mod_dav serving
/remote.php/dav/files/<user>/ as Nextcloud does, and against a small server
that misbehaves on purpose (support/transfer_server.py)."""
import os
import pathlib
import re
import subprocess

import pytest

from conftest import Run

PROBE = os.environ.get("VELMOR_TRANSFER_PROBE") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "velmor_transfer_probe")
PREFIX = "[Nextcloud]"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


@pytest.fixture
def probe(workdir):
    """probe(*args, env=None) runs velmor_transfer_probe in workdir. The
    environment never carries a CA of its own unless env gives one."""

    def run(*args, env=None):
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        full_env.update(env or {})
        proc = subprocess.run([PROBE, *args], cwd=workdir, env=full_env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        return Run(proc, workdir)

    return run


def info_lines(run):
    return [re.sub("^" + re.escape(PREFIX + "[Инфо]") + STAMP, "", line)
            for line in (run.output_log or "").splitlines() if line.startswith(PREFIX)]


def error_text(run, prefix=PREFIX):
    """The error log's text after the prefix and time stamp (one entry, which
    may span lines)."""
    log = run.error_log or ""
    m = re.match(re.escape(prefix + "[Ошибка]") + STAMP, log)
    assert m, log
    return log[m.end():]


def dest_folder(workdir, name="dest"):
    d = workdir / name
    d.mkdir()
    return d


# --- size --------------------------------------------------------------------

def test_size_by_head(apache, transfer_server, probe):
    apache.put("size/known.bak", b"x" * 12345)
    auth_error = "Авторизация для получения размера файла не удалась. Код возврата: {} \n"
    cases = [
        (apache.url("size/known.bak"), apache.user, apache.password, 0, "size=12345"),
        (transfer_server.url("/nolength/f.bak"), "", "", 0, "size=-1"),
        (apache.url("size/known.bak"), apache.user, "wrong", 1, auth_error.format(401)),
        (apache.url("size/missing.bak"), apache.user, apache.password, 1, auth_error.format(404)),
        # No credentials are sent unless both are given: Apache asks for them.
        (apache.url("size/known.bak"), "", apache.password, 1, auth_error.format(401)),
        (apache.url("size/known.bak"), apache.user, "", 1, auth_error.format(401)),
    ]
    for url, login, password, status, want in cases:
        r = probe("size", url, login, password)
        assert r.status == status, (url, r.out, r.err)
        if status == 0:
            assert want + "\n" in r.out
        else:
            assert error_text(r, "[Probe]") == want + "\n", url


def test_size_request_errors(probe):
    cases = [
        ("http://127.0.0.1:1/x.bak", "Не удалось получить размер файла: HEAD http://127.0.0.1:1/x.bak: "),
        ("http://127.0.0.1:1/a%zz.bak",
         "Не удалось получить данные по адресу http://127.0.0.1:1/a%zz.bak Ошибка: parse "),
    ]
    for url, want in cases:
        r = probe("size", url, "u", "p")
        assert r.status == 1
        assert error_text(r, "[Probe]").startswith(want), r.error_log


# --- download ----------------------------------------------------------------

def test_download_saves_file_and_logs_success(apache, probe, workdir):
    data = os.urandom(3 * 1024 * 1024 + 5)
    apache.put("dl/base.bak", data)
    dest = dest_folder(workdir)
    url = apache.url("dl/base.bak")
    r = probe("download", url, str(dest), apache.user, apache.password, PREFIX)
    assert r.status == 0, r.out + r.err
    assert (dest / "base.bak").read_bytes() == data
    assert sorted(p.name for p in dest.iterdir()) == ["base.bak"]
    line = f"Файл {url} размером {len(data)} успешно загружен по пути {dest}/base.bak"
    assert info_lines(r) == [line]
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
    r = probe("download", url, str(dest), apache.user, apache.password, PREFIX,
              env=test_ca.env())
    assert r.status == 0, r.out + r.err
    assert (dest / "tls.bak").read_bytes() == b"tls body"

    (dest / "tls.bak").unlink()
    r = probe("download", url, str(dest), apache.user, apache.password, PREFIX)
    assert r.status == 1
    assert error_text(r).startswith(f"Не удалось получить размер файла: HEAD {url}: SSL"), r.error_log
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
        r = probe("download", url, str(dest), apache.user, apache.password, PREFIX)
        assert r.status == 0, r.out + r.err
        assert (dest / name).read_bytes() == data
        assert info_lines(r)[-1].endswith(f"по пути {dest}/{name}")


def test_download_replaces_an_existing_file(apache, probe, workdir):
    apache.put("dl/short.bak", b"new")
    dest = dest_folder(workdir)
    (dest / "short.bak").write_bytes(b"old and much longer content")
    r = probe("download", apache.url("dl/short.bak"), str(dest), apache.user,
              apache.password, PREFIX)
    assert r.status == 0, r.out + r.err
    assert (dest / "short.bak").read_bytes() == b"new"
    assert sorted(p.name for p in dest.iterdir()) == ["short.bak"]


# A download that fails after the HEAD leaves no partial file and leaves a
# file of the same name as it was.
@pytest.mark.parametrize("path,cause", [
    ("/gone/f.bak", "код ответа 404"),
    ("/drop/f.bak", "GET http://127.0.0.1:{port}/drop/f.bak: "),
    ("/cut/f.bak", "получено 131072 байт из 262144"),
])
def test_failed_download_keeps_the_existing_file(transfer_server, probe, workdir, path, cause):
    dest = dest_folder(workdir)
    (dest / "f.bak").write_bytes(b"yesterday's backup")
    url = transfer_server.url(path)
    r = probe("download", url, str(dest), "u", "p", PREFIX)
    assert r.status == 1, r.out + r.err
    want = f"Не удалось загрузить файл по адресу {url} Ошибка: " + cause.format(
        port=transfer_server.port)
    assert error_text(r).startswith(want), r.error_log
    assert sorted(p.name for p in dest.iterdir()) == ["f.bak"]
    assert (dest / "f.bak").read_bytes() == b"yesterday's backup"
    assert info_lines(r) == []


def test_download_without_announced_length(transfer_server, probe, workdir):
    dest = dest_folder(workdir)
    url = transfer_server.url("/nolength/f.bak")
    r = probe("download", url, str(dest), "u", "p", PREFIX)
    assert r.status == 0, r.out + r.err
    assert (dest / "f.bak").stat().st_size == 1024
    assert info_lines(r) == [f"Файл {url} размером -1 успешно загружен по пути {dest}/f.bak"]


def test_download_credentials(transfer_server, probe, workdir):
    """An empty login: the HEAD goes without credentials, the GET with them."""
    dest = dest_folder(workdir)
    r = probe("download", transfer_server.url("/plain/f.bak"), str(dest), "", "pass", PREFIX)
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
        r = probe("download", url, str(dest), "u", "p", PREFIX)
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
    url = apache.url("up/erp_latest.bak")
    apache.put("up/.keep", b"")
    r = probe("upload", str(src), url, apache.user, apache.password, PREFIX)
    assert r.status == 0, r.out + r.err
    assert apache.path("up/erp_latest.bak").read_bytes() == data
    assert apache.logged(f"PUT /remote.php/dav/files/{apache.user}/up/erp_latest.bak 201 cl={len(data)} te=-")
    assert info_lines(r) == [f"Используем файл: {src}", f"Загрузка по URL: {url}"]
    lines = progress_lines(r.err)
    assert lines[0] == "Загрузка 0 B/3.0 MiB"
    assert lines[-1] == "Загрузка 3.0 MiB/3.0 MiB"
    assert all(re.fullmatch(r"Загрузка \S+ \S+/3\.0 MiB *", line) for line in lines), lines
    assert apache.password not in r.everything()

    # Again: the file exists now and is replaced (204).
    data2 = os.urandom(1000)
    src.write_bytes(data2)
    r = probe("upload", str(src), url, apache.user, apache.password, PREFIX)
    assert r.status == 0, r.out + r.err
    assert apache.path("up/erp_latest.bak").read_bytes() == data2


def test_upload_over_https(apache, probe, workdir, test_ca):
    src = workdir / "tls.bak"
    src.write_bytes(b"over tls")
    apache.put("up/.keep", b"")
    r = probe("upload", str(src), apache.url("up/tls.bak", tls=True), apache.user,
              apache.password, PREFIX, env=test_ca.env())
    assert r.status == 0, r.out + r.err
    assert apache.path("up/tls.bak").read_bytes() == b"over tls"


def test_upload_of_an_empty_file(apache, probe, workdir):
    src = workdir / "empty.bak"
    src.write_bytes(b"")
    apache.put("up/.keep", b"")
    r = probe("upload", str(src), apache.url("up/empty.bak"), apache.user, apache.password,
              PREFIX)
    assert r.status == 0, r.out + r.err
    assert apache.path("up/empty.bak").read_bytes() == b""
    assert r.err == "Загрузка 0 B/0 B\nЗагрузка 0 B/0 B\n\n"
    assert apache.logged(f"PUT /remote.php/dav/files/{apache.user}/up/empty.bak 201 cl=0 te=-")


def test_upload_refused_by_the_server(apache, transfer_server, probe, workdir):
    src = workdir / "erp.bak"
    src.write_bytes(b"z" * 5000)
    apache.put("up/.keep", b"")
    cases = [
        (apache.url("up/x.bak"), apache.user, "wrong-password", "401 Unauthorized"),
        (apache.url("no/such/folder/x.bak"), apache.user, apache.password, "409 Conflict"),
        (transfer_server.url("/refuse/x.bak"), "u", "Refuse-pw-77", "Недостаточно места на сервере\n"),
    ]
    for url, user, password, body_part in cases:
        r = probe("upload", str(src), url, user, password, PREFIX)
        assert r.status == 1, (url, r.out)
        text = error_text(r)
        assert text.startswith("Ответ сервера:\n"), text
        assert body_part in text, text
        assert password not in r.everything()
    assert not apache.path("up/x.bak").exists()


def test_refusal_with_a_huge_answer_shows_its_head_only(transfer_server, probe, workdir):
    from support.transfer_server import HUGE
    src = workdir / "erp.bak"
    src.write_bytes(b"z" * 5000)
    r = probe("upload", str(src), transfer_server.url("/flood/x.bak"), "u", "Flood-pw-31", PREFIX)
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


def test_upload_failures_before_the_answer(probe, workdir):
    src = workdir / "erp.bak"
    src.write_bytes(b"z" * 10)
    missing = workdir / "nothing.bak"
    cases = [
        (str(missing), "http://127.0.0.1:1/x.bak", f"Ошибка открытия файла: open {missing}: ", 0),
        (str(src), "http://127.0.0.1:1/x.bak", "Ошибка: PUT http://127.0.0.1:1/x.bak: ", 2),
        (str(src), "http://127.0.0.1:1/a%zz.bak", "Ошибка: parse ", 2),
    ]
    for path, url, want, logged in cases:
        r = probe("upload", path, url, "u", "p", PREFIX)
        assert r.status == 1
        assert error_text(r).startswith(want), r.error_log
        assert len(info_lines(r)) == logged
        assert r.err == ""  # no progress line: nothing was read

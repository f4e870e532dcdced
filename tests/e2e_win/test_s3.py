"""velmor.exe s-3 upload under Wine: over Schannel to the S3 test store
(s3rver behind the signature-checking front of tests/e2e/support), the
refusals that must store nothing. (A Cyrillic file under a long path and an
upload killed and continued go to the real store: test_s3_store.py.)"""
import pytest

from support.s3_front import S3Front

BUCKET = "backups"
MiB = 1 << 20


@pytest.fixture
def store(test_ca):
    front = S3Front(test_ca, buckets=(BUCKET,)).start()
    yield front
    front.stop()


def test_wrong_secret_is_an_error_in_the_log(wine, velmor, store, cas):
    src = wine.c_folder("маленький") / "файл.bak"
    src.write_bytes(b"x" * 100)
    r = velmor("s-3", "upload", "--url", store.endpoint, "--bucket", BUCKET,
               "--access-id", store.access_key, "--secret-key", "wrong-secret-value",
               "--file", wine.windows_path(src), env={"SSL_CERT_FILE": cas["trusted"]})
    assert r.status == 1, r
    assert "SignatureDoesNotMatch" in r.error_log
    assert "wrong-secret-value" not in r.everything()


@pytest.mark.parametrize("case", ["dot-segments", "device", "twin-names"])
def test_uploads_that_would_store_the_wrong_thing_are_refused(wine, velmor, store, cas, case):
    """A "..", a device (NUL gives no file's content) or two files on one
    remote name: refused before anything is stored."""
    folder = wine.c_folder("двойники")
    (folder / "ERP").mkdir(parents=True, exist_ok=True)
    for name in ("y.bak", "z.bak", "ERP/erp.bak"):
        (folder / name).write_bytes(b"data " + name.encode())
    args, want = {
        "dot-segments": (["--file", wine.windows_path(folder / "y.bak"),
                          "--dir-name", "../../other-bucket/x"], "--dir-name "),
        "device": (["--file", "NUL"], "не обычный файл"),
        "twin-names": (["--file", wine.windows_path(folder / "y.bak") + "," +
                        wine.windows_path(folder / "z.bak"),
                        "--dir-scan", wine.windows_path(folder / "ERP")], "двойники_latest.bak"),
    }[case]
    r = velmor("s-3", "upload", "--url", store.endpoint, "--bucket", BUCKET,
               "--access-id", store.access_key, "--secret-key", store.secret_key,
               "--id", "refused-" + case, *args, env={"SSL_CERT_FILE": cas["trusted"]})
    assert r.status == 1, r
    assert want in r.error_log, r.error_log
    assert not any(m == "PUT" for m, _ in store.requests)


def test_a_second_run_for_the_same_object_waits_for_the_first(wine, velmor, store, cas, workdir):
    """Another Windows process holds the object's lock (LockFileEx) and ends
    a few seconds later: the upload waits for it, then stores the file."""
    from conftest import PROBE
    from support import logs
    from support.expect import host
    from support.lock_holder import LockHolder, wait_line, went_on_line
    src = wine.c_folder("блокировка") / "lock.bak"
    src.write_bytes(b"x" * 100)
    key = f"Sync/velmor/{host()}/DB_backups/lock_latest.bak"
    shown = f"https://{store.endpoint}/{BUCKET}/{key}"
    held = LockHolder(["wine", str(PROBE)], f"s3://{store.endpoint}/{BUCKET}/{key}", 8000,
                      env=wine.env(), cwd=workdir)
    try:
        r = velmor("s-3", "upload", "--url", store.endpoint, "--bucket", BUCKET,
                   "--access-id", store.access_key, "--secret-key", store.secret_key,
                   "--file", wine.windows_path(src), env={"SSL_CERT_FILE": cas["trusted"]})
        assert r.status == 0, r
        assert held.proc.wait(timeout=30) == 0
        info = [t for _, t in logs.entries(r.output_log)]
        at = info.index("Полный путь до файла на s3: " + shown)
        assert info[at + 1:at + 3] == [wait_line(shown), went_on_line(shown)], info
    finally:
        held.stop()

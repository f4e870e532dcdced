"""velmor.exe s-3 upload under Wine: over Schannel to the S3 test store
(s3rver behind the signature-checking front of tests/e2e/support), the
region of a key that may not ask where the bucket is, the refusals that
must store nothing. (A Cyrillic file under a long path and an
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


def upload(velmor, store, cas, *args, secret=None):
    """velmor.exe s-3 upload to the front, trusting the test CA."""
    return velmor("s-3", "upload", "--url", store.endpoint, "--bucket", BUCKET,
                  "--access-id", store.access_key, "--secret-key", secret or store.secret_key,
                  *args, env={"SSL_CERT_FILE": cas["trusted"]})


def test_wrong_secret_is_an_error_in_the_log(wine, velmor, store, cas):
    src = wine.c_folder("маленький") / "файл.bak"
    src.write_bytes(b"x" * 100)
    r = upload(velmor, store, cas, "--file", wine.windows_path(src), secret="wrong-secret-value")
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
    r = upload(velmor, store, cas, "--id", "refused-" + case, *args)
    assert r.status == 1, r
    assert want in r.error_log, r.error_log
    assert not any(m == "PUT" for m, _ in store.requests)


@pytest.mark.parametrize("case", ["blank-lists", "empty-folder", "file-and-empty-folder"])
def test_a_night_that_sends_nothing_fails(wine, velmor, store, cas, case):
    """Nothing to send is a failure (exit 1, the reason in error.log); a file
    beside an empty folder still goes, and the run fails after it."""
    folder = wine.c_folder("пустая ночь")
    (folder / "Пусто").mkdir(parents=True, exist_ok=True)
    (folder / "a.bak").write_bytes(b"a" * 10)
    empty = wine.windows_path(folder / "Пусто")
    args, want = {
        "blank-lists": (["--file", " , ", "--dir-scan", " "], "Нечего загружать: не указано"),
        "empty-folder": (["--dir-scan", empty], f"Нечего загружать: в папке {empty} нет"),
        "file-and-empty-folder": (["--file", wine.windows_path(folder / "a.bak"),
                                   "--dir-scan", empty],
                                  f"Загружено файлов: 1, но в папке {empty} нет ни одного файла"),
    }[case]
    r = upload(velmor, store, cas, "--id", "nothing-" + case, *args)
    assert r.status == 1, r
    assert want in r.error_log, r.error_log
    puts = [t for m, t in store.requests if m == "PUT"]
    assert len(puts) == (1 if case == "file-and-empty-folder" else 0), puts


@pytest.mark.parametrize("region", ["set", "learned"])
def test_region_for_a_key_that_may_not_ask_the_location(wine, velmor, store, cas, region):
    """The front refuses GetBucketLocation and, as AWS does, a signature for
    another region than the bucket's: the region set is used as it is, or
    the one the refusal of a request signed for us-east-1 names."""
    store.location_refused = True
    src = wine.c_folder("регион") / "файл.bak"
    data = b"region " * (300 * 1024)  # over 1 MiB: the body waits for "100 Continue"
    src.write_bytes(data)
    r = upload(velmor, store, cas, "--file", wine.windows_path(src), "--id", "region-" + region,
               *(["--region", store.region] if region == "set" else []))
    assert r.status == 0, r
    said = {"set": f"Регион s3: {store.region} (указан в настройках)",
            "learned": f"Регион s3: {store.region} (из ответа хранилища, отклонившего подпись "
                       "для региона us-east-1)"}[region]
    assert said in r.output_log, r.output_log
    keys = [k for k in store.object_keys(BUCKET) if k.startswith(f"Sync/region-{region}/")]
    assert len(keys) == 1 and keys[0].endswith("/DB_backups/файл_latest.bak"), keys
    assert store.get_object(BUCKET, keys[0]) == data
    regions = [reg for _, t, reg in store.signed_regions() if not t.endswith("?location=")]
    assert regions == ([store.region] if region == "set" else ["us-east-1", store.region])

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
        r = upload(velmor, store, cas, "--file", wine.windows_path(src))
        assert r.status == 0, r
        assert held.proc.wait(timeout=30) == 0
        info = [t for _, t in logs.entries(r.output_log)]
        at = info.index("Полный путь до файла на s3: " + shown)
        assert info[at + 1:at + 3] == [wait_line(shown), went_on_line(shown)], info
    finally:
        held.stop()

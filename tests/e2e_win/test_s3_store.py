"""velmor.exe s-3 upload under Wine into a real S3 store: Ceph radosgw on a
single-node cluster (tests/e2e/support/radosgw.py), over HTTPS through
Schannel with the test CA. A Cyrillic file name under a path longer than 260
characters, into a zonegroup named like no AWS region; the stored bytes are
read back. (Schannel under Wine is slow here: the files stay small, but for
one upload killed and continued, which must be large enough to go in parts.)"""
import hashlib

import pytest

from support import logs
from support.radosgw import radosgw  # noqa: F401 - the session fixture

BUCKET = "backups-win"
MiB = 1 << 20


@pytest.fixture(scope="module")
def store(radosgw):  # noqa: F811
    radosgw.set_api_name("ru-central1")
    radosgw.create_bucket(BUCKET)
    yield radosgw
    assert radosgw.open_uploads(BUCKET) == []


def upload(velmor, store, cas, path, secret=None, ca="trusted"):
    return velmor("s-3", "upload", "--url", store.endpoint, "--bucket", BUCKET,
                  "--access-id", store.access_key, "--secret-key", secret or store.secret_key,
                  "--file", path, "--id", "win", env={"SSL_CERT_FILE": cas[ca]},
                  timeout=600)


def test_upload_of_a_cyrillic_file_with_a_long_path(wine, velmor, store, cas):
    folder = wine.c_folder("Резервные копии")
    for i in range(6):
        folder = folder / f"Папка резервных копий номер {i} базы бухгалтерии"
    folder.mkdir(parents=True)
    src = folder / "База 1С Бухгалтерия.bak"
    with open(src, "wb") as f:
        f.truncate(2 * MiB + 5)
        for off in range(0, 2 * MiB, MiB // 3 + 17):
            f.seek(off)
            f.write(f"данные {off}".encode() * 50)
    path = wine.windows_path(src)
    assert len(path) > 260
    r = upload(velmor, store, cas, path)
    assert r.status == 0, r
    assert f"Файл {path} размером {2 * MiB + 5} загружен" in r.out
    keys = store.object_keys(BUCKET, "Sync/win/")
    assert len(keys) == 1 and keys[0].endswith("/DB_backups/База 1С Бухгалтерия_latest.bak"), keys
    assert store.sha256(BUCKET, keys[0]) == hashlib.sha256(src.read_bytes()).hexdigest()
    assert r.error_log == ""
    assert store.secret_key not in r.everything()


def test_wrong_secret_is_refused_by_the_store(wine, velmor, store, cas):
    src = wine.c_folder("маленький") / "файл.bak"
    src.write_bytes(b"x" * 100)
    wrong = "wrong-secret-value-for-ceph"
    r = upload(velmor, store, cas, wine.windows_path(src), secret=wrong)
    assert r.status == 1, r
    (prefix, text), = logs.entries(r.error_log, logs.ERROR)
    assert prefix == "S3", r.error_log
    assert "HTTP 403, код ошибки S3 SignatureDoesNotMatch" in text
    assert ("хранилище s3 не приняло ключи: подпись запроса не сошлась, SecretKey не подходит к "
            f"ключу доступа \"{store.access_key}\" (Access ID)") in text, text
    assert wrong not in r.everything() and store.secret_key not in r.everything()


# Only a CA file that does not hold the store's CA: without any, Schannel
# under Wine does not check the chain at all.
def test_untrusted_store_says_where_windows_trusts_from(wine, velmor, store, cas):
    src = wine.c_folder("недоверенный") / "файл.bak"
    src.write_bytes(b"x" * 100)
    r = upload(velmor, store, cas, wine.windows_path(src), ca="other")
    assert r.status == 1, r
    (prefix, text), = logs.entries(r.error_log, logs.ERROR)
    assert prefix == "S3", r.error_log
    assert f"Не удалось обратиться к бакету \"{BUCKET}\": GET https://{store.endpoint}/" in text
    assert "?location=: сертификат сервера не принят (" in text, text
    assert ("доверенные сертификаты берутся из хранилища сертификатов Windows (Schannel)") in text
    assert "регион" not in text
    assert store.secret_key not in r.everything()


def test_killed_upload_is_continued_by_the_next_run(wine, velmor, store, cas, test_ca):
    """velmor.exe killed with parts 1-4 of 9 stored (the front holds the
    rest): the next run reads those ranges of the file back through the
    Windows file API, finds them equal to the store's MD5s and sends only
    parts 5-9."""
    import subprocess
    import time
    from conftest import VELMOR
    from support.store_front import StoreFront
    src = wine.c_folder("Продолжение") / "База.bak"
    with open(src, "wb") as f:
        f.truncate(64 * MiB + 1)  # 9 parts of 8 MiB, the last one of one byte
        for off in range(0, 64 * MiB, 3 * MiB + 4099):
            f.seek(off)
            f.write(f"часть {off}".encode() * 100)
    path = wine.windows_path(src)
    args = ["s-3", "upload", "--url", None, "--bucket", BUCKET, "--access-id", store.access_key,
            "--secret-key", store.secret_key, "--file", path, "--id", "win-resume"]
    with StoreFront(store, test_ca) as front:
        args[3] = front.endpoint
        front.hold_parts_from = 5
        work = src.parent / "work"
        work.mkdir()
        proc = subprocess.Popen(["wine", str(VELMOR), *args], cwd=work,
                                env=wine.env({"SSL_CERT_FILE": cas["trusted"]}),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 300
            while front.held < 4:
                assert proc.poll() is None, proc.communicate()
                assert time.monotonic() < deadline, (front.held, front.parts_stored)
                time.sleep(0.05)
        finally:
            proc.kill()  # wine execs the program: this is velmor.exe itself
            proc.communicate()
        assert sorted(front.parts_stored) == [1, 2, 3, 4]
        front.release()
        front.reset()
        r = velmor(*args, env={"SSL_CERT_FILE": cas["trusted"]}, timeout=600)
        assert r.status == 0, r
        assert "4 из 9 частей (33554432 из 67108865 байт) уже в хранилище" in r.out, r.out
        assert sorted(int(t.split("partNumber=")[1].split("&")[0])
                      for t in front.part_puts()) == [5, 6, 7, 8, 9]
    keys = store.object_keys(BUCKET, "Sync/win-resume/")
    assert len(keys) == 1 and keys[0].endswith("/DB_backups/База_latest.bak"), keys
    assert store.sha256(BUCKET, keys[0]) == hashlib.sha256(src.read_bytes()).hexdigest()
    assert store.secret_key not in r.everything()

"""velmor.exe s-3 upload under Wine into a real S3 store: Ceph radosgw on a
single-node cluster (tests/e2e/support/radosgw.py), over HTTPS through
Schannel with the test CA. A Cyrillic file name under a path longer than 260
characters, into a zonegroup named like no AWS region; the stored bytes are
read back. (Schannel under Wine is slow here: the files stay small.)"""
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


def upload(velmor, store, cas, path, secret=None):
    return velmor("s-3", "upload", "--url", store.endpoint, "--bucket", BUCKET,
                  "--access-id", store.access_key, "--secret-key", secret or store.secret_key,
                  "--file", path, "--id", "win", env={"SSL_CERT_FILE": cas["trusted"]},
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
    assert wrong not in r.everything() and store.secret_key not in r.everything()

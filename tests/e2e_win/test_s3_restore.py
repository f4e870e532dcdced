"""velmor.exe s-3 list and s-3 download under Wine against a real S3 store
(Ceph radosgw, tests/e2e/support/radosgw.py) over HTTPS through Schannel:
the server's folder listed, and a backup brought back into a folder under
C:\\ with Cyrillic letters, checked against its ETag, replacing the earlier
copy only once checked. (Schannel under Wine is slow: the objects stay
small, one of them in parts.)"""
import hashlib
import os

import pytest

from support.radosgw import radosgw  # noqa: F401 - the session fixture

BUCKET = "restore-win"
MiB = 1 << 20


@pytest.fixture(scope="module")
def store(radosgw):  # noqa: F811
    radosgw.set_api_name("ru-central1")
    radosgw.create_bucket(BUCKET)
    return radosgw


def s3(velmor, store, cas, command, *args):
    return velmor("s-3", command, "--url", store.endpoint, "--bucket", BUCKET,
                  "--access-id", store.access_key, "--secret-key", store.secret_key, *args,
                  env={"SSL_CERT_FILE": cas["trusted"]}, timeout=600)


def test_list_shows_the_folder_given(wine, velmor, store, cas):
    c = store.client()
    c.put_object(Bucket=BUCKET, Key="Sync/win/SRV/DB_backups/База_latest.bak", Body=b"x" * 1536)
    c.put_object(Bucket=BUCKET, Key="Sync/other/SRV/DB_backups/y.bak", Body=b"y")
    r = s3(velmor, store, cas, "list", "--prefix", "Sync/win/")
    assert r.status == 0, r
    assert "Sync/win/SRV/DB_backups/База_latest.bak  1.5 KiB  " in r.out
    assert "Sync/other" not in r.out
    assert "Объектов: 1, общий размер: 1.5 KiB (1536 байт)" in r.out
    assert r.error_log == ""


@pytest.mark.parametrize("parts", [False, True], ids=["single-put", "in-parts"])
def test_download_into_a_cyrillic_folder_under_c(wine, velmor, store, cas, parts):
    data = os.urandom(11 * MiB + 5 if parts else 300 * 1024 + 1)
    key = f"Sync/win/SRV/DB_backups/копия_{'parts' if parts else 'one'}.bak"
    c = store.client()
    if parts:
        up = c.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
        done = []
        for n in range(3):
            e = c.upload_part(Bucket=BUCKET, Key=key, PartNumber=n + 1, UploadId=up,
                              Body=data[n * 5 * MiB:(n + 1) * 5 * MiB])["ETag"]
            done.append({"PartNumber": n + 1, "ETag": e})
        c.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=up,
                                    MultipartUpload={"Parts": done})
    else:
        c.put_object(Bucket=BUCKET, Key=key, Body=data)
    folder = wine.c_folder("Восстановление копий")
    folder.mkdir(parents=True, exist_ok=True)
    name = key.rsplit("/", 1)[1]
    (folder / name).write_bytes(b"earlier copy")
    r = s3(velmor, store, cas, "download", "--object", key, "--dest", wine.windows_path(folder))
    assert r.status == 0, r
    assert hashlib.md5((folder / name).read_bytes()).hexdigest() == hashlib.md5(data).hexdigest()
    assert "содержимое совпадает с ETag объекта" in r.out
    assert [p.name for p in folder.iterdir() if p.name.startswith(".velmor-")] == []
    assert store.secret_key not in r.everything()


def test_download_of_a_missing_object_leaves_the_earlier_file(wine, velmor, store, cas):
    folder = wine.c_folder("Восстановление нет объекта")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "нет.bak").write_bytes(b"earlier copy")
    r = s3(velmor, store, cas, "download", "--object", "Sync/win/нет.bak", "--dest",
           wine.windows_path(folder))
    assert r.status == 1, r
    assert "Объект Sync/win/нет.bak не найден в бакете restore-win" in r.error_log
    assert (folder / "нет.bak").read_bytes() == b"earlier copy"
    assert sorted(p.name for p in folder.iterdir()) == ["нет.bak"]


@pytest.mark.parametrize("last", ["erp.bak.", "nul.bak", "COM1.bak", "aux"])
def test_names_windows_would_change_are_refused_and_saved_with_as(wine, velmor, store, cas,
                                                                   last):
    """A key whose last segment Windows would store under another name (a
    trailing dot dropped: over another backup) or open as a device is refused
    before any request; --as saves the object under a name given."""
    data = os.urandom(2048)
    key = f"Sync/win/names/{os.urandom(3).hex()}/{last}"
    store.client().put_object(Bucket=BUCKET, Key=key, Body=data)
    folder = wine.c_folder("Восстановление имён " + os.urandom(3).hex())
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "erp.bak").write_bytes(b"another backup")
    r = s3(velmor, store, cas, "download", "--object", key, "--dest", wine.windows_path(folder))
    assert r.status == 1, r
    assert "недопустимое имя файла" in r.error_log and "--as" in r.error_log, r.error_log
    assert "Скачиваем " not in r.out
    assert sorted(p.name for p in folder.iterdir()) == ["erp.bak"]
    r = s3(velmor, store, cas, "download", "--object", key, "--dest", wine.windows_path(folder),
           "--as", "Восстановлено.bak")
    assert r.status == 0, r
    assert (folder / "Восстановлено.bak").read_bytes() == data
    assert (folder / "erp.bak").read_bytes() == b"another backup"
    assert sorted(p.name for p in folder.iterdir()) == ["erp.bak", "Восстановлено.bak"]

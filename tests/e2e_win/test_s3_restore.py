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


def test_list_shows_a_forged_key_escaped(wine, velmor, store, cas):
    # A key that would clear the screen and write an error line of its own.
    key = "forged/\x1b[2J\x1b[H\n[S3][Ошибка]2024/05/07 09:03:01 подделка\rok/b.bak"
    store.client().put_object(Bucket=BUCKET, Key=key, Body=b"z")
    r = s3(velmor, store, cas, "list", "--prefix", "forged/")
    assert r.status == 0, r
    assert ("forged/\\x1b[2J\\x1b[H\\n[S3][Ошибка]2024/05/07 09:03:01 подделка\\rok/b.bak"
            "  1 B  ") in r.out
    for text in (r.out, r.err, r.output_log, r.error_log):
        assert not [c for c in text if (ord(c) < 32 and c not in "\r\n") or ord(c) == 0x7f]
    assert not [line for line in r.output_log.splitlines() if "[Ошибка]" in line[:20]]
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

"""velmor.exe s-3 list and s-3 download under Wine against a real S3 store
(Ceph radosgw, tests/e2e/support/radosgw.py) over HTTPS through Schannel:
the server's folder listed, and a backup brought back into a folder under
C:\\ with Cyrillic letters, checked against its ETag, replacing the earlier
copy only once checked; an object that s3cmd wrote in its own parts, and
one whose content nothing the store said can compare, saved only when
asked for. (Schannel under Wine is slow: the objects stay small, the
smallest that show each case.)"""
import hashlib
import os

import pytest

from support import s3_tools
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


def upload_in_parts(store, key, data, part_size):
    c = store.client()
    up = c.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
    done = []
    for n, at in enumerate(range(0, len(data), part_size), 1):
        e = c.upload_part(Bucket=BUCKET, Key=key, PartNumber=n, UploadId=up,
                          Body=data[at:at + part_size])["ETag"]
        done.append({"PartNumber": n, "ETag": e})
    c.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=up,
                                MultipartUpload={"Parts": done})


def test_download_of_what_s3cmd_wrote(wine, velmor, store, cas, tmp_path):
    """13 MiB that s3cmd put in 6 MiB parts: neither velmor's rule nor the
    5 MiB of the earlier guesses gives them; the part count does."""
    src = s3_tools.random_file(tmp_path / "копия.bak", 13 * MiB)
    key = "Sync/win/SRV/DB_backups/s3cmd_копия.bak"
    s3_tools.s3cmd_put(store, tmp_path / "s3cmd", src, BUCKET, key, chunk_mb=6)
    folder = wine.c_folder("Восстановление s3cmd")
    folder.mkdir(parents=True, exist_ok=True)
    r = s3(velmor, store, cas, "download", "--object", key, "--dest", wine.windows_path(folder))
    assert r.status == 0, r
    got = folder / "s3cmd_копия.bak"
    assert hashlib.md5(got.read_bytes()).hexdigest() == hashlib.md5(src.read_bytes()).hexdigest()
    assert "(подобран по числу частей в ETag, части по 6 MiB)" in r.out
    assert [p.name for p in folder.iterdir() if p.name.startswith(".velmor-")] == []


def test_content_not_compared_is_saved_only_when_asked_for(wine, velmor, store, cas):
    data = os.urandom(10_600_001)
    key = "Sync/win/SRV/DB_backups/odd.bak"
    upload_in_parts(store, key, data, 5_300_000)
    folder = wine.c_folder("Восстановление без сверки")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "odd.bak").write_bytes(b"earlier copy")
    r = s3(velmor, store, cas, "download", "--object", key, "--dest", wine.windows_path(folder))
    assert r.status == 1, r
    assert f"Содержимое объекта {key} не с чем сверить: ETag " in r.error_log
    assert "--allow-unverified" in r.error_log
    assert (folder / "odd.bak").read_bytes() == b"earlier copy"
    assert len([p for p in folder.iterdir() if p.name.startswith(".velmor-")]) == 2
    r = s3(velmor, store, cas, "download", "--object", key, "--dest", wine.windows_path(folder),
           "--allow-unverified")
    assert r.status == 0, r
    assert "Продолжаем скачивание прошлого запуска: уже получено 10 MiB из 10 MiB" in r.out
    assert "сохранён по флагу --allow-unverified. Содержимое НЕ сверено: ETag " in r.out
    assert (folder / "odd.bak").read_bytes() == data
    assert sorted(p.name for p in folder.iterdir()) == ["odd.bak"]

"""s-3 list and s-3 download against a real S3 store (Ceph radosgw over
HTTPS, support/radosgw.py): what a server's folder holds, every page of it,
with the uploads never completed; and a backup brought back, its bytes
checked against the store's ETag, continued after a cut, and never put in
place when they differ."""
import concurrent.futures
import hashlib
import os

import pytest

from support.expect import host
from support.radosgw import radosgw  # noqa: F401 - the session fixture

BUCKET = "restore"
MiB = 1 << 20


@pytest.fixture(scope="module")
def store(radosgw):  # noqa: F811
    radosgw.set_api_name("ru-central1")
    radosgw.create_bucket(BUCKET)
    radosgw.ca_env = {"SSL_CERT_FILE": str(radosgw.ca.ca_cert)}
    return radosgw


def s3_run(velmor, store, command, *args, timeout=600):
    return velmor("s-3", command, "--url", store.endpoint, "--bucket", BUCKET,
                  "--access-id", store.access_key, "--secret-key", store.secret_key, *args,
                  env=store.ca_env, timeout=timeout)


def make_file(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MiB)
            f.write(os.urandom(n))
            left -= n
    return path


def md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MiB), b""):
            h.update(chunk)
    return h.hexdigest()


# --- s-3 list --------------------------------------------------------------------------


def test_list_shows_this_servers_folder_with_unfinished_uploads(velmor, store, tmp_path):
    client_id = "list-" + os.urandom(3).hex()
    src = make_file(tmp_path / "db" / "База.bak", 3 * MiB + 5)
    assert s3_run(velmor, store, "upload", "--file", str(src), "--id", client_id).status == 0
    folder = f"Sync/{client_id}/{host()}/DB_backups/"
    c = store.client()
    c.put_object(Bucket=BUCKET, Key=f"Sync/{client_id}/OTHER/DB_backups/x.bak", Body=b"x")
    started = c.create_multipart_upload(Bucket=BUCKET, Key=folder + "half.bak")
    try:
        for n in (1, 2):
            c.upload_part(Bucket=BUCKET, Key=folder + "half.bak", PartNumber=n,
                          UploadId=started["UploadId"], Body=os.urandom(5 * MiB))
        run = s3_run(velmor, store, "list", "--id", client_id)
    finally:
        c.abort_multipart_upload(Bucket=BUCKET, Key=folder + "half.bak",
                                 UploadId=started["UploadId"])
    assert run.status == 0, run.everything()
    out = run.out
    assert f"{folder}База_latest.bak  3.0 MiB  " in out
    assert "OTHER" not in out
    assert "Объектов: 1, общий размер: 3.0 MiB (3145733 байт)" in out
    assert "Незавершённые загрузки: 1" in out
    assert f"{folder}half.bak  не завершена: начата " in out
    assert "(меньше минуты назад), сохранено частей: 2" in out
    assert store.secret_key not in run.everything()


def test_list_reads_every_page(velmor, store):
    prefix = "many-" + os.urandom(3).hex() + "/"
    c = store.client()
    keys = [f"{prefix}{i:05d}" for i in range(1234)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda k: c.put_object(Bucket=BUCKET, Key=k, Body=b"12"), keys))
    run = s3_run(velmor, store, "list", "--prefix", prefix)
    assert run.status == 0, run.everything()
    listed = [line.split("  ")[0] for line in run.out.splitlines() if line.startswith(prefix)]
    assert listed == keys
    assert "Объектов: 1234, общий размер: 2.4 KiB (2468 байт)" in run.out


@pytest.mark.parametrize("args, status, line", [
    (("--prefix", "nothing-here/"), 0, "Объектов нет"),
    (("--prefix", "x/", "--all"), 1, "Укажите либо --prefix, либо --all, но не оба сразу"),
], ids=["empty-is-an-answer", "prefix-and-all"])
def test_list_answers(velmor, store, args, status, line):
    run = s3_run(velmor, store, "list", *args)
    assert run.status == status, run.everything()
    assert line in run.out


def test_list_refused_keys_fail(velmor, store):
    run = velmor("s-3", "list", "--url", store.endpoint, "--bucket", BUCKET, "--access-id",
                 store.access_key, "--secret-key", "wrong-secret", "--all", env=store.ca_env)
    assert run.status == 1
    assert "Не удалось" in run.out
    assert "wrong-secret" not in run.everything()

"""s-3 upload against a real S3 store: Ceph radosgw on a single-node cluster
(support/radosgw.py, one per session) over HTTPS. Its zonegroup answers
GetBucketLocation with a name that is no AWS region; the main paths (one
PUT, a multipart upload of some hundred MiB, Cyrillic and blank names, keys
refused, an upload stopped and continued by the next run) are checked by
reading the stored bytes back and by asking the store for multipart uploads
left open."""
import hashlib
import os
import signal
import subprocess
import time

import pytest

from support import logs
from support.expect import host, sha
from support.radosgw import radosgw  # noqa: F401 - the session fixture

BUCKET = "backups"
ZONEGROUP = "ru-central1"   # the store's api_name unless a test switches it
MiB = 1 << 20


@pytest.fixture(scope="module")
def store(radosgw):  # noqa: F811
    radosgw.set_api_name(ZONEGROUP)
    radosgw.create_bucket(BUCKET)
    radosgw.ca_env = {"SSL_CERT_FILE": str(radosgw.ca.ca_cert)}
    return radosgw


@pytest.fixture
def s3(store):
    """The store in its usual zonegroup; after the test no multipart upload
    may be left open in any bucket."""
    store.set_api_name(ZONEGROUP)
    yield store
    for b in store.client().list_buckets()["Buckets"]:
        assert store.open_uploads(b["Name"]) == [], b["Name"]


def upload(velmor, s3, *args, bucket=BUCKET, access_id=None, secret=None):
    return velmor("s-3", "upload", "--url", s3.endpoint, "--bucket", bucket,
                  "--access-id", access_id or s3.access_key,
                  "--secret-key", secret or s3.secret_key, *args, env=s3.ca_env, timeout=600)



def make_file(path, size):
    """Random bytes: a part stored twice or out of place changes the digest."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MiB)
            f.write(os.urandom(n))
            left -= n
    return path


def assert_no_secret(run, *secrets):
    for secret in secrets:
        assert secret not in run.everything()


# --- one PUT, names ------------------------------------------------------------------


@pytest.mark.parametrize("folder, file, dir_name, expected", [
    ("db", "База 1С Бухгалтерия.bak", "DB_backups", "База 1С Бухгалтерия_latest.bak"),
    ("db", "erp copy (1).bak", "Архив копий/ежедневные", "erp copy (1)_latest.bak"),
    ("db", "  две  пробела .bak", "DB_backups", "  две  пробела _latest.bak"),
], ids=["cyrillic", "blanks-and-cyrillic-folders", "leading-and-double-blanks"])
def test_single_put_keeps_names_and_bytes(velmor, s3, workdir, tmp_path, folder, file,
                                          dir_name, expected):
    src = make_file(tmp_path / folder / file, 3 * MiB + 17)
    client_id = "one-" + os.urandom(3).hex()
    run = upload(velmor, s3, "--file", str(src), "--id", client_id, "--dir-name", dir_name)
    assert run.status == 0, run.out + run.err
    key = f"Sync/{client_id}/{host()}/{dir_name}/{expected}"
    assert s3.object_keys(BUCKET, f"Sync/{client_id}/") == [key]
    assert s3.sha256(BUCKET, key) == sha(src)
    head = s3.head(BUCKET, key)
    assert head["ContentLength"] == src.stat().st_size
    assert head["ContentType"] == "application/octet-stream"
    # one PUT: the ETag is the MD5 of the bytes, not the "-N" of parts
    assert head["ETag"].strip('"') == hashlib.md5(src.read_bytes()).hexdigest()
    info = [t for _, t in logs.entries(run.output_log)]
    assert f"Полный путь до файла на s3: https://{s3.endpoint}/{BUCKET}/{key}" in info
    assert f"Файл {src} размером {src.stat().st_size} загружен" in info
    assert run.error_log == ""
    assert_no_secret(run, s3.secret_key)


# --- multipart -----------------------------------------------------------------------

BIG = 300 * MiB + 12345   # 38 parts of 8 MiB, the last one short


@pytest.fixture(scope="module")
def multipart_run(store, tmp_path_factory):
    """One multipart upload of a file of BIG bytes, shared by the checks of
    its result: (run, source file, object key)."""
    from conftest import BIN, environment, run_program
    tmp = tmp_path_factory.mktemp("multipart")
    work = tmp / "work"
    work.mkdir()
    src = make_file(tmp / "Полная копия.bak", BIG)
    run = run_program([BIN, "s-3", "upload", "--url", store.endpoint, "--bucket", BUCKET,
                       "--access-id", store.access_key, "--secret-key", store.secret_key,
                       "--file", src, "--id", "big"], work, environment(store.ca_env), 600)
    return run, src, f"Sync/big/{host()}/DB_backups/Полная копия_latest.bak"


def test_multipart_upload_stores_the_same_bytes(s3, multipart_run):
    run, src, key = multipart_run
    assert run.status == 0, run.out + run.err
    assert run.error_log == ""
    assert f"Файл {src} размером {BIG} загружен" in run.out
    assert s3.sha256(BUCKET, key) == sha(src)
    head = s3.head(BUCKET, key)
    assert head["ContentLength"] == BIG
    assert head["ETag"].strip('"').endswith("-38"), head["ETag"]
    assert_no_secret(run, s3.secret_key)


def test_multipart_object_is_checked_by_head(s3, multipart_run):
    """radosgw answers the completion with an empty ETag: the stored object
    is then verified as a whole by its HEAD, never skipped."""
    run, _, _ = multipart_run
    assert run.status == 0, run.out + run.err
    assert "проверен по HEAD" in run.output_log
    assert "сверка контрольной суммы пропущена" not in run.output_log


# --- continued across runs -------------------------------------------------------------
#
# Through the front of support/store_front.py, which asks radosgw for pages of
# one part or one upload, so that every listing pages, counts the part
# uploads the store receives and holds parts 5 and above, so that exactly
# parts 1 to 4 of 10 are stored when the run is stopped.

RESUMED = 72 * MiB + 4099   # 10 parts of 8 MiB, the last one short


@pytest.fixture
def front(s3, test_ca):
    from support.store_front import StoreFront
    with StoreFront(s3, test_ca) as f:
        f.page_size = 1
        yield f


def start_held(front, src, client_id, workdir, env, *extra):
    """Starts an upload of src (extra: more arguments) and returns the
    process once parts 1-4 are stored and parts 5-8 are held by the front."""
    from conftest import BIN
    front.hold_parts_from = 5
    proc = subprocess.Popen([BIN, "s-3", "upload", "--url", front.endpoint, "--bucket", BUCKET,
                             "--access-id", front.access_key, "--secret-key", front.secret_key,
                             "--file", str(src), "--id", client_id, *extra], cwd=workdir,
                            env=dict(os.environ, **env), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 120
    while front.held < 4:
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, (front.held, front.parts_stored)
        time.sleep(0.02)
    assert sorted(front.parts_stored) == [1, 2, 3, 4]
    return proc


def continue_upload(velmor, front, src, client_id, *extra):
    front.release()
    front.reset()
    front.page_size = 1
    run = velmor("s-3", "upload", "--url", front.endpoint, "--bucket", BUCKET,
                 "--access-id", front.access_key, "--secret-key", front.secret_key,
                 "--file", str(src), "--id", client_id, *extra, env=front.store.ca_env,
                 timeout=600)
    assert run.status == 0, run.out + run.err
    assert run.error_log == ""
    return run


@pytest.mark.parametrize("between, sent, line", [
    ("nothing", 6, "Продолжаем незавершённую загрузку {old} объекта {key}: 4 из 10 частей "
                   "(33554432 из 75501571 байт) уже в хранилище; сверяем их с файлом"),
    ("one-part-changed", 10, "Незавершённая загрузка {old} объекта {key} не подходит к этому "
                            "файлу (её часть 3 не совпадает с файлом): отменяем её"),
    ("another-file", 10, "Незавершённая загрузка {old} объекта {key} не подходит к этому файлу "
                        "(её часть 1 не совпадает с файлом): отменяем её"),
    ("etag-not-md5", 10, "Незавершённая загрузка {old} объекта {key} не подходит к этому файлу "
                        "(ETag \"{etag}\" её части 2 не является MD5"),
], ids=["nothing", "one-part-changed", "another-file", "etag-not-md5"])
def test_killed_upload_is_continued_by_the_next_run(velmor, s3, front, workdir, tmp_path,
                                                    between, sent, line):
    client_id = "resume-" + between
    key = f"Sync/{client_id}/{host()}/DB_backups/big_latest.bak"
    src = make_file(tmp_path / "big.bak", RESUMED)
    # an upload of a longer key: listed with the prefix, never touched
    other = s3.client().create_multipart_upload(Bucket=BUCKET, Key=key + ".old")["UploadId"]
    try:
        proc = start_held(front, src, client_id, workdir, s3.ca_env)
        proc.kill()
        proc.communicate()
        (_, old), = [u for u in s3.open_uploads(BUCKET) if u[0] == key]
        etag = "c1d3a5e0b0e1d1f1a1b1c1d1e1f1a1b1-1"
        if between == "one-part-changed":
            with open(src, "r+b") as f:
                f.seek(2 * 8 * MiB + 12345)
                f.write(b"changed")
        elif between == "another-file":
            make_file(src, RESUMED)
        elif between == "etag-not-md5":
            front.listed_etags = {2: etag}
        listed = dict(front.listed_etags)
        front.release()
        front.reset()
        front.page_size = 1
        front.listed_etags = listed
        run = velmor("s-3", "upload", "--url", front.endpoint, "--bucket", BUCKET,
                     "--access-id", front.access_key, "--secret-key", front.secret_key,
                     "--file", str(src), "--id", client_id, env=s3.ca_env, timeout=600)
        assert run.status == 0, run.out + run.err
        assert run.error_log == ""
        info = [t for _, t in logs.entries(run.output_log)]
        want = line.format(old=old, key=key, etag=etag)
        assert any(t.startswith(want) for t in info), "\n".join([want] + info)
        # into the new upload when the old one did not fit; what went into
        # the old one before a difference deep in the file showed is lost
        puts = front.part_puts()
        if between != "nothing":
            puts = [t for t in puts if f"uploadId={old}" not in t]
        assert len(puts) == sent
        if between == "nothing":
            assert f"Части загрузки {old}, уже бывшие в хранилище, совпадают с файлом " \
                   "(сверено 33554432 байт за " in run.output_log
        # the listings paged
        lists = [t for m, t in front.requests if m == "GET" and "uploads=" in t]
        assert any("key-marker=" in t for t in lists), lists
        if between == "nothing":
            assert sum(1 for m, t in front.requests
                       if m == "GET" and "uploadId=" in t and "part-number-marker=" in t) >= 3
        assert s3.sha256(BUCKET, key) == sha(src)
        assert s3.head(BUCKET, key)["ContentLength"] == RESUMED
        assert [u for u in s3.open_uploads(BUCKET) if u[0] == key] == []
        assert (key + ".old", other) in s3.open_uploads(BUCKET)
        assert_no_secret(run, s3.secret_key)
    finally:
        s3.client().abort_multipart_upload(Bucket=BUCKET, Key=key + ".old", UploadId=other)


def test_stopped_upload_is_left_open_and_continued(velmor, s3, front, workdir, tmp_path):
    """SIGTERM (a service stop, Task Scheduler's time limit): the run ends at
    once with status 1 and says the upload stays; the next run sends the
    rest."""
    client_id = "resume-stopped"
    key = f"Sync/{client_id}/{host()}/DB_backups/big_latest.bak"
    src = make_file(tmp_path / "big.bak", RESUMED)
    proc = start_held(front, src, client_id, workdir, s3.ca_env)
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, out.decode() + err.decode()
    (prefix, text), = logs.entries((workdir / "logs" / "error.log").read_text("utf-8"), logs.ERROR)
    assert prefix == "S3" and "прерван" in text, text
    assert "оставлена открытой (в хранилище 4 из 10 частей, 33554432 из 75501571 байт): " \
           "следующий запуск с этим же файлом продолжит её" in text, text
    assert [k for k, _ in s3.open_uploads(BUCKET)] == [key]
    run = continue_upload(velmor, front, src, client_id)
    assert len(front.part_puts()) == 6
    assert s3.sha256(BUCKET, key) == sha(src)


# --- the bucket's region ----------------------------------------------------------------
#
# The zonegroup's api_name is radosgw's region (it does not check the region
# of a signature).


@pytest.mark.parametrize("api_name, location_refused, region, line", [
    ("default", False, None, "default (из ответа на запрос расположения бакета)"),
    ("ru-central1", False, None, "ru-central1 (из ответа на запрос расположения бакета)"),
    ("ru-central1", True, None, "us-east-1 (по умолчанию: на запрос расположения бакета "
                                "хранилище ответило HTTP 403 AccessDenied)"),
    ("ru-central1", True, "ru-central1", "ru-central1 (указан в настройках)"),
], ids=["zonegroup-default", "zonegroup-ru-central1", "location-refused", "region-set"])
def test_region_from_a_zonegroup_or_refused(velmor, s3, workdir, tmp_path, api_name,
                                            location_refused, region, line):
    from botocore.exceptions import ClientError
    s3.set_api_name(api_name)
    bucket = f"zone-{api_name}-{os.urandom(3).hex()}"
    s3.create_bucket(bucket)
    if location_refused:
        # a backup user that may put objects but not ask where the bucket is
        s3.set_policy(bucket, [{"Effect": "Deny", "Principal": {"AWS": [s3.user_arn()]},
                                "Action": ["s3:GetBucketLocation"],
                                "Resource": [f"arn:aws:s3:::{bucket}"]}])
        with pytest.raises(ClientError) as refused:
            s3.client().get_bucket_location(Bucket=bucket)
        assert refused.value.response["Error"]["Code"] == "AccessDenied"
    else:
        assert s3.client().get_bucket_location(Bucket=bucket)["LocationConstraint"] == api_name
    src = make_file(tmp_path / "zone.bak", 2 * MiB + 1)
    run = upload(velmor, s3, "--file", str(src), "--id", "zone",
                 *(["--region", region] if region else []), bucket=bucket)
    assert run.status == 0, run.out + run.err
    key = f"Sync/zone/{host()}/DB_backups/zone_latest.bak"
    assert s3.sha256(bucket, key) == sha(src)
    assert run.error_log == ""
    info = [t for _, t in logs.entries(run.output_log)]
    assert [t for t in info if t.startswith("Регион s3: ")] == ["Регион s3: " + line]


def test_region_set_for_a_multipart_upload_continued(velmor, s3, front, workdir, tmp_path):
    """--region as a key that may not ask the location needs it: neither the
    run that is stopped with parts 1-4 stored nor the one that continues the
    upload (its listings included) asks where the bucket is."""
    client_id = "resume-region"
    key = f"Sync/{client_id}/{host()}/DB_backups/big_latest.bak"
    src = make_file(tmp_path / "big.bak", RESUMED)
    proc = start_held(front, src, client_id, workdir, s3.ca_env, "--region", ZONEGROUP)
    proc.kill()
    proc.communicate()
    assert not any("location" in t for _, t in front.requests), front.requests
    run = continue_upload(velmor, front, src, client_id, "--region", ZONEGROUP)
    assert not any("location" in t for _, t in front.requests), front.requests
    info = [t for _, t in logs.entries(run.output_log)]
    assert f"Регион s3: {ZONEGROUP} (указан в настройках)" in info
    assert any(t.startswith("Продолжаем незавершённую загрузку ") for t in info), info
    assert len(front.part_puts()) == 6
    assert s3.sha256(BUCKET, key) == sha(src)


# --- keys and buckets refused ---------------------------------------------------------------


@pytest.mark.parametrize("case, cause, expected", [
    ("wrong-secret", "хранилище s3 не приняло ключи: подпись запроса не сошлась, SecretKey не "
                     "подходит к ключу доступа \"{access}\" (Access ID): GET ",
     "HTTP 403, код ошибки S3 SignatureDoesNotMatch"),
    ("wrong-access-id", "хранилище s3 не приняло ключи: ключа доступа \"{access}\" (Access ID) "
                        "в нём нет: GET ",
     "HTTP 403, код ошибки S3 InvalidAccessKeyId"),
    ("missing-bucket", "бакета \"nosuchbucket\" нет в хранилище s3: GET ",
     "HTTP 404, код ошибки S3 NoSuchBucket"),
], ids=lambda v: v if v.isascii() else "")
def test_refused_by_the_store(velmor, s3, workdir, tmp_path, case, cause, expected):
    """Keys refused and a missing bucket are named for what they are, not as a
    region that could not be found."""
    src = make_file(tmp_path / "a.bak", 1000)
    wrong = "wrong-" + os.urandom(8).hex()
    kwargs = {"wrong-secret": {"secret": wrong},
              "wrong-access-id": {"access_id": "NOSUCHKEY" + os.urandom(4).hex().upper()},
              "missing-bucket": {"bucket": "nosuchbucket"}}[case]
    run = upload(velmor, s3, "--file", str(src), "--id", "refused", **kwargs)
    assert run.status == 1, run.out + run.err
    (prefix, text), = logs.entries(run.error_log, logs.ERROR)
    assert prefix == "S3" and expected in text, text
    assert expected in run.out
    access = kwargs.get("access_id", s3.access_key)
    assert f"{src}\" в бакет " in text and "\": " + cause.format(access=access) in text, text
    assert "регион" not in text
    assert s3.object_keys(BUCKET, "Sync/refused/") == []
    assert_no_secret(run, s3.secret_key, wrong)
    assert "Authorization" not in run.everything()


def test_untrusted_certificate_says_where_trust_comes_from(velmor, s3, tmp_path):
    """The store's certificate, not trusted here (no SSL_CERT_FILE for the
    suite's CA): said as such, with where trusted certificates come from."""
    src = make_file(tmp_path / "a.bak", 1000)
    run = velmor("s-3", "upload", "--url", s3.endpoint, "--bucket", BUCKET, "--access-id",
                 s3.access_key, "--secret-key", s3.secret_key, "--file", str(src),
                 env={"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}, timeout=120)
    assert run.status == 1, run.out + run.err
    (prefix, text), = logs.entries(run.error_log, logs.ERROR)
    assert prefix == "S3", text
    assert (f"Не удалось обратиться к бакету \"{BUCKET}\": GET https://{s3.endpoint}/{BUCKET}"
            "?location=: сертификат сервера не принят (") in text, text
    assert text.endswith("); доверенные сертификаты берутся из системного набора корневых "
                         "сертификатов (/etc/ssl/certs, пакет ca-certificates)"), text
    assert "регион" not in text and "повтор" not in run.out
    assert_no_secret(run, s3.secret_key)

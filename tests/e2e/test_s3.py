"""s-3 upload against s3rver behind the strict front of support/s3_front.py
(SigV4 checked with botocore, the bucket in a region of its own, real
multipart behaviour): object names, the lines of a run, keys from Vault,
the errors, large files in parts, failures that must leave nothing open."""
import hashlib
import http.client
import os
import pathlib
import shutil
import ssl
import subprocess
import threading

import pytest

from support import logs
from support.expect import host, sha
from support.s3_front import S3Front, s3rver_available
from support.shaping_proxy import ShapingProxy

BUCKET = "backups"
MiB = 1 << 20


@pytest.fixture(scope="module")
def store(test_ca):
    front = S3Front(test_ca, buckets=(BUCKET,)).start()
    front.ca_env = test_ca.env()
    yield front
    front.stop()


@pytest.fixture
def s3(store):
    """The store, with failures and hooks cleared; after the test no
    multipart upload may be left open."""
    store.reset()
    yield store
    assert store.open_uploads() == []


def upload(velmor, s3, *args, secret=None, env=None):
    full = dict(s3.ca_env)
    full.update(env or {})
    return velmor("s-3", "upload", "--url", s3.endpoint, "--bucket", BUCKET,
                  "--access-id", s3.access_key, "--secret-key", secret or s3.secret_key, *args,
                  env=full, timeout=300)



def stored_sha(s3, key, tmp_path):
    dest = tmp_path / "stored.bin"
    n = s3.get_object(BUCKET, key, dest)
    assert n is not None, f"{key} not stored"
    digest = sha(dest)
    dest.unlink()
    return digest


def make_file(path, size, pattern=b"velmor"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes((pattern * (size // len(pattern) + 1))[:size])
    return path


def make_sparse(path, size):
    """A file of that size, mostly holes, with data at a few places so that a
    misplaced part changes the bytes."""
    with open(path, "wb") as f:
        f.truncate(size)
        for i, off in enumerate(range(0, size, 37 * MiB + 4099)):
            f.seek(off)
            f.write(f"block {i} at {off}".encode() * 100)
    return path


# --- the front is honest -----------------------------------------------------------


def test_front_checks_signatures_like_a_real_store(s3, tmp_path):
    import boto3
    from botocore.config import Config
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    client = boto3.client("s3", endpoint_url=s3.url, aws_access_key_id=s3.access_key,
                          aws_secret_access_key=s3.secret_key, region_name=s3.region,
                          verify=s3.ca_env["SSL_CERT_FILE"],
                          config=Config(s3={"addressing_style": "path"}))
    client.put_object(Bucket=BUCKET, Key="honest/boto3.txt", Body=b"boto3")
    assert s3.get_object(BUCKET, "honest/boto3.txt") == b"boto3"

    # rclone (Go SDK, its own signer) through the same front
    src = make_file(tmp_path / "rclone.bin", 12 * MiB + 5)
    env = {k: v for k, v in os.environ.items() if k != "AWS_CA_BUNDLE"}
    env.update(RCLONE_S3_PROVIDER="Other", RCLONE_S3_ACCESS_KEY_ID=s3.access_key,
               RCLONE_S3_SECRET_ACCESS_KEY=s3.secret_key, RCLONE_S3_ENDPOINT=s3.url,
               RCLONE_S3_REGION=s3.region, RCLONE_S3_FORCE_PATH_STYLE="true")
    rc = subprocess.run(["rclone", "copyto", "--config", "/dev/null", "--retries", "1",
                    "--low-level-retries", "1", "--ca-cert", s3.ca_env["SSL_CERT_FILE"],
                    "--s3-chunk-size", "5M", "--s3-upload-cutoff", "5M",
                    str(src), f":s3:{BUCKET}/honest/rclone.bin"],
                   env=env, timeout=120, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert rc.returncode == 0, rc.stdout.decode()
    assert stored_sha(s3, "honest/rclone.bin", tmp_path) == sha(src)

    # one byte of a valid signature changed: refused
    req = AWSRequest(method="GET", url=f"{s3.url}/{BUCKET}/honest/boto3.txt",
                     headers={"x-amz-content-sha256": hashlib.sha256(b"").hexdigest()})
    S3SigV4Auth(Credentials(s3.access_key, s3.secret_key), "s3", s3.region).add_auth(req)

    def get(authorization):
        ctx = ssl.create_default_context(cafile=s3.ca_env["SSL_CERT_FILE"])
        conn = http.client.HTTPSConnection("localhost", s3.port, context=ctx)
        headers = dict(req.headers.items())
        headers["Authorization"] = authorization
        conn.request("GET", f"/{BUCKET}/honest/boto3.txt", headers=headers)
        r = conn.getresponse()
        return r.status, r.read()

    good = req.headers["Authorization"]
    assert get(good) == (200, b"boto3")
    last = good[-1]
    status, body = get(good[:-1] + ("0" if last != "0" else "1"))
    assert status == 403 and b"<Code>SignatureDoesNotMatch</Code>" in body


# --- object names and lines of a run -------------------------------------------------


@pytest.mark.parametrize("postfix, dir_name, files, folders, expected", [
    # a named file: its own name, postfix before the extension
    ("latest", None, ["db/erp.bak"], [], ["erp_latest.bak"]),
    # a folder: the newest file, named after the folder holding it
    ("latest", None, [], ["ERP"], ["ERP_latest.bak"]),
    # an empty postfix, a file without extension, a double extension
    ("", None, ["x/dump", "x/a.tar.gz"], [], ["dump", "a.tar.gz"]),
    ("latest", None, ["x/a.tar.gz"], [], ["a.tar_latest.gz"]),
    # files and folders together: named files first, all named after their folder
    ("latest", None, ["x/y.bak"], ["ERP"], ["x_latest.bak", "ERP_latest.bak"]),
    # a folder name with a slash makes two levels
    ("latest", "foo/bar", ["db/erp.bak"], [], ["erp_latest.bak"]),
], ids=["file", "folder", "no-postfix", "double-ext", "file-and-folder", "nested-dir-name"])
def test_object_names(velmor, s3, workdir, tmp_path, postfix, dir_name, files, folders, expected):
    src = tmp_path / "src"
    make_file(src / "db" / "erp.bak", 1000, b"erp")
    make_file(src / "x" / "dump", 10, b"d")
    make_file(src / "x" / "a.tar.gz", 20, b"t")
    make_file(src / "x" / "y.bak", 30, b"y")
    make_file(src / "ERP" / "old.bak", 40, b"o")
    newest = make_file(src / "ERP" / "erp_2024_05_01.bak", 50, b"n")
    os.utime(src / "ERP" / "old.bak", (1_600_000_000, 1_600_000_000))
    args = ["--postfix", postfix, "--id", "cl-" + os.urandom(3).hex()]
    if dir_name:
        args += ["--dir-name", dir_name]
    if files:
        args += ["--file", ",".join(str(src / f) for f in files)]
    if folders:
        args += ["--dir-scan", ",".join(str(src / f) for f in folders)]
    run = upload(velmor, s3, *args)
    assert run.status == 0, run.out + run.err
    client_id = args[3]
    base = f"Sync/{client_id}/{host()}/{dir_name or 'DB_backups'}/"
    sources = [src / f for f in files] + [newest for _ in folders]
    for name, source in zip(expected, sources):
        assert s3.get_object(BUCKET, base + name) == source.read_bytes(), name
    assert sorted(k for k in s3.object_keys(BUCKET) if k.startswith(f"Sync/{client_id}/")) == \
        sorted(base + n for n in expected)
    info = logs.entries(run.output_log)
    uploaded = [t for p, t in info if t.startswith("Файл ")]
    assert uploaded == [f"Файл {s} размером {s.stat().st_size} загружен" for s in sources]


def test_lines_of_a_run_with_vault_and_a_folder(velmor, s3, workdir, tmp_path, vault_server):
    vault_server.put_secret("secrets", "Internal/Services/S3/Velmor",
                            {"AccessId": s3.access_key, "SecretKey": s3.secret_key})
    folder = tmp_path / "Backups"
    newest = make_file(folder / "base_2024.bak", 4321)
    conf = workdir / "velmor.yaml"
    conf.write_text(
        "useVault: true\n"
        f"s3:\n  url: {s3.endpoint}\n  bucket: {BUCKET}\n  upload:\n    id: velmor\n"
        f"    postfix: latest\n    dirScan: {folder}\n    dirPrefix: Sync\n    dirName: DB_backups\n"
        f"vault:\n  url: {vault_server.url}\n  roleId: {vault_server.role_id}\n"
        f"  secretId: {vault_server.secret_id}\n  s3Secrets:\n    apiKeySecrets: secrets\n"
        "    secretPath: Internal/Services/S3/Velmor\n    accessId: AccessId\n    secretKey: SecretKey\n",
        "utf-8")
    run = velmor("s-3", "upload", "--config-file", str(conf), env=s3.ca_env)
    assert run.status == 0, run.out + run.err
    key = f"Sync/velmor/{host()}/DB_backups/Backups_latest.bak"
    assert logs.entries(run.output_log) == [
        ("S3", "Загружаем данные в S3"),
        ("Vault", "Указано использование Vault, получаем логин и пароль из него"),
        ("VAULT", "Получаем данные по S3"),
        ("VAULT", f"Подключаемся к vault серверу по пути {vault_server.url}"),
        ("VAULT", "Вход в vault с помощью аутентификации approle методом; roleId: "
                  f"{vault_server.role_id}"),
        ("VAULT", "Вход в vault с помощью approle метода: УСПЕХ!"),
        ("VAULT", "Подключение к vault: УСПЕХ!"),
        ("VAULT", "Путь к секрету:secrets/data/Internal/Services/S3/Velmor"),
        ("VAULT", "Успешное получение AccessId - AccessId SecretKey"),
        ("S3", f"Адрес s3: {s3.endpoint}"),
        ("S3", f"Access ID: {s3.access_key}"),
        ("S3", f"Имя сервера: {host()}"),
        ("S3", f"Будем искать самый актуальный файл в папке: {folder}"),
        ("S3", f"Самый актуальный файл: {newest}"),
        ("S3", f"Полный путь до файла на s3: https://{s3.endpoint}/{BUCKET}/{key}"),
        ("S3", f"Регион s3: {s3.region} (из ответа на запрос расположения бакета)"),
        ("S3", f"Файл {newest} размером 4321 загружен"),
    ]
    assert run.error_log == ""
    assert s3.get_object(BUCKET, key) == newest.read_bytes()
    for secret in (s3.secret_key, vault_server.secret_id):
        assert secret not in run.everything()
        assert secret not in "\n".join(s3.header_log)


def test_secret_key_given_means_no_vault(velmor, s3, workdir, tmp_path, vault_server):
    f = make_file(tmp_path / "a.bak", 10)
    conf = workdir / "velmor.yaml"
    conf.write_text(
        f"useVault: true\ns3:\n  accessId: {s3.access_key}\n  secretKey: {s3.secret_key}\n"
        f"  url: {s3.endpoint}\n  bucket: {BUCKET}\n  upload:\n    id: novault\n"
        f"    file: {f}\n    dirPrefix: Sync\n    dirName: DB_backups\n"
        f"vault:\n  url: {vault_server.url}\n  roleId: {vault_server.role_id}\n"
        f"  secretId: {vault_server.secret_id}\n", "utf-8")
    run = velmor("s-3", "upload", "--config-file", str(conf), env=s3.ca_env)
    assert run.status == 0, run.out + run.err
    assert s3.get_object(BUCKET, f"Sync/novault/{host()}/DB_backups/a.bak") == f.read_bytes()
    assert vault_server.requests == []
    assert "Vault" not in run.output_log


def test_blank_items_empty_folder_and_a_blank_after_a_comma(velmor, s3, workdir, tmp_path):
    """A folder of the list without files fails the run, but only after the
    other sources went: a partial night still ships what exists."""
    empty = tmp_path / "empty"
    empty.mkdir()
    # " b.bak" (blank included) is a file of its own in the working folder
    (workdir / " b.bak").write_bytes(b"blank-named")
    run = upload(velmor, s3, "--file", " b.bak,, ", "--dir-scan", f" ,{empty}",
                 "--id", "blanks", "--postfix", "")
    assert run.status == 1, run.out + run.err
    info = [t for _, t in logs.entries(run.output_log)]
    assert f"В папке {empty} нет ни одного файла: из неё загружать нечего" in info
    assert not any(t.startswith("Самый актуальный файл:") for t in info)
    base = f"Sync/blanks/{host()}/DB_backups/"
    # with a folder list set, every file is named after its folder: "." here
    assert [t for t in info if t.startswith("Файл ")] == ["Файл  b.bak размером 11 загружен"]
    assert s3.get_object(BUCKET, base + "..bak") == b"blank-named"
    assert [t for _, t in logs.entries(run.error_log, logs.ERROR)] == [
        f"Загружено файлов: 1, но в папке {empty} нет ни одного файла: из неё ничего не загружено"]


def test_a_run_that_sends_nothing_fails(velmor, s3, workdir, tmp_path):
    """Blank lists, a mistyped key in the settings file, empty folders: exit
    1 with the reason in error.log, and no request reaches the store."""
    empty, empty2 = tmp_path / "empty", tmp_path / "пустая"
    (empty / "sub").mkdir(parents=True)
    empty2.mkdir()
    conf = workdir / "typo.yaml"
    conf.write_text(f"s3:\n  url: {s3.endpoint}\n  bucket: {BUCKET}\n"
                    f"  accessId: {s3.access_key}\n  secretKey: {s3.secret_key}\n"
                    f"  upload:\n    DirScan: {empty}\n", "utf-8")
    none = ("Нечего загружать: не указано ни одного файла (--file, ключ s3.upload.file) и ни "
            "одной папки (--dir-scan, ключ s3.upload.dirScan). Если они заданы в файле "
            "настроек, проверьте написание ключей: регистр букв в них важен")
    for args, expected in [
        (["--file", " ", "--dir-scan", "  "], none),
        (["--file", " , ,"], none),
        (["--dir-scan", f"{empty},{empty2}"],
         f"Нечего загружать: в папках {empty}, {empty2} нет ни одного файла"),
    ]:
        before = len(s3.requests)
        run = upload(velmor, s3, *args)
        assert run.status == 1, (args, run.out + run.err)
        assert [t for _, t in logs.entries(run.error_log, logs.ERROR)] == [expected], args
        assert len(s3.requests) == before, args
    run = velmor("s-3", "upload", "--config-file", str(conf), env=s3.ca_env)
    assert run.status == 1, run.out + run.err
    assert [t for _, t in logs.entries(run.error_log, logs.ERROR)] == [none]


# --- errors -----------------------------------------------------------------------


@pytest.mark.parametrize("case", [
    "no-lists", "no-secret", "vault-without-config", "scheme", "wrong-secret", "wrong-access-id",
    "missing-bucket", "missing-folder", "missing-file",
])
def test_errors(velmor, s3, workdir, tmp_path, case):
    f = make_file(tmp_path / "a.bak", 100)
    base = ["s-3", "upload", "--url", s3.endpoint, "--bucket", BUCKET,
            "--access-id", s3.access_key]
    secret = ["--secret-key", s3.secret_key]
    wrong = "wrong-" + os.urandom(8).hex()
    args, expected = {
        "no-lists": (base + secret, "Для загрузки данных в s3, должен быть заполнен один из "
                     "параметров --dir-scan или --file, либо существовать файл настроек"),
        "no-secret": (base + ["--file", str(f)], "Не указан SecretKey для S3 и не указано "
                      "использование vault для получения пароля"),
        "vault-without-config": (base + ["--file", str(f), "--use-vault"],
                                 "Не указан путь до файла настроек Vault для работы"),
        "scheme": (["s-3", "upload", "--url", "https://" + s3.endpoint, "--bucket", BUCKET,
                    "--access-id", s3.access_key] + secret + ["--file", str(f)],
                   f"Адрес s3 \"https://{s3.endpoint}\" указан со схемой"),
        "wrong-secret": (base + ["--secret-key", wrong, "--file", str(f)],
                         "HTTP 403, код ошибки S3 SignatureDoesNotMatch"),
        "wrong-access-id": (["s-3", "upload", "--url", s3.endpoint, "--bucket", BUCKET,
                             "--access-id", "NOSUCHKEY"] + secret + ["--file", str(f)],
                            "HTTP 403, код ошибки S3 InvalidAccessKeyId"),
        "missing-bucket": (["s-3", "upload", "--url", s3.endpoint, "--bucket", "nosuchbucket",
                            "--access-id", s3.access_key] + secret + ["--file", str(f)],
                           "HTTP 404, код ошибки S3 NoSuchBucket"),
        "missing-folder": (base + secret + ["--dir-scan", str(tmp_path / "nope")],
                           "Ошибка в получении актуального файла: "),
        "missing-file": (base + secret + ["--file", str(tmp_path / "nope.bak")],
                         f"Не удалось загрузить файл \"{tmp_path / 'nope.bak'}\""),
    }[case]
    run = velmor(*args, env=s3.ca_env)
    assert run.status == 1, run.out + run.err
    errors = logs.entries(run.error_log, logs.ERROR)
    assert len(errors) == 1 and errors[0][0] == "S3", errors
    assert expected in errors[0][1]
    assert expected in run.out
    if case == "no-lists":
        assert logs.entries(run.output_log) == []
    for secret_value in (s3.secret_key, wrong):
        assert secret_value not in run.everything()
        assert secret_value not in s3.header_log_path.read_text("utf-8")
    assert "Authorization" not in run.everything()


# --- large files -------------------------------------------------------------------


def test_large_file_goes_in_parts_with_identical_bytes(velmor, s3, workdir, tmp_path):
    src = make_sparse(tmp_path / "big.bak", 300 * MiB + 12345)
    run = upload(velmor, s3, "--file", str(src), "--id", "big")
    assert run.status == 0, run.out + run.err
    key = f"Sync/big/{host()}/DB_backups/big_latest.bak"
    assert f"Файл {src} размером {src.stat().st_size} загружен" in run.out
    assert stored_sha(s3, key, tmp_path) == sha(src)
    parts = [t for m, t in s3.requests if m == "PUT" and "partNumber=" in t]
    assert len(parts) == 38  # 8 MiB parts
    assert len(s3.completed) >= 1


@pytest.mark.parametrize("parallel, at_once", [(None, 4), ("1", 1), ("3", 3)],
                         ids=["default-four", "one", "three"])
def test_parts_overlap_over_a_far_link(velmor, s3, workdir, tmp_path, parallel, at_once):
    """Through a link with 25 ms each way and a per-connection cap, as many
    parts are received at one moment as --parallel asks (4 by default)."""
    src = make_sparse(tmp_path / "far.bak", 72 * MiB + 1)  # 9 parts
    with ShapingProxy(s3.port, delay_ms=25, rate=16_000_000, max_seconds=120) as link:
        args = ["--file", str(src), "--id", "far"] + (["--parallel", parallel] if parallel else [])
        run = velmor("s-3", "upload", "--url", link.endpoint, "--bucket", BUCKET,
                     "--access-id", s3.access_key, "--secret-key", s3.secret_key, *args,
                     env=s3.ca_env, timeout=120)
    assert run.status == 0, run.out + run.err
    assert link.connections >= at_once
    assert s3.parts_at_once == at_once
    assert stored_sha(s3, f"Sync/far/{host()}/DB_backups/far_latest.bak", tmp_path) == sha(src)


@pytest.mark.parametrize("value", ["17", "-1"])
def test_parts_in_flight_out_of_range(velmor, s3, workdir, tmp_path, value):
    src = make_file(tmp_path / "a.bak", 100)
    run = upload(velmor, s3, "--file", str(src), f"--parallel={value}")
    assert run.status == 1, run.out + run.err
    (prefix, text), = logs.entries(run.error_log, logs.ERROR)
    assert prefix == "S3" and text == ("Число одновременно загружаемых частей (--parallel) "
                                       f"должно быть от 1 до 16, указано {value}"), text
    assert s3.requests == []


@pytest.mark.parametrize("failure, part, expected", [
    ("500", 3, "часть 3: не загружено и после 4 попыток, последняя причина: PUT"),
    ("403", 2, "часть 2: PUT"),
    ("cut", 4, "часть 4: не загружено и после 4 попыток"),
], ids=["server-error-every-time", "refused-no-retry", "connection-cut-every-time"])
def test_failed_part_ends_the_run(velmor, s3, workdir, tmp_path, failure, part, expected):
    """A refusal aborts the upload; trouble that outlasts the retries leaves
    it for the next run, which sends only the parts that are missing."""
    src = make_sparse(tmp_path / "part.bak", 72 * MiB)
    s3.fail_part(part, failure, times=100)
    run = upload(velmor, s3, "--file", str(src), "--id", "fail-" + failure)
    assert run.status == 1, run.out + run.err
    (prefix, text), = logs.entries(run.error_log, logs.ERROR)
    assert prefix == "S3" and expected in text, text
    tries = [t for m, t in s3.requests if m == "PUT" and f"partNumber={part}&" in t]
    retried = [t for _, t in logs.entries(run.output_log) if "повторяем через" in t]
    assert not any(k.startswith(f"Sync/fail-{failure}/") for k in s3.object_keys(BUCKET))
    if failure == "403":
        assert "HTTP 403, код ошибки S3 AccessDenied" in text
        assert len(tries) == 1 and retried == []
        assert any(m == "DELETE" and "uploadId=" in t for m, t in s3.requests)
        return  # the fixture checks that no upload is left open
    assert len(tries) == 4 and len(retried) == 3
    assert all(t.startswith(f"часть {part}: попытка ") for t in retried), retried
    left, = s3.uploads.values()
    stored = set(left.parts)
    assert part not in stored
    assert f"оставлена открытой (в хранилище {len(stored)} из 9 частей" in text, text
    assert not any(m == "DELETE" for m, _ in s3.requests)
    s3.reset()
    run = upload(velmor, s3, "--file", str(src), "--id", "fail-" + failure)
    assert run.status == 0, run.out + run.err
    parts = sorted(int(t.split("partNumber=")[1].split("&")[0])
                   for m, t in s3.requests if m == "PUT" and "partNumber=" in t)
    assert parts == sorted(set(range(1, 10)) - stored)
    key = f"Sync/fail-{failure}/{host()}/DB_backups/part_latest.bak"
    assert stored_sha(s3, key, tmp_path) == sha(src)


@pytest.mark.parametrize("failure, times", [("cut", 1), ("503", 2)], ids=["cut-once", "slow-down-twice"])
def test_passing_trouble_is_retried(velmor, s3, workdir, tmp_path, failure, times):
    src = make_sparse(tmp_path / "retry.bak", 72 * MiB + 3)
    s3.fail_part(5, failure, times=times)
    run = upload(velmor, s3, "--file", str(src), "--id", "retry-" + failure)
    assert run.status == 0, run.out + run.err
    key = f"Sync/retry-{failure}/{host()}/DB_backups/retry_latest.bak"
    assert stored_sha(s3, key, tmp_path) == sha(src)
    retried = [t for _, t in logs.entries(run.output_log) if "повторяем через" in t]
    assert len(retried) == times and all(t.startswith("часть 5: ") for t in retried)
    assert "Загрузка в S3: " in run.err and "Загрузка в S3" not in run.output_log


@pytest.mark.parametrize("change", ["grow", "shrink"])
def test_file_that_changes_while_read(velmor, s3, workdir, tmp_path, change):
    src = make_sparse(tmp_path / "live.bak", 80 * MiB)

    def on_part(n):
        if n == 2:
            with open(src, "r+b") as f:
                if change == "grow":
                    f.seek(0, 2)
                    f.write(b"x" * MiB)
                else:
                    f.truncate(20 * MiB)
    s3.on_part = on_part
    run = upload(velmor, s3, "--file", str(src), "--id", "live-" + change)
    assert run.status == 1, run.out + run.err
    (prefix, text), = logs.entries(run.error_log, logs.ERROR)
    assert "изменился во время загрузки" in text, text
    assert not any(k.startswith(f"Sync/live-{change}/") for k in s3.object_keys(BUCKET))


# --- the bucket's region -------------------------------------------------------------
#
# A backup key that may put objects but not ask where the bucket is: the
# front refuses GetBucketLocation (403 AccessDenied) and, as AWS does, every
# request signed for another region than the bucket's.


def open_upload_with_parts(s3, key, src, parts):
    """An upload of key left open by an earlier run, with the first parts of
    src stored (8 MiB each, as velmor lays the file out), made with boto3."""
    import boto3
    from botocore.config import Config
    client = boto3.client("s3", endpoint_url=s3.url, aws_access_key_id=s3.access_key,
                          aws_secret_access_key=s3.secret_key, region_name=s3.region,
                          verify=s3.ca_env["SSL_CERT_FILE"],
                          config=Config(s3={"addressing_style": "path"}))
    upload_id = client.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
    with open(src, "rb") as f:
        for n in range(1, parts + 1):
            client.upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id, PartNumber=n,
                               Body=f.read(8 * MiB))
    return upload_id


@pytest.mark.parametrize("region, kind, refusal", [
    ("set", "single", None),
    ("set", "multipart", None),
    ("set", "continued", None),
    ("learned", "single", "malformed"),
    ("learned", "multipart", "redirect"),
    ("learned", "continued", "malformed"),
])
def test_region_for_a_key_that_may_not_ask_the_location(velmor, s3, workdir, tmp_path, region,
                                                        kind, refusal):
    client_id = f"region-{region}-{kind}"
    key = f"Sync/{client_id}/{host()}/DB_backups/region_latest.bak"
    src = make_sparse(tmp_path / "region.bak", 3 * MiB + 5 if kind == "single" else 72 * MiB + 1)
    if kind == "continued":
        open_upload_with_parts(s3, key, src, 4)
        s3.reset()
    s3.location_refused = True
    if refusal:
        s3.wrong_region = refusal
    args = ["--file", str(src), "--id", client_id]
    if region == "set":
        args += ["--region", s3.region]
    run = upload(velmor, s3, *args)
    assert run.status == 0, run.out + run.err
    assert run.error_log == ""
    assert stored_sha(s3, key, tmp_path) == sha(src)
    info = [t for _, t in logs.entries(run.output_log)]
    said = {"set": f"Регион s3: {s3.region} (указан в настройках)",
            "learned": f"Регион s3: {s3.region} (из ответа хранилища, отклонившего подпись для "
                       "региона us-east-1)"}[region]
    assert [t for t in info if t.startswith("Регион s3: ")] == [said]
    signed = s3.signed_regions()
    asked = [r for _, t, r in signed if t.endswith("?location=")]
    others = [(m, t, r) for m, t, r in signed if not t.endswith("?location=")]
    if region == "set":
        assert asked == []
        assert {r for _, _, r in others} == {s3.region}
    else:
        assert asked == ["us-east-1"]
        # the first request after the question was refused for us-east-1 and
        # sent again for the bucket's region; every later one went for it
        assert [r for _, _, r in others[:2]] == ["us-east-1", s3.region]
        assert others[0][:2] == others[1][:2]
        assert {r for _, _, r in others[1:]} == {s3.region}
    parts = sorted(int(t.split("partNumber=")[1].split("&")[0])
                   for m, t, r in others if m == "PUT" and "partNumber=" in t and r == s3.region)
    if kind == "continued":
        assert any(t.startswith("Продолжаем незавершённую загрузку ") for t in info), info
        assert parts == list(range(5, 11))
    elif kind == "multipart":
        assert parts == list(range(1, 11))


def test_region_set_that_the_store_refuses(velmor, s3, workdir, tmp_path):
    src = make_file(tmp_path / "a.bak", 100)
    run = upload(velmor, s3, "--file", str(src), "--id", "wrong-region", "--region", "us-east-1")
    assert run.status == 1, run.out + run.err
    (prefix, text), = logs.entries(run.error_log, logs.ERROR)
    assert prefix == "S3", text
    assert "HTTP 400, код ошибки S3 AuthorizationHeaderMalformed: The authorization header is " \
           f"malformed; the region 'us-east-1' is wrong; expecting '{s3.region}'; хранилище " \
           f"сообщает, что бакет находится в регионе {s3.region}" in text, text
    assert not any(t.endswith("?location=") for _, t in s3.requests)
    assert not any(k.startswith("Sync/wrong-region/") for k in s3.object_keys(BUCKET))


# --- nothing wrong reported as success ---------------------------------------------


@pytest.mark.parametrize("args, flag", [
    (["--dir-name", "../../../../other-bucket/x"], "--dir-name"),
    (["--dir-name", "a/./b"], "--dir-name"),
    (["--id", "."], "--id"),
    (["--dir-prefix", ".."], "--dir-prefix"),
    (["--id", "tab\there"], "--id"),
    (["--postfix", "", "--file", "{dots}"], "имя файла на сервере"),
], ids=["climbs-to-another-bucket", "dot-inside", "id-dot", "prefix-dotdot", "control-char",
        "file-named-dotdot"])
def test_remote_path_pieces_that_move_the_backup_are_refused(velmor, s3, workdir, tmp_path,
                                                             args, flag):
    src = make_file(tmp_path / "db.bak", 10)
    # a file whose name without extension is "..": "x/..", the folder itself
    args = [a.replace("{dots}", str(tmp_path / "x" / "..")) for a in args]
    if "--file" not in args:
        args += ["--file", str(src)]
    run = upload(velmor, s3, *args)
    assert run.status == 1, run.out + run.err
    (prefix, text), = logs.entries(run.error_log, logs.ERROR)
    assert prefix == "S3" and text.startswith(flag + " "), text
    assert "не годится для пути на сервере" in text
    assert s3.requests == []


def test_two_files_on_one_remote_name_fail_before_any_request(velmor, s3, workdir, tmp_path):
    """With a folder list set every file is named after its folder: two named
    files of one folder would both become bk_latest.bak."""
    y = make_file(tmp_path / "bk" / "y.bak", 10, b"y")
    z = make_file(tmp_path / "bk" / "z.bak", 10, b"z")
    make_file(tmp_path / "bk" / "ERP" / "erp.bak", 10, b"e")
    run = upload(velmor, s3, "--file", f"{y},{z}", "--dir-scan", str(tmp_path / "bk" / "ERP"),
                 "--id", "twins")
    assert run.status == 1, run.out + run.err
    (prefix, text), = logs.entries(run.error_log, logs.ERROR)
    assert str(y) in text and str(z) in text and "bk_latest.bak" in text, text
    assert s3.requests == []


@pytest.mark.parametrize("kind", ["link-to-dev-null", "fifo", "dev-zero", "newest-is-a-link"])
def test_sources_that_are_not_regular_files_are_refused(velmor, s3, workdir, tmp_path, kind):
    folder = tmp_path / "src"
    folder.mkdir()
    make_file(folder / "old.bak", 10)
    os.utime(folder / "old.bak", (1_600_000_000, 1_600_000_000))
    target = folder / "db.bak"
    if kind in ("link-to-dev-null", "newest-is-a-link"):
        target.symlink_to("/dev/null")
    elif kind == "fifo":
        os.mkfifo(target)
    else:
        target = pathlib.Path("/dev/zero")
    args = ["--dir-scan", str(folder)] if kind == "newest-is-a-link" else ["--file", str(target)]
    # a pipe must be refused at once, not wait for a writer
    run = upload(velmor, s3, *args, "--id", "odd-" + kind)
    assert run.status == 1, run.out + run.err
    (prefix, text), = logs.entries(run.error_log, logs.ERROR)
    assert "не обычный файл" in text, text
    assert not any(k.startswith(f"Sync/odd-{kind}/") for k in s3.object_keys(BUCKET))
    assert not any(m == "PUT" for m, _ in s3.requests)


@pytest.mark.parametrize("size", [30 * MiB, 80 * MiB], ids=["single-put", "multipart"])
def test_file_rewritten_in_place_with_the_same_size(velmor, s3, workdir, tmp_path, size):
    src = make_sparse(tmp_path / "torn.bak", size)
    key = f"Sync/torn-{size}/{host()}/DB_backups/torn_latest.bak"
    s3.put_object(BUCKET, key, b"last night's copy")
    rewritten = threading.Event()

    def rewrite():
        with open(src, "r+b") as f:
            f.write(b"\xff" * MiB)
        rewritten.set()
    if size > 64 * MiB:
        s3.on_part = lambda n: rewrite() if n == 2 else None
    else:
        # while the single PUT's body is on its way: the store has not read
        # it yet, so most of the file is still to be read
        s3.on_request = lambda m, t: rewrite() if m == "PUT" and "torn" in t else None
    run = upload(velmor, s3, "--file", str(src), "--id", f"torn-{size}", "--parallel", "1")
    assert rewritten.is_set()
    assert run.status == 1, run.out + run.err
    (prefix, text), = logs.entries(run.error_log, logs.ERROR)
    assert "изменился во время загрузки" in text, text
    assert s3.get_object(BUCKET, key) == b"last night's copy", (run.error_log, s3.requests)


@pytest.mark.parametrize("faults, status, want", [
    # an answer without a result, or an <Error> behind a 200: tried again
    (["no-result"], 0, None),
    (["error-200", "error-200"], 0, None),
    (["no-result"] * 4, 1, "без результата сборки объекта"),
    # assembled, but the answer shows no ETag: the stored object is asked
    (["empty-etag"], 0, "проверен по HEAD"),
    # a well-formed multipart ETag of other data, in the answer or, when the
    # answer shows none, on the stored object
    (["wrong-etag"], 1, "хранилище собрало объект не из тех данных"),
    (["wrong-etag-head"], 1, "хранилище собрало объект не из тех данных"),
    # the ETag the request implies, over an object assembled from fewer
    # parts: the stored object's size tells
    (["short-object"], 1, "хранилище собрало объект другого размера"),
], ids=["no-result-once", "error-200-twice", "no-result-every-time", "empty-etag", "wrong-etag",
        "wrong-etag-on-head", "short-object"])
def test_completion_answers(velmor, s3, workdir, tmp_path, faults, status, want):
    src = make_sparse(tmp_path / "done.bak", 72 * MiB + 7)
    s3.complete_faults.extend(faults)
    tag = "done-" + faults[0] + str(len(faults))
    run = upload(velmor, s3, "--file", str(src), "--id", tag)
    assert run.status == status, run.out + run.err
    key = f"Sync/{tag}/{host()}/DB_backups/done_latest.bak"
    completions = [t for m, t in s3.requests if m == "POST" and "uploadId=" in t]
    if status == 0:
        assert stored_sha(s3, key, tmp_path) == sha(src)
        assert len(completions) == len(faults) + (faults[0] in ("no-result", "error-200"))
        if want:
            assert any(want in t for _, t in logs.entries(run.output_log)), run.output_log
        # checked by HEAD also when the completion's ETag was enough
        assert "проверен по HEAD" in run.output_log, run.output_log
        assert "сверка контрольной суммы пропущена" not in run.output_log
    else:
        (prefix, text), = logs.entries(run.error_log, logs.ERROR)
        assert want in text, text
        assert f"Файл {src}" not in run.output_log
        if s3.open_uploads():
            # the store's trouble outlasted the retries: the next run completes
            assert "оставлена открытой (в хранилище 10 из 10 частей" in text, text
            run = upload(velmor, s3, "--file", str(src), "--id", tag)
            assert run.status == 0, run.out + run.err
            assert stored_sha(s3, key, tmp_path) == sha(src)


# --- two runs of one object ---------------------------------------------------


@pytest.mark.parametrize("holder", ["ends", "killed"])
def test_a_second_run_for_the_same_object_waits_for_the_first(velmor, s3, workdir, holder):
    """Another run of this computer holds the object's lock: this one waits
    until it ends, or goes at once when it was killed (the system let go of
    its lock). Another object of the same bucket is not held up."""
    from support.lock_holder import LockHolder, wait_line, went_on_line
    from support.probe import PROBE
    src = make_file(workdir / "erp.bak", 1000)
    key = f"Sync/velmor/{host()}/DB_backups/erp_latest.bak"
    shown = f"https://{s3.endpoint}/{BUCKET}/{key}"
    other = LockHolder([PROBE], f"s3://{s3.endpoint}/{BUCKET}/{key}.other", 600000)
    held = LockHolder([PROBE], f"s3://{s3.endpoint}/{BUCKET}/{key}",
                      2000 if holder == "ends" else 600000)
    try:
        if holder == "killed":
            held.kill()
        r = upload(velmor, s3, "--file", str(src))
        assert r.status == 0, r.error_log
        info = [t for _, t in logs.entries(r.output_log)]
        if holder == "ends":
            assert held.proc.wait(timeout=10) == 0
            at = info.index("Полный путь до файла на s3: " + shown)
            assert info[at + 1:at + 3] == [wait_line(shown), went_on_line(shown)], info
        else:
            assert not any(t.startswith("Этот же объект") for t in info), info
        assert info[-1] == f"Файл {src} размером 1000 загружен"
        assert stored_sha(s3, key, workdir) == sha(src)
    finally:
        held.stop()
        other.stop()

"""s-3 list and s-3 download against a real S3 store (Ceph radosgw over
HTTPS, support/radosgw.py): what a server's folder holds, every page of it,
with the uploads never completed; and a backup brought back, its bytes
checked against the store's ETag, continued after a cut, and never put in
place when they differ; the objects that aws-cli, s3cmd and rclone wrote in
parts of their own, checked by the layout their ETag's part count gives or
by the MD5 the tool left, and one that nothing can compare, saved only when
asked for."""
import concurrent.futures
import hashlib
import os
import re

import pytest

from support import logs, s3_tools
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
    (("--prefix", "nothing-here/"), 0,
     "Объектов нет: под префиксом \"nothing-here/\" ничего нет; все объекты бакета покажет --all"),
    (("--prefix", "x/", "--all"), 1, "Укажите либо --prefix, либо --all, но не оба сразу"),
], ids=["empty-is-an-answer", "prefix-and-all"])
def test_list_answers(velmor, store, args, status, line):
    run = s3_run(velmor, store, "list", *args)
    assert run.status == status, run.everything()
    assert line in run.out


def test_list_of_an_empty_folder_names_the_prefix(velmor, store):
    client_id = "nothing-" + os.urandom(3).hex()
    run = s3_run(velmor, store, "list", "--id", client_id)
    assert run.status == 0, run.everything()
    assert (f"Объектов нет: под префиксом \"Sync/{client_id}/{host()}/DB_backups/\" ничего нет; "
            "все объекты бакета покажет --all") in run.out


def test_folder_with_empty_pieces_is_warned_of_and_listed_where_it_went(velmor, store, workdir,
                                                                         tmp_path):
    """A settings file without dirPrefix, id and dirName: the upload warns of
    each empty piece, and s-3 list with the same file looks where the upload
    put the file."""
    name = "empty-pieces-" + os.urandom(3).hex()
    src = make_file(tmp_path / f"{name}.bak", 100)
    conf = workdir / "job.yaml"
    conf.write_text(f"s3:\n  url: {store.endpoint}\n  bucket: {BUCKET}\n"
                    f"  accessId: {store.access_key}\n  secretKey: {store.secret_key}\n"
                    f"  upload:\n    file: {src}\n    postfix: latest\n", "utf-8")
    key = f"//{host()}//{name}_latest.bak"
    try:
        run = velmor("s-3", "upload", "-c", str(conf), env=store.ca_env)
        assert run.status == 0, run.everything()
        for flag, yaml_key in (("--dir-prefix", "dirPrefix"), ("--id", "id"),
                               ("--dir-name", "dirName")):
            warning = (f"Параметр {flag} (ключ s3.upload.{yaml_key}) пуст: на его месте в пути на "
                       "сервере будет пустая папка (два слеша подряд)")
            assert run.output_log.count(" " + warning + "\n") == 1, run.output_log
        assert key in store.object_keys(BUCKET, "/")
        run = velmor("s-3", "list", "-c", str(conf), env=store.ca_env)
        assert run.status == 0, run.everything()
        assert f"{key}  100 B  " in run.out, run.out
        assert "Объектов: 1, " in run.out
        assert "Параметр --dir-prefix (ключ s3.list.dirPrefix / s3.upload.dirPrefix) пуст" in run.out
    finally:
        store.client().delete_object(Bucket=BUCKET, Key=key)


def test_list_refused_keys_fail(velmor, store):
    run = velmor("s-3", "list", "--url", store.endpoint, "--bucket", BUCKET, "--access-id",
                 store.access_key, "--secret-key", "wrong-secret", "--all", env=store.ca_env)
    assert run.status == 1
    assert "Не удалось" in run.out
    assert "wrong-secret" not in run.everything()


# What a hostile neighbour in the bucket can name an object: a key that
# clears the screen and writes an error line of its own.
FORGED = "\x1b[2J\x1b[H\x1b]0;title\x07\n[S3][Ошибка]2024/05/07 09:03:01 подделка\rok"
FORGED_SHOWN = ("\\x1b[2J\\x1b[H\\x1b]0;title\\x07\\n[S3][Ошибка]2024/05/07 09:03:01 "
                "подделка\\rok")
LOG_LINE = re.compile(r"^\[[^\]]+\]\[(Инфо|Ошибка)\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def assert_shown_escaped(run):
    """Neither the console nor a log holds a control character, and every
    line that looks like a log line is one of this run's own."""
    for name, data in (("stdout", run.out_bytes), ("stderr", run.err_bytes),
                       ("output.log", run.log_bytes("output.log") or b""),
                       ("error.log", run.log_bytes("error.log") or b"")):
        text = data.decode("utf-8")
        bad = [c for c in text if (ord(c) < 32 and c not in "\n") or 0x7f <= ord(c) < 0xa0]
        assert not bad, (name, bad, text[:2000])
        assert "подделка" not in text or FORGED_SHOWN in text, (name, text[:2000])
    assert not [line for line in run.output_log.splitlines() if "[Ошибка]" in line[:20]]
    assert not [line for line in run.output_log.splitlines()
                if line.startswith("[") and not LOG_LINE.match(line)], run.output_log


def test_keys_that_would_steer_the_terminal_or_forge_a_log_line(velmor, store, tmp_path):
    folder = "forged-" + os.urandom(3).hex() + "/"
    key = folder + FORGED + "/копия.bak"
    body = os.urandom(100 * 1024 + 3)
    store.client().put_object(Bucket=BUCKET, Key=key, Body=body)
    assert store.object_keys(BUCKET, folder) == [key]  # the store keeps the key as it is

    listed = s3_run(velmor, store, "list", "--prefix", folder)
    assert listed.status == 0, listed.everything()
    assert f"{folder}{FORGED_SHOWN}/копия.bak  100 KiB  " in listed.out
    assert "Объектов: 1, общий размер: 100 KiB (102403 байт)" in listed.out
    assert_shown_escaped(listed)
    assert listed.error_log == ""

    dest = tmp_path / "dest"
    dest.mkdir()
    got = download(velmor, store, key, dest)
    assert got.status == 0, got.everything()
    assert (dest / "копия.bak").read_bytes() == body
    assert FORGED_SHOWN in got.output_log
    assert_shown_escaped(got)
    assert got.error_log == ""

    # and where the key ends up in an error
    missing = download(velmor, store, key + ".нет", dest)
    assert missing.status == 1
    assert_shown_escaped(missing)
    entries = [line for line in missing.error_log.splitlines() if LOG_LINE.match(line)]
    assert len(entries) == 1 and FORGED_SHOWN in entries[0], missing.error_log


# --- s-3 download ----------------------------------------------------------------------

BIG = 72 * MiB + 4099   # 10 parts of the upload, 10 ranges of the download


@pytest.fixture(scope="module")
def uploaded(store, tmp_path_factory):
    """A backup that velmor uploaded in parts: (source file, object key)."""
    from conftest import BIN, environment, run_program
    tmp = tmp_path_factory.mktemp("uploaded")
    work = tmp / "work"
    work.mkdir()
    src = make_file(tmp / "Полная копия.bak", BIG)
    run = run_program([BIN, "s-3", "upload", "--url", store.endpoint, "--bucket", BUCKET,
                       "--access-id", store.access_key, "--secret-key", store.secret_key,
                       "--file", src, "--id", "restore"], work, environment(store.ca_env), 600)
    assert run.status == 0, run.out + run.err
    key = f"Sync/restore/{host()}/DB_backups/Полная копия_latest.bak"
    assert store.head(BUCKET, key)["Metadata"]["velmor-part-size"] == str(8 * MiB)
    return src, key


@pytest.fixture
def front(store, test_ca):
    from support.store_front import StoreFront
    with StoreFront(store, test_ca) as f:
        yield f


def download(velmor, store, key, dest, *args, endpoint=None):
    return velmor("s-3", "download", "--url", endpoint or store.endpoint, "--bucket", BUCKET,
                  "--access-id", store.access_key, "--secret-key", store.secret_key,
                  "--object", key, "--dest", str(dest), *args, env=store.ca_env, timeout=600)


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".velmor-"))


def test_download_of_velmors_upload_is_checked_by_its_recorded_layout(velmor, store, uploaded,
                                                                      tmp_path):
    src, key = uploaded
    dest = tmp_path / "Восстановление копий"
    dest.mkdir()
    (dest / "Полная копия_latest.bak").write_bytes(b"older copy")
    run = download(velmor, store, key, dest, "--parallel", "3")
    assert run.status == 0, run.everything()
    got = dest / "Полная копия_latest.bak"
    assert md5(got) == md5(src)
    assert leftovers(dest) == []
    assert (f"Файл {got} размером {BIG} сохранён, содержимое совпадает с ETag объекта "
            "(размер части из метаданных объекта, части по 8 MiB)") in run.out
    assert store.secret_key not in run.everything()


@pytest.mark.parametrize("part_size, parts, line", [
    (5 * MiB, 3, "части по 5 MiB)"),
    (None, 0, "содержимое совпадает с ETag объекта (MD5)"),
], ids=["other-tools-5-MiB-parts", "single-put"])
def test_download_of_other_uploads(velmor, store, tmp_path, part_size, parts, line):
    data = os.urandom(11 * MiB + 7)
    key = "others/" + os.urandom(3).hex() + "/копия.bak"
    c = store.client()
    if part_size:
        up = c.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
        done = []
        for n in range(parts):
            r = c.upload_part(Bucket=BUCKET, Key=key, PartNumber=n + 1, UploadId=up,
                              Body=data[n * part_size:(n + 1) * part_size])
            done.append({"PartNumber": n + 1, "ETag": r["ETag"]})
        c.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=up,
                                    MultipartUpload={"Parts": done})
    else:
        c.put_object(Bucket=BUCKET, Key=key, Body=data)
    run = download(velmor, store, key, tmp_path)
    assert run.status == 0, run.everything()
    assert (tmp_path / "копия.bak").read_bytes() == data
    assert line in run.out


# --- objects that other tools wrote ---------------------------------------------------

def _aws(chunksize, threshold="5MB"):
    return lambda store, tmp, src, key: s3_tools.aws_cp(store, tmp / "aws", src,
                                                        f"s3://{BUCKET}/{key}", chunksize,
                                                        threshold)


def _s3cmd(chunk_mb=None):
    return lambda store, tmp, src, key: s3_tools.s3cmd_put(store, tmp / "s3cmd", src, BUCKET,
                                                           key, chunk_mb)


def _rclone(chunk):
    return lambda store, tmp, src, key: s3_tools.rclone_copyto(store, tmp / "rclone", src,
                                                               BUCKET, key, chunk)


# Each object is just over its tool's threshold, in parts that velmor's own
# rule and the store's answers do not give: the restore finds the layout
# from the ETag's part count, or takes the MD5 that the tool left.
FOREIGN = [
    ("aws-cli-15MB", _aws("15000000"), 40 * 1000 * 1000, 3,
     "содержимое совпадает с ETag объекта (подобран по числу частей в ETag, части по 15 MB)"),
    ("aws-cli-64MB", _aws("64MB", "64MB"), 65 * MiB, 2,
     "содержимое совпадает с ETag объекта (подобран по числу частей в ETag, части по 64 MiB)"),
    ("s3cmd-defaults", _s3cmd(), 50 * MiB, 4,
     "содержимое совпадает с ETag объекта (подобран по числу частей в ETag, части по 15 MiB)"),
    ("s3cmd-6-MiB-chunks", _s3cmd(6), 13 * MiB, 3,
     "содержимое совпадает с ETag объекта (подобран по числу частей в ETag, части по 6 MiB)"),
    ("rclone-64M", _rclone("64M"), 65 * MiB, 2,
     "содержимое совпадает с ETag объекта (подобран по числу частей в ETag, части по 64 MiB)"),
    ("rclone-5500k", _rclone("5500k"), 12 * MiB, 3,
     "содержимое совпадает с MD5 всего файла из метаданных объекта X-Amz-Meta-Md5chksum (rclone)"),
]


@pytest.mark.parametrize("write, size, parts, line", [f[1:] for f in FOREIGN],
                         ids=[f[0] for f in FOREIGN])
def test_download_of_what_other_tools_wrote(velmor, store, tmp_path, write, size, parts, line):
    src = s3_tools.random_file(tmp_path / "src" / "копия.bak", size)
    key = "tools/" + os.urandom(3).hex() + "/копия.bak"
    write(store, tmp_path, src, key)
    assert store.head(BUCKET, key)["ETag"].strip('"').endswith(f"-{parts}")
    dest = tmp_path / "dest"
    dest.mkdir()
    run = download(velmor, store, key, dest)
    assert run.status == 0, run.everything()
    assert md5(dest / "копия.bak") == md5(src)
    assert line in run.out, run.out
    assert leftovers(dest) == []
    assert store.secret_key not in run.everything()


def test_download_of_a_velmor_object_copied_in_other_parts(velmor, store, uploaded, tmp_path):
    """aws s3 cp inside the store makes the copy in its own parts and keeps
    the metadata, velmor's part size with it: that size no longer gives the
    copy's part count and is passed over."""
    src, key = uploaded
    copy = "copies/" + os.urandom(3).hex() + "/Полная копия_latest.bak"
    s3_tools.aws_cp(store, tmp_path / "aws", f"s3://{BUCKET}/{key}", f"s3://{BUCKET}/{copy}",
                    "16MB", "8MB")
    head = store.head(BUCKET, copy)
    assert head["ETag"].strip('"').endswith("-5")
    run = download(velmor, store, copy, tmp_path)
    assert run.status == 0, run.everything()
    assert md5(tmp_path / "Полная копия_latest.bak") == md5(src)
    if head["Metadata"].get("velmor-part-size") == str(8 * MiB):
        assert ("Размер части из метаданных объекта 8388608 байт даёт 10 частей, а ETag "
                "составлен из 5") in run.out
    assert "части по 16 MiB)" in run.out, run.out


def upload_in_parts(store, key, data, part_size):
    c = store.client()
    up = c.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
    done = []
    for n, at in enumerate(range(0, len(data), part_size), 1):
        r = c.upload_part(Bucket=BUCKET, Key=key, PartNumber=n, UploadId=up,
                          Body=data[at:at + part_size])
        done.append({"PartNumber": n, "ETag": r["ETag"]})
    c.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=up,
                                MultipartUpload={"Parts": done})


def test_content_not_compared_is_saved_only_when_asked_for(velmor, store, front, tmp_path):
    """Parts of 5.3 MB (no whole MiB or MB) and no MD5 in the metadata:
    nothing the store said can compare the bytes. The run ends with an
    error and keeps what it fetched; the run with --allow-unverified saves
    it without fetching it again."""
    data = os.urandom(10_600_001)
    key = "odd/" + os.urandom(3).hex() + "/копия.bak"
    upload_in_parts(store, key, data, 5_300_000)
    (tmp_path / "копия.bak").write_bytes(b"older copy")
    run = download(velmor, store, key, tmp_path, endpoint=front.endpoint)
    assert run.status == 1, run.everything()
    assert f"Содержимое объекта {key} не с чем сверить: ETag " in run.error_log
    assert "составлен из 3 частей, а ни один из 1 проверенных размеров частей" in run.error_log
    assert "--allow-unverified" in run.error_log
    assert (tmp_path / "копия.bak").read_bytes() == b"older copy"
    assert len(leftovers(tmp_path)) == 2
    gets = len([t for m, t in front.requests if m == "GET" and "?" not in t])
    assert gets >= 2
    run = download(velmor, store, key, tmp_path, "--allow-unverified", endpoint=front.endpoint)
    assert run.status == 0, run.everything()
    assert (tmp_path / "копия.bak").read_bytes() == data
    assert "сохранён по флагу --allow-unverified. Содержимое НЕ сверено: ETag " in run.out
    assert len([t for m, t in front.requests if m == "GET" and "?" not in t]) == gets
    assert leftovers(tmp_path) == []


def test_flipped_byte_is_an_error_and_the_earlier_file_stays(velmor, store, uploaded, front,
                                                             tmp_path):
    src, key = uploaded
    (tmp_path / "Полная копия_latest.bak").write_bytes(b"older copy")
    front.flip_at = 5 * 8 * MiB + 77
    run = download(velmor, store, key, tmp_path, endpoint=front.endpoint)
    assert run.status == 1, run.everything()
    etag = store.head(BUCKET, key)["ETag"].strip('"')
    assert f"Объект {key} скачан с ошибкой: ETag в хранилище {etag}, у скачанных данных " \
        in run.error_log
    assert (tmp_path / "Полная копия_latest.bak").read_bytes() == b"older copy"
    assert leftovers(tmp_path) == []


def test_body_cut_short_is_asked_again(velmor, store, uploaded, front, tmp_path):
    src, key = uploaded
    front.cut_at = 3 * 8 * MiB + 5
    run = download(velmor, store, key, tmp_path, endpoint=front.endpoint)
    assert run.status == 0, run.everything()
    assert md5(tmp_path / "Полная копия_latest.bak") == md5(src)
    assert f"байты {3 * 8 * MiB}-{4 * 8 * MiB - 1}: попытка 1 не удалась (" in run.out, run.out


def start_held(front, key, dest, store):
    """Starts a download that holds once ranges 0-3 are written."""
    import subprocess
    import time
    from conftest import BIN
    front.hold_ranges_from = 4 * 8 * MiB
    proc = subprocess.Popen([BIN, "s-3", "download", "--url", front.endpoint, "--bucket", BUCKET,
                             "--access-id", store.access_key, "--secret-key", store.secret_key,
                             "--object", key, "--dest", str(dest), "--parallel", "2"],
                            cwd=dest.parent, env=dict(os.environ, **store.ca_env),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 120
    while True:
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline
        records = [p for p in dest.iterdir() if p.name.endswith(".ranges")]
        if front.held >= 2 and records and records[0].read_text().count("done ") == 4:
            return proc
        time.sleep(0.05)


@pytest.mark.parametrize("between", ["nothing", "object-replaced"])
def test_killed_download_is_continued_by_the_next_run(velmor, store, front, tmp_path, between):
    key = "killed/" + os.urandom(3).hex() + "/база.bak"
    data = os.urandom(BIG)
    store.client().put_object(Bucket=BUCKET, Key=key, Body=data)
    dest = tmp_path / "dest"
    dest.mkdir()
    proc = start_held(front, key, dest, store)
    proc.kill()
    proc.communicate()
    front.release()
    assert len(leftovers(dest)) == 2   # the file and its record
    if between == "object-replaced":
        data = os.urandom(BIG)
        store.client().put_object(Bucket=BUCKET, Key=key, Body=data)
    front.reset()
    run = download(velmor, store, key, dest, endpoint=front.endpoint)
    assert run.status == 0, run.everything()
    assert (dest / "база.bak").read_bytes() == data
    assert leftovers(dest) == []
    gets = [t for m, t in front.requests if m == "GET" and "?" not in t]
    if between == "nothing":
        assert "Продолжаем скачивание прошлого запуска: уже получено 32 MiB из 72 MiB" in run.out
        assert len(gets) == 6
    else:
        assert "относится к другой версии объекта: скачиваем заново" in run.out
        assert len(gets) == 10


def test_stopped_download_keeps_what_arrived(velmor, store, front, tmp_path):
    import signal
    key = "stopped/" + os.urandom(3).hex() + "/база.bak"
    store.client().put_object(Bucket=BUCKET, Key=key, Body=os.urandom(BIG))
    dest = tmp_path / "dest"
    dest.mkdir()
    proc = start_held(front, key, dest, store)
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    front.release()
    assert proc.returncode == 1
    assert "следующий запуск с тем же объектом продолжит скачивание" in out.decode()
    assert len(leftovers(dest)) == 2


@pytest.mark.parametrize("args, line", [
    (("--object", "nothing/here.bak"), "Объект nothing/here.bak не найден в бакете restore"),
    (("--object", "Sync/folder/"), "кончается на \"/\": это папка, а не файл"),
    (("--parallel", "17"), "должно быть от 1 до 16, указано 17"),
], ids=["missing-object", "folder-key", "parallel"])
def test_download_errors(velmor, store, tmp_path, args, line):
    argv = ["--object", "x.bak", *args] if args[0] != "--object" else list(args)
    run = velmor("s-3", "download", "--url", store.endpoint, "--bucket", BUCKET,
                 "--access-id", store.access_key, "--secret-key", store.secret_key,
                 "--dest", str(tmp_path), *argv, env=store.ca_env)
    assert run.status == 1, run.everything()
    assert line in run.error_log
    assert leftovers(tmp_path) == []


def test_download_into_a_folder_that_takes_no_file_says_so_once(velmor, store, uploaded):
    """A destination where no file can be made (here one of /proc, which even
    root cannot write into): the folder is named once, then the system's
    reason."""
    _, key = uploaded
    run = download(velmor, store, key, "/proc/1")
    assert run.status == 1
    (text,) = [t for _, t in logs.entries(run.error_log, logs.ERROR)]
    assert text.startswith("Не удалось создать временный файл в папке /proc/1: open /proc/1/"), text
    assert text.count("временный файл") == 1, text


def test_download_into_a_missing_folder_fails_first(velmor, store, tmp_path):
    run = download(velmor, store, "x.bak", tmp_path / "нет такой")
    assert run.status == 1
    assert "не найдена или это не папка" in run.error_log


# --- the destination: names, folders and what a dead run seems to have left ----------


def dead_pid():
    """The id of a process that has ended."""
    import subprocess
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


@pytest.mark.parametrize("kind", ["symlink", "hardlink", "fifo"])
def test_planted_leftover_is_left_alone(velmor, store, tmp_path, kind):
    """Under a dead run's name, with a record that fits the object, someone
    put a link to another file (or a pipe): the download neither writes into
    that file nor saves the target as a link, nor stalls; it fetches into a
    file of its own and leaves the planted entry be."""
    import socket
    import urllib.parse
    data = os.urandom(3 * MiB + 11)
    key = "planted/" + os.urandom(3).hex() + "/base.bak"
    store.client().put_object(Bucket=BUCKET, Key=key, Body=data)
    etag = store.head(BUCKET, key)["ETag"].strip('"')
    dest = tmp_path / "dest"
    dest.mkdir()
    other = tmp_path / "other.bin"
    other.write_bytes(b"another file, not to be touched")
    before = other.read_bytes()
    part = dest / f".velmor-{socket.gethostname()}-{dead_pid()}-{os.urandom(8).hex()}.part"
    if kind == "symlink":
        part.symlink_to(other)
    elif kind == "hardlink":
        os.link(other, part)
    else:
        os.mkfifo(part)
    quote = lambda s: urllib.parse.quote(s, safe="-_.~")  # noqa: E731
    record = part.with_name(part.name + ".ranges")
    record.write_text(f"velmor s3 download 1\nkey {quote(key)}\netag {quote(etag)}\n"
                      f"size {len(data)}\nrange {8 * MiB}\ntarget base.bak\n")
    run = download(velmor, store, key, dest)
    assert run.status == 0, run.everything()
    assert other.read_bytes() == before
    target = dest / "base.bak"
    assert not target.is_symlink() and target.stat().st_nlink == 1
    assert target.read_bytes() == data
    assert sorted(p.name for p in dest.iterdir()) == sorted(["base.bak", part.name, record.name])
    assert "Продолжаем скачивание прошлого запуска" not in run.out


@pytest.mark.parametrize("last", ["erp.bak.", "nul.bak", "COM1.bak", "aux", "a:b.bak",
                                  "back\\slash.bak"])
def test_download_refuses_names_windows_would_change(velmor, store, front, tmp_path, last):
    """A key whose last segment Windows would store under another name or
    open as a device is refused before any request; --as saves the object
    under a name the administrator gives."""
    data = os.urandom(1000)
    key = "names/" + os.urandom(3).hex() + "/" + last
    store.client().put_object(Bucket=BUCKET, Key=key, Body=data)
    run = download(velmor, store, key, tmp_path, endpoint=front.endpoint)
    assert run.status == 1, run.everything()
    assert "недопустимое имя файла" in run.error_log and "--as" in run.error_log, run.error_log
    assert front.requests == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["work"]
    run = download(velmor, store, key, tmp_path, "--as", "restored.bak",
                   endpoint=front.endpoint)
    assert run.status == 0, run.everything()
    assert (tmp_path / "restored.bak").read_bytes() == data
    assert leftovers(tmp_path) == []


def test_download_onto_a_folder_is_refused_first(velmor, store, front, tmp_path):
    key = "names/" + os.urandom(3).hex() + "/taken.bak"
    store.client().put_object(Bucket=BUCKET, Key=key, Body=b"data")
    (tmp_path / "taken.bak").mkdir()
    run = download(velmor, store, key, tmp_path, endpoint=front.endpoint)
    assert run.status == 1, run.everything()
    assert f"Не удалось сохранить объект как {tmp_path}/taken.bak: это папка, а не файл" \
        in run.error_log
    assert front.requests == []

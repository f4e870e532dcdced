"""Objects written into the real store (support/radosgw.py) by the tools an
administrator may use beside velmor: aws-cli, s3cmd and rclone (the Debian
packages awscli, s3cmd, rclone), each run as a user would, with its own
configuration file in a folder of the test's, over the store's plain HTTP
port (the tools' TLS is not what the tests look at). Each tool cuts a large
file into parts of its own size, which is what velmor's restore must find
from the object's multipart ETag."""
import os
import shutil
import subprocess

import pytest


def _program(name):
    # The Debian package's program first: a Python environment earlier on
    # PATH may hold an older copy.
    for path in (f"/usr/bin/{name}", shutil.which(name)):
        if path and os.path.exists(path):
            return path
    pytest.skip(f"{name} is not installed")


def _run(argv, env, timeout=600):
    full = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "RCLONE_"))}
    full.update(env)
    done = subprocess.run(argv, env=full, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)
    assert done.returncode == 0, (argv, done.stdout.decode(errors="replace"),
                                  done.stderr.decode(errors="replace"))
    return done


def _aws_env(store, folder, chunksize, threshold):
    folder.mkdir(parents=True, exist_ok=True)
    config = folder / "aws-config"
    config.write_text("[default]\n"
                      f"region = {store.api_name}\n"
                      "s3 =\n"
                      f"  multipart_threshold = {threshold}\n"
                      f"  multipart_chunksize = {chunksize}\n"
                      "  addressing_style = path\n")
    credentials = folder / "aws-credentials"
    credentials.write_text("[default]\n"
                           f"aws_access_key_id = {store.access_key}\n"
                           f"aws_secret_access_key = {store.secret_key}\n")
    return {"AWS_CONFIG_FILE": str(config), "AWS_SHARED_CREDENTIALS_FILE": str(credentials),
            "HOME": str(folder)}


def aws_cp(store, folder, source, target, chunksize, threshold="5MB"):
    """aws s3 cp source target with the multipart sizes given as aws-cli
    reads them ("15MB" is 15 MiB to it; a plain number is bytes); source or
    target is s3://bucket/key, both for a copy inside the store."""
    env = _aws_env(store, folder, chunksize, threshold)
    return _run([_program("aws"), "s3", "cp", str(source), str(target), "--endpoint-url",
                 store.http_url, "--only-show-errors"], env)


def s3cmd_put(store, folder, source, bucket, key, chunk_mb=None):
    """s3cmd put with its defaults (15 MiB parts), or --multipart-chunk-size-mb."""
    folder.mkdir(parents=True, exist_ok=True)
    host = store.http_url.split("://", 1)[1]
    config = folder / "s3cfg"
    config.write_text("[default]\n"
                      f"access_key = {store.access_key}\n"
                      f"secret_key = {store.secret_key}\n"
                      f"host_base = {host}\n"
                      f"host_bucket = {host}\n"
                      f"bucket_location = {store.api_name}\n"
                      "use_https = False\n"
                      "signature_v2 = False\n")
    argv = [_program("s3cmd"), "-c", str(config), "--no-progress", "put", str(source),
            f"s3://{bucket}/{key}"]
    if chunk_mb:
        argv.insert(3, f"--multipart-chunk-size-mb={chunk_mb}")
    return _run(argv, {"HOME": str(folder)})


def rclone_copyto(store, folder, source, bucket, key, chunk="64M", cutoff="10M"):
    """rclone copyto in parts of chunk (a file above cutoff goes in parts;
    rclone then leaves the file's MD5 in the metadata, X-Amz-Meta-Md5chksum)."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "rclone.conf").write_text("")
    env = {"RCLONE_CONFIG": str(folder / "rclone.conf"), "HOME": str(folder),
           "RCLONE_CONFIG_VS3_TYPE": "s3", "RCLONE_CONFIG_VS3_PROVIDER": "Ceph",
           "RCLONE_CONFIG_VS3_ACCESS_KEY_ID": store.access_key,
           "RCLONE_CONFIG_VS3_SECRET_ACCESS_KEY": store.secret_key,
           "RCLONE_CONFIG_VS3_ENDPOINT": store.http_url,
           "RCLONE_CONFIG_VS3_REGION": store.api_name}
    return _run([_program("rclone"), "copyto", str(source), f"vs3:{bucket}/{key}",
                 "--s3-chunk-size", chunk, "--s3-upload-cutoff", cutoff], env)


def random_file(path, size):
    """A file of size random bytes (the layouts must not agree by chance)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 << 20)
            f.write(os.urandom(n))
            left -= n
    return path

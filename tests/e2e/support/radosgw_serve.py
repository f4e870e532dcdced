"""Runs the real S3 store (Ceph radosgw, support/radosgw.py) for
scripts/demo.sh and bench/s3.sh, outside pytest:

    python3 radosgw_serve.py FOLDER [BUCKET] [--api-name NAME] [--block-gib N]

makes a test CA in FOLDER, starts the cluster (its state in FOLDER/ceph),
creates the bucket and writes FOLDER/s3.env (S3_ENDPOINT, S3_URL,
S3_HTTP_URL, S3_REGION, S3_BUCKET, S3_ACCESS_KEY, S3_SECRET_KEY, S3_CA_FILE,
one shell assignment a line), then serves until it gets SIGTERM or SIGINT,
and stops every daemon before it exits. A start that fails prints why on
standard error, leaves nothing running and exits with status 1 without
writing s3.env.

    python3 radosgw_serve.py --show FOLDER KEY [FILE]

lists the bucket with boto3 and shows the object KEY (size, ETag); with FILE,
also reads it back and compares its bytes.

    python3 radosgw_serve.py --check FOLDER KEY FILE

compares the stored object's bytes with FILE (exit status 0 when equal, 1
with a message when not) and deletes the object.

    python3 radosgw_serve.py --parts FOLDER KEY

prints the number of parts and their bytes stored so far in the open
multipart uploads of KEY ("0 0" when there is none)."""
import argparse
import hashlib
import pathlib
import shlex
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from support.radosgw import INSTALL_HINT, Radosgw, RadosgwError, missing_programs  # noqa: E402
from support.s3_serve import env_file, show  # noqa: E402
from support.serve import publish, until_stopped  # noqa: E402
from support.tls import TestCA  # noqa: E402


def serve(folder, bucket, api_name, block_gib):
    missing = missing_programs()
    if missing:
        raise RadosgwError(f"Ceph programs missing: {', '.join(missing)}; {INSTALL_HINT}")
    folder = pathlib.Path(folder)
    ca = TestCA(folder / "ca")
    store = Radosgw(ca, workdir=folder / "ceph", api_name=api_name, block_gib=block_gib)
    try:
        store.start()
        store.create_bucket(bucket)
    except Exception as e:  # noqa: BLE001 - whatever failed, nothing may stay running
        store.stop()
        print(f"radosgw_serve: {e}", file=sys.stderr)
        return 1
    values = store.env_values(bucket)
    publish(folder / "s3.env", "".join(f"{k}={shlex.quote(v)}\n" for k, v in values.items()))
    print(f"radosgw_serve: Ceph radosgw ready in {store.started_in:.1f} s", file=sys.stderr)
    try:
        until_stopped()
    finally:
        store.stop()
    return 0


def check(folder, key, local):
    import boto3
    from botocore.config import Config
    v = env_file(folder)
    s3 = boto3.client("s3", endpoint_url=v["S3_HTTP_URL"], aws_access_key_id=v["S3_ACCESS_KEY"],
                      aws_secret_access_key=v["S3_SECRET_KEY"], region_name=v["S3_REGION"],
                      config=Config(s3={"addressing_style": "path"}, read_timeout=600))
    stored, source = hashlib.sha256(), hashlib.sha256()
    body = s3.get_object(Bucket=v["S3_BUCKET"], Key=key)["Body"]
    for chunk in iter(lambda: body.read(8 << 20), b""):
        stored.update(chunk)
    with open(local, "rb") as f:
        for chunk in iter(lambda: f.read(8 << 20), b""):
            source.update(chunk)
    s3.delete_object(Bucket=v["S3_BUCKET"], Key=key)
    if stored.digest() != source.digest():
        print(f"{key}: the stored bytes differ from {local}", file=sys.stderr)
        return 1
    return 0


def parts(folder, key):
    import boto3
    from botocore.config import Config
    v = env_file(folder)
    s3 = boto3.client("s3", endpoint_url=v["S3_HTTP_URL"], aws_access_key_id=v["S3_ACCESS_KEY"],
                      aws_secret_access_key=v["S3_SECRET_KEY"], region_name=v["S3_REGION"],
                      config=Config(s3={"addressing_style": "path"}))
    count = size = 0
    for u in s3.list_multipart_uploads(Bucket=v["S3_BUCKET"], Prefix=key).get("Uploads", []):
        if u["Key"] != key:
            continue
        pages = s3.get_paginator("list_parts").paginate(Bucket=v["S3_BUCKET"], Key=key,
                                                        UploadId=u["UploadId"])
        for page in pages:
            for p in page.get("Parts", []):
                count += 1
                size += p["Size"]
    print(count, size)
    return 0


def main(argv):
    if argv and argv[0] == "--show":
        return show(*argv[1:])
    if argv and argv[0] == "--check":
        return check(*argv[1:])
    if argv and argv[0] == "--parts":
        return parts(*argv[1:])
    p = argparse.ArgumentParser(prog="radosgw_serve.py")
    p.add_argument("folder")
    p.add_argument("bucket", nargs="?", default="backups")
    p.add_argument("--api-name", default="default")
    p.add_argument("--block-gib", type=int, default=16)
    a = p.parse_args(argv)
    try:
        return serve(a.folder, a.bucket, a.api_name, a.block_gib)
    except RadosgwError as e:
        print(f"radosgw_serve: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Runs the test S3 store (s3rver behind the strict front, s3_front.py) for
scripts/demo.sh and bench/s3.sh, outside pytest:

    python3 s3_serve.py FOLDER [BUCKET]

makes a test CA in FOLDER, starts the store and writes FOLDER/s3.env
(S3_ENDPOINT, S3_URL, S3_REGION, S3_BUCKET, S3_ACCESS_KEY, S3_SECRET_KEY,
S3_CA_FILE, one shell assignment a line), then serves until it gets
SIGTERM or SIGINT.

    python3 s3_serve.py --show FOLDER KEY [FILE]

lists the bucket through the front with boto3 and shows the object KEY
(size, ETag); with FILE, also reads it back and compares its bytes."""
import hashlib
import pathlib
import shlex
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from support.s3_front import S3Front  # noqa: E402
from support.serve import publish, until_stopped  # noqa: E402
from support.tls import TestCA  # noqa: E402


def env_file(folder):
    values = {}
    for line in (pathlib.Path(folder) / "s3.env").read_text().splitlines():
        k, _, v = line.partition("=")
        values[k] = shlex.split(v)[0] if v else ""
    return values


def serve(folder, bucket):
    folder = pathlib.Path(folder)
    ca = TestCA(folder / "ca")
    front = S3Front(ca, buckets=(bucket,), workdir=folder / "store").start()
    values = {"S3_ENDPOINT": front.endpoint, "S3_URL": front.url, "S3_REGION": front.region,
              "S3_BUCKET": bucket, "S3_ACCESS_KEY": front.access_key,
              "S3_SECRET_KEY": front.secret_key, "S3_CA_FILE": str(ca.ca_cert)}
    publish(folder / "s3.env", "".join(f"{k}={shlex.quote(v)}\n" for k, v in values.items()))
    until_stopped()
    front.stop()


def show(folder, key, local=None):
    import boto3
    from botocore.config import Config
    v = env_file(folder)
    s3 = boto3.client("s3", endpoint_url=v["S3_URL"], aws_access_key_id=v["S3_ACCESS_KEY"],
                      aws_secret_access_key=v["S3_SECRET_KEY"], region_name=v["S3_REGION"],
                      verify=v["S3_CA_FILE"], config=Config(s3={"addressing_style": "path"}))
    print(f"Бакет {v['S3_BUCKET']}:")
    for o in s3.list_objects_v2(Bucket=v["S3_BUCKET"]).get("Contents", []):
        print(f"  {o['Key']}  {o['Size']} байт")
    head = s3.head_object(Bucket=v["S3_BUCKET"], Key=key)
    print(f"Объект {key}: {head['ContentLength']} байт, ETag {head['ETag']}, "
          f"тип {head.get('ContentType')}")
    if local:
        h = hashlib.sha256()
        body = s3.get_object(Bucket=v["S3_BUCKET"], Key=key)["Body"]
        for chunk in iter(lambda: body.read(1 << 20), b""):
            h.update(chunk)
        same = h.hexdigest() == hashlib.sha256(pathlib.Path(local).read_bytes()).hexdigest()
        print("Содержимое совпадает с исходным файлом" if same else "СОДЕРЖИМОЕ НЕ СОВПАДАЕТ")
        return 0 if same else 1
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--show":
        sys.exit(show(*sys.argv[2:]))
    serve(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "backups")

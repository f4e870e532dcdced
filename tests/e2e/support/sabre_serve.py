"""Runs the suite's php-sabre-dav server (sabre.py: Nextcloud's WebDAV
library with its chunked uploads and the checksums it keeps) for
scripts/demo.sh, outside pytest:

    python3 sabre_serve.py FOLDER

writes FOLDER/sabre.env (SABRE_URL, SABRE_USER, SABRE_PASSWORD, SABRE_CHUNKS:
the file where the server logs each chunk it stores) once the server
listens, then serves until it gets SIGTERM or SIGINT, and stops it."""
import pathlib
import shlex
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from support.sabre import Sabre  # noqa: E402
from support.serve import publish, until_stopped  # noqa: E402


def serve(folder):
    server = Sabre().start()
    try:
        publish(pathlib.Path(folder) / "sabre.env",
                "".join(f"{k}={shlex.quote(v)}\n" for k, v in (
                    ("SABRE_URL", server.base()), ("SABRE_USER", server.user),
                    ("SABRE_PASSWORD", server.password),
                    ("SABRE_CHUNKS", str(server.chunk_log_file)))))
        until_stopped()
    finally:
        server.stop()


if __name__ == "__main__":
    serve(sys.argv[1])

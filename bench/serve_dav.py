#!/usr/bin/python3
"""Runs the test suite's Apache httpd with mod_dav (tests/e2e/support/apache.py)
for a benchmark: prints one line "URL USER PASSWORD DAV_FOLDER" and serves
until its standard input is closed, then stops Apache and removes its folder."""
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from support.apache import Apache  # noqa: E402
from support.tls import TestCA  # noqa: E402

with tempfile.TemporaryDirectory(prefix="velmor-bench-ca-") as ca_dir:
    server = Apache(TestCA(ca_dir)).start()
    try:
        print(server.url(""), server.user, server.password, server.dav, flush=True)
        sys.stdin.read()
    finally:
        server.stop()

"""What a run leaves for the administrator besides its two logs: the logs of
the nine runs before it, the summary logs/last-run.json that a monitor reads,
and the pings of the Healthchecks protocol to the notify address. A local
HTTP stand-in records the pings, their order and bodies, and refuses or
stalls to show that the run is not held by it."""
import http.server
import json
import random
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import BIN
from support.run import finish

SECRET_PATH = "/ping/5f2c1e0a-77b1-4d5e-9c1f-secretslug"


class PingServer:
    """Records every request (method, path, body); answers 200, or status
    when set; with stall set it reads the request and never answers."""

    def __init__(self):
        self.seen = []
        self.status = 200
        self.stall = False
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n)
                server.seen.append((self.command, self.path, body.decode("utf-8"),
                                    time.monotonic()))
                if server.stall:
                    time.sleep(30)
                    return
                self.send_response(server.status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"OK")

            do_GET = do_POST
            do_HEAD = do_POST

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    @property
    def url(self):
        return self.base + SECRET_PATH

    def paths(self):
        return [p for _, p, _, _ in self.seen]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def pings():
    server = PingServer()
    yield server
    server.stop()


def summary(workdir):
    return json.loads((workdir / "logs" / "last-run.json").read_text("utf-8"))


def no_secret(r, *secrets):
    text = r.everything() + (r.log("last-run.json") or "")
    for s in secrets:
        assert s not in text, s


# --- the logs of earlier runs ---------------------------------------------------

def test_nine_runs_are_kept_and_help_pushes_none_out(velmor, workdir):
    # Each run names its own configuration key in output.log (the unknown-key
    # warning); between the runs a look at the help, the version and a
    # mistyped command line, as an administrator does in the task's folder.
    for n in range(1, 12):
        (workdir / "conf.yaml").write_text(f"run{n}: 1\n")
        r = velmor("vault", "s-3-secrets", "-c", "conf.yaml")
        assert r.status == 0, r.out
        assert velmor("s-3", "download", "--help").status == 0
        assert velmor("--version").status == 0
        assert velmor("s-3", "dowload").status == 1
    logs = workdir / "logs"
    assert "run11" in r.output_log
    for k in range(1, 10):
        text = (logs / f"output.{k}.log").read_text("utf-8")
        assert f"run{11 - k}" in text and f"run{12 - k}" not in text, (k, text)
        assert (logs / f"error.{k}.log").read_text("utf-8") == ""
    names = sorted(p.name for p in logs.iterdir())
    assert "output.10.log" not in names and "error.10.log" not in names


def test_a_failed_nights_error_survives_the_next_runs(velmor, workdir):
    night = velmor("vault", "server-secrets")  # no configuration file: fails
    assert night.status == 1
    error = night.error_log
    assert error
    # Two good runs after it (each logs a line: the unknown key of its file),
    # with looks at the help between them.
    (workdir / "conf.yaml").write_text("other: 1\n")
    for _ in range(2):
        velmor("s-3", "upload", "--help")
        assert velmor("vault", "s-3-secrets", "-c", "conf.yaml").status == 0
    assert (workdir / "logs" / "error.2.log").read_text("utf-8") == error
    assert (workdir / "logs" / "error.1.log").read_text("utf-8") == ""


# --- the summary ------------------------------------------------------------------

def test_summary_of_a_success_names_the_file(velmor, transfer_server, workdir):
    dest = workdir / "dest"
    dest.mkdir()
    url = transfer_server.url("/plain/base.bak")
    r = velmor("nextcloud", "download", "--url", url, "--dest", str(dest), "--allow-unverified",
               "--login", "u", "--password", "pw-Kx81-secret")
    assert r.status == 0, r.out
    s = summary(workdir)
    assert s["command"] == "nextcloud download"
    assert s["result"] == "success" and s["exitStatus"] == 0 and s["error"] == ""
    assert s["start"] <= s["end"] and s["durationSeconds"] >= 0
    f, = s["files"]
    assert f["direction"] == "download"
    assert f["local"].endswith("base.bak") and f["remote"] == url
    size = (dest / "base.bak").stat().st_size
    assert f["size"] == size and f["bytesMoved"] == size
    assert f["verified"] == "size" and f["checksum"] == ""
    no_secret(r, "pw-Kx81-secret")


def test_summary_of_a_failure_carries_the_error(velmor, transfer_server, workdir):
    dest = workdir / "dest"
    dest.mkdir()
    r = velmor("nextcloud", "download", "--url", transfer_server.url("/gone/x.bak"),
               "--dest", str(dest), "--login", "u", "--password", "pw-Kx81-secret")
    assert r.status == 1
    s = summary(workdir)
    assert s["result"] == "failure" and s["exitStatus"] == 1
    assert s["error"] and s["error"] in r.error_log
    assert s["files"] == []
    no_secret(r, "pw-Kx81-secret")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_summary_of_an_interrupt(transfer_server, workdir, pings, sig):
    dest = workdir / "dest"
    dest.mkdir()
    proc = subprocess.Popen([BIN, "--notify-url", pings.url, "nextcloud", "download",
                             "--url", transfer_server.url("/stall/f.bak"), "--dest", str(dest),
                             "--login", "u", "--password", "p"], cwd=workdir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not any(p.name.endswith(".part") and p.stat().st_size > 0 for p in dest.iterdir()):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
    proc.send_signal(sig)
    r = finish(proc, workdir, timeout=30)
    assert r.status == 1
    s = summary(workdir)
    assert s["result"] == "interrupted" and s["exitStatus"] == 1
    assert "прервана" in s["error"]
    assert pings.paths() == [SECRET_PATH + "/start", SECRET_PATH + "/fail"]
    assert "прервана" in pings.seen[1][2]


def test_a_kill_never_leaves_half_a_summary(velmor, workdir):
    # A run killed at any moment, also while it writes the summary, leaves
    # the summary before it whole: the file is only ever replaced by a rename.
    assert velmor("vault", "s-3-secrets").status == 0
    rnd = random.Random(41)
    for _ in range(25):
        proc = subprocess.Popen([BIN, "vault", "server-secrets"], cwd=workdir,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(rnd.uniform(0, 0.01))
        proc.kill()
        proc.wait()
        s = summary(workdir)  # parses: never half a file
        assert s["command"] in ("vault s-3-secrets", "vault server-secrets")


# --- pings --------------------------------------------------------------------------

def test_pings_of_a_success_and_of_a_failure(velmor, workdir, pings):
    r = velmor("--notify-url", pings.url, "vault", "s-3-secrets")
    assert r.status == 0
    assert pings.paths() == [SECRET_PATH + "/start", SECRET_PATH]
    assert f"Отметки о работе отправляются на {pings.base}" in r.output_log

    pings.seen.clear()
    (workdir / "conf.yaml").write_text(f"notifyUrl: {pings.url}?rid=7\n")
    r = velmor("-c", "conf.yaml", "vault", "server-secrets", "--api-key-secrets", "x")
    assert r.status == 1
    assert pings.paths() == [SECRET_PATH + "/start?rid=7", SECRET_PATH + "/fail?rid=7"]
    body = pings.seen[1][2]
    assert body == r.error_log.rstrip("\n")
    assert "[VAULT][Ошибка]" in body
    no_secret(r, SECRET_PATH, "5f2c1e0a")


@pytest.mark.parametrize("trouble", ["refused", "error status", "stall"])
def test_a_ping_that_fails_does_not_hold_or_change_the_run(velmor, workdir, pings, closed_port,
                                                          trouble):
    url = pings.url
    if trouble == "refused":
        url = f"http://127.0.0.1:{closed_port}{SECRET_PATH}"
    elif trouble == "error status":
        pings.status = 500
    else:
        pings.stall = True
    began = time.monotonic()
    r = velmor("--notify-url", url, "vault", "s-3-secrets", timeout=60)
    took = time.monotonic() - began
    assert r.status == 0
    # Two pings, each at most two tries of three seconds.
    assert took < 15, took
    warnings = [ln for ln in r.output_log.splitlines() if "Не удалось отправить отметку" in ln]
    assert len(warnings) == 2, r.output_log
    host = url.split(SECRET_PATH)[0]
    assert warnings[0].endswith(f"Не удалось отправить отметку «start» на {host}: " +
                                warnings[0].split(f"{host}: ", 1)[1])
    assert f"отметку об успехе на {host}: " in warnings[1]
    assert r.error_log == ""
    if trouble != "refused":
        # Each ping asked once more.
        assert pings.paths() == [SECRET_PATH + "/start"] * 2 + [SECRET_PATH] * 2
    no_secret(r, SECRET_PATH, "5f2c1e0a")

    # The failing run keeps its own status and error.
    r = velmor("--notify-url", url, "vault", "server-secrets", timeout=60)
    assert r.status == 1
    assert summary(workdir)["result"] == "failure"


def test_a_stop_that_ends_the_run_at_once_still_leaves_the_summary(workdir, pings):
    # The start ping is no stretch that tidies up: SIGTERM there ends the
    # process at once, as before, and the summary says so all the same.
    pings.stall = True
    proc = subprocess.Popen([BIN, "--notify-url", pings.url, "vault", "s-3-secrets"],
                            cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not pings.seen:
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
    proc.send_signal(signal.SIGTERM)
    r = finish(proc, workdir, timeout=20)
    assert r.status == -signal.SIGTERM
    s = summary(workdir)
    assert s["command"] == "vault s-3-secrets"
    assert s["result"] == "interrupted" and s["exitStatus"] == 128 + signal.SIGTERM
    assert s["durationSeconds"] is None and s["start"] <= s["end"]
    assert not (workdir / "logs" / "last-run.json.tmp").exists()


# --- what each transfer puts in the summary, against the real servers ------------

from support.radosgw import radosgw  # noqa: E402,F401 - the session fixture


@pytest.fixture(scope="module")
def radosgw_store(radosgw):  # noqa: F811
    radosgw.create_bucket("runlog")
    radosgw.ca_env = {"SSL_CERT_FILE": str(radosgw.ca.ca_cert)}
    return radosgw


def test_s3_upload_and_download_name_their_etags(velmor, tmp_path, radosgw_store):
    import hashlib
    store = radosgw_store
    src = tmp_path / "копия.bak"
    data = bytes(range(256)) * 4000
    src.write_bytes(data)
    common = ["--url", store.endpoint, "--bucket", "runlog", "--access-id", store.access_key,
              "--secret-key", store.secret_key]
    r = velmor("s-3", "upload", *common, "--file", str(src), env=store.ca_env)
    assert r.status == 0, r.everything()
    s = json.loads(r.log("last-run.json"))
    f, = s["files"]
    md5 = hashlib.md5(data).hexdigest()
    assert f["direction"] == "upload" and f["local"] == str(src)
    assert f["remote"].endswith("/копия_latest.bak")
    assert (f["size"], f["bytesMoved"], f["verified"], f["checksum"]) == \
        (len(data), len(data), "etag-md5", md5)
    no_secret(r, store.secret_key)

    dest = tmp_path / "dest"
    dest.mkdir()
    r = velmor("s-3", "download", *common, "--object", f["remote"], "--dest", str(dest),
               env=store.ca_env)
    assert r.status == 0, r.everything()
    g, = json.loads(r.log("last-run.json"))["files"]
    assert (g["direction"], g["local"], g["remote"]) == \
        ("download", str(dest / "копия_latest.bak"), f["remote"])
    assert (g["size"], g["bytesMoved"], g["verified"], g["checksum"]) == \
        (len(data), len(data), "etag-md5", md5)


def test_nextcloud_upload_names_the_servers_sha1(velmor, workdir):
    import hashlib
    from support import sabre as _sabre
    if not _sabre.available():
        pytest.skip("php-cli with php-sabre-dav is not installed (scripts/install-deps.sh)")
    server = _sabre.Sabre().start()
    try:
        src = workdir / "erp.bak"
        src.write_bytes(b"s" * 70000)
        r = velmor("nextcloud", "upload", "--nextcloud-url", server.base(), "--login",
                   server.user, "--password", server.password, "--file", str(src))
        assert r.status == 0, r.error_log
    finally:
        server.stop()
    f, = json.loads(r.log("last-run.json"))["files"]
    assert f["direction"] == "upload" and f["local"] == str(src)
    assert f["remote"].endswith("/erp_latest.bak")
    assert (f["size"], f["bytesMoved"], f["verified"], f["checksum"]) == \
        (70000, 70000, "sha1", hashlib.sha1(b"s" * 70000).hexdigest())
    no_secret(r, server.password)

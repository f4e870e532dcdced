"""A real S3 store for the tests, the demo and the benchmarks: a single-node
Ceph cluster (one monitor, one BlueStore OSD on a sparse file, radosgw) on
127.0.0.1, from Debian's packages (ceph-mon, ceph-osd, radosgw, ceph-common;
scripts/install-deps.sh installs them).

All state lives in one folder (a temporary one unless given): configuration,
keys, the OSD's block file, logs, PID files. The daemons run in the
foreground as children of this process, each stopped by its own PID; they
also get SIGTERM from the kernel if this process dies first, so a killed
test run leaves no Ceph daemon behind. A start that fails stops what it
started, removes the folder and raises RadosgwError with the step that
failed and the end of the log that tells why.

radosgw answers over HTTP and over HTTPS (the certificate of a tls.TestCA)
for one user with a fixed access key and a secret made per start. Buckets
are path-style. GetBucketLocation answers the zonegroup's api_name
(set_api_name changes it; "default" unless set), and the region of a
signature is not checked. Parts below 5 MiB (but the last) are refused at
completion with EntityTooSmall.

Usage from pytest: the session fixture `radosgw` below (the test module
imports it); from the shell: radosgw_serve.py."""
import ctypes
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

import pytest

from support.ports import LoopbackHttps, free_port

PROGRAMS = ("ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "ceph", "ceph-authtool",
            "monmaptool")
INSTALL_HINT = "scripts/install-deps.sh installs them (Debian packages ceph-mon, ceph-osd, " \
               "radosgw, ceph-common)"
START_SECONDS = 120   # the whole start, a loaded machine included
STOP_SECONDS = 30     # each daemon, after SIGTERM, before SIGKILL
GiB = 1 << 30


class RadosgwError(RuntimeError):
    pass


def missing_programs():
    return [p for p in PROGRAMS if shutil.which(p) is None]


def _die_with_parent():
    """In the child before exec: SIGTERM when the parent goes, however it
    goes (a killed test run must not leave daemons behind)."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _tail(path, lines=25):
    try:
        text = pathlib.Path(path).read_text("utf-8", "replace")
    except OSError:
        return ""
    return "\n".join(text.splitlines()[-lines:])


class Radosgw(LoopbackHttps):
    """start() brings the cluster up; stop() takes it down and removes its
    folder. endpoint is "localhost:<https port>" (no scheme, as velmor
    takes it), url the https address, http_url the plain one."""

    def __init__(self, ca, workdir=None, access_key="VELMORTESTKEY", secret_key=None,
                 api_name="default", block_gib=16, uid="velmor"):
        self.ca = ca
        self.access_key = access_key
        self.secret_key = secret_key or ("sk-" + uuid.uuid4().hex)
        self.api_name = api_name
        self.block_gib = block_gib
        self.uid = uid
        self._given_dir = workdir
        self.dir = None
        self.procs = {}          # name -> Popen, in start order
        self.started_in = None   # seconds the last start() took

    # --- life -----------------------------------------------------------------

    def start(self):
        missing = missing_programs()
        if missing:
            raise RadosgwError(f"Ceph programs missing: {', '.join(missing)}; {INSTALL_HINT}")
        t0 = time.monotonic()
        for attempt in range(3):
            try:
                self._start_once()
                self.started_in = time.monotonic() - t0
                return self
            except RadosgwError as e:
                self.stop()
                # A port taken between choosing it and binding it: again
                # with new ports. Anything else is a real failure.
                if "Address already in use" not in str(e) or attempt == 2:
                    raise
        raise AssertionError("unreachable")

    def _start_once(self):
        if self._given_dir:
            self.dir = pathlib.Path(self._given_dir)
            self.dir.mkdir(parents=True, exist_ok=True)
        else:
            self.dir = pathlib.Path(tempfile.mkdtemp(prefix="velmor-radosgw-"))
        self.deadline = time.monotonic() + START_SECONDS
        self.mon_port, self.http_port, self.port = free_port(), free_port(), free_port()
        for sub in ("mon", "osd", "run", "log", "rgw", "crash"):
            (self.dir / sub).mkdir(exist_ok=True)
        self.conf = self.dir / "ceph.conf"
        self._write_conf()
        self._make_keys_and_monitor()
        self._spawn("mon", ["ceph-mon", "-c", str(self.conf), "-i", "a", "-f"], "mon.a.log")
        osd_uuid = str(uuid.uuid4())
        # Registers osd.0 with the monitor (this also waits for the monitor).
        self._ceph("osd", "new", osd_uuid, "0")
        self._tool("OSD store creation", "osd.0.log",
                   "ceph-osd", "-c", str(self.conf), "-i", "0", "--mkfs", "--osd-uuid", osd_uuid)
        self._spawn("osd", ["ceph-osd", "-c", str(self.conf), "-i", "0", "-f"], "osd.0.log")
        # The zonegroup exists once radosgw has made it at its first start.
        self._start_gateway()
        wanted, self.api_name = self.api_name, "default"
        self.set_api_name(wanted)
        self._admin("user creation", "user", "create", f"--uid={self.uid}",
                    "--display-name=velmor tests", f"--access-key={self.access_key}",
                    f"--secret-key={self.secret_key}")

    def _write_conf(self):
        d = self.dir
        crt, key = self.ca.server_cert, self.ca.server_key
        self.conf.write_text(f"""[global]
fsid = {uuid.uuid4()}
mon_host = v2:127.0.0.1:{self.mon_port}
ms_bind_msgr1 = false
ms_bind_ipv6 = false
public_addr = 127.0.0.1
auth_cluster_required = cephx
auth_service_required = cephx
auth_client_required = cephx
keyring = {d}/$name.keyring
run_dir = {d}/run
admin_socket = {d}/run/$name.asok
pid_file =
log_file = {d}/log/$name.log
log_to_stderr = false
err_to_stderr = true
mon_cluster_log_file = {d}/log/cluster.log
crash_dir = {d}/crash
# one OSD: pools of one copy, placement over OSDs, few placement groups
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
osd_crush_chooseleaf_type = 0
osd_pool_default_pg_autoscale_mode = off
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
# a developer's disk that is nearly full must not stop the monitor (it
# shuts down below 5 % free by default); the OSD's block file is sparse
mon_data_avail_crit = 0
mon_data_avail_warn = 0
# one monitor: no need to wait for others before proposing a change
paxos_propose_interval = 0.05
paxos_min_wait = 0.01

[mon]
mon_data = {d}/mon

[osd]
osd_data = {d}/osd
osd_objectstore = bluestore
bluestore_block_create = true
bluestore_block_size = {self.block_gib * GiB}
osd_memory_target = {GiB}

[client]
rgw_data = {d}/rgw
rgw_frontends = beast endpoint=127.0.0.1:{self.http_port} ssl_endpoint=127.0.0.1:{self.port} ssl_certificate={crt} ssl_private_key={key}
# deleted data is freed soon, so that long runs do not fill the block file
rgw_gc_obj_min_wait = 10
rgw_gc_processor_period = 10
""")

    def _env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("CEPH_")}
        env["CEPH_CONF"] = str(self.conf)
        return env

    def _left(self):
        return max(1.0, self.deadline - time.monotonic())

    def _tool(self, step, log, *cmd):
        """Runs a short Ceph tool; a failure names the step and shows its
        output and the end of the log that explains it."""
        try:
            r = subprocess.run(cmd, env=self._env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=self._left(), preexec_fn=_die_with_parent)
        except subprocess.TimeoutExpired:
            raise RadosgwError(f"Ceph start: {step} did not finish in time\n"
                               f"{_tail(self.dir / 'log' / log) if log else ''}")
        if r.returncode != 0:
            raise RadosgwError(f"Ceph start: {step} failed ({' '.join(cmd[:1])} exit "
                               f"{r.returncode}):\n{r.stdout.decode('utf-8', 'replace')[-3000:]}\n"
                               f"{_tail(self.dir / 'log' / log) if log else ''}")
        return r.stdout.decode("utf-8", "replace")

    def _ceph(self, *args):
        return self._tool(f"ceph {' '.join(args[:2])}", "mon.a.log", "ceph", "-c", str(self.conf),
                          "--connect-timeout", str(int(self._left())), *args)

    def _admin(self, step, *args):
        return self._tool(step, "client.admin.log", "radosgw-admin", "-c", str(self.conf), *args)

    def _make_keys_and_monitor(self):
        d = self.dir
        auth = lambda *a: self._tool("key creation", None, "ceph-authtool", *a)  # noqa: E731
        auth("--create-keyring", str(d / "mon.a.keyring"), "--gen-key", "-n", "mon.",
             "--cap", "mon", "allow *")
        keys = {
            "client.admin": ["--cap", "mon", "allow *", "--cap", "osd", "allow *",
                             "--cap", "mgr", "allow *"],
            "osd.0": ["--cap", "mon", "allow profile osd", "--cap", "osd", "allow *",
                      "--cap", "mgr", "allow profile osd"],
            "client.rgw": ["--cap", "mon", "allow rw", "--cap", "osd", "allow rwx"],
        }
        for name, caps in keys.items():
            auth("--create-keyring", str(d / f"{name}.keyring"), "--gen-key", "-n", name, *caps)
            auth(str(d / "mon.a.keyring"), "--import-keyring", str(d / f"{name}.keyring"))
        fsid = next(ln.split("=", 1)[1].strip() for ln in self.conf.read_text().splitlines()
                    if ln.startswith("fsid"))
        self._tool("monitor map", None, "monmaptool", "--create", "--addv", "a",
                   f"[v2:127.0.0.1:{self.mon_port}]", "--fsid", fsid, str(d / "monmap"))
        self._tool("monitor creation", "mon.a.log", "ceph-mon", "-c", str(self.conf), "--mkfs",
                   "-i", "a", "--monmap", str(d / "monmap"), "--keyring", str(d / "mon.a.keyring"))

    def _spawn(self, name, cmd, log):
        out = open(self.dir / "log" / f"{name}.out", "ab")
        try:
            proc = subprocess.Popen(cmd, env=self._env(), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True,
                                    preexec_fn=_die_with_parent)
        finally:
            out.close()
        proc.log = self.dir / "log" / log
        self.procs[name] = proc
        (self.dir / "run" / f"{name}.pid").write_text(f"{proc.pid}\n")
        return proc

    def _check_alive(self):
        for name, proc in self.procs.items():
            if proc.poll() is not None:
                raise RadosgwError(
                    f"Ceph start: {name} exited with status {proc.returncode}:\n"
                    f"{_tail(self.dir / 'log' / f'{name}.out', 10)}\n{_tail(proc.log)}")

    def _start_gateway(self):
        self._spawn("rgw", ["radosgw", "-c", str(self.conf), "-n", "client.rgw", "-f"],
                    "client.rgw.log")
        # radosgw listens once its pools exist, which needs the OSD up; it
        # opens both ports together, and one that it could not open (a bad
        # certificate, say) stays closed while the other works.
        def listening(port):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                return False
        while not listening(self.http_port):
            self._check_alive()
            if time.monotonic() > self.deadline:
                raise RadosgwError(f"Ceph start: radosgw did not listen on 127.0.0.1:"
                                   f"{self.http_port} within {START_SECONDS} s:\n"
                                   f"{_tail(self.dir / 'log' / 'client.rgw.log')}")
            time.sleep(0.05)
        give_up = time.monotonic() + 5
        while True:
            self._check_alive()
            why = self._tls_handshake()
            if why is None:
                return
            if time.monotonic() > give_up:
                raise RadosgwError(f"Ceph start: radosgw answers HTTP but not HTTPS on "
                                   f"127.0.0.1:{self.port} with the certificate "
                                   f"{self.ca.server_cert} ({why}):\n"
                                   f"{_tail(self.dir / 'log' / 'client.rgw.log')}")
            time.sleep(0.1)

    def _tls_handshake(self):
        """None when a TLS handshake with the HTTPS port succeeds and the
        certificate is the test CA's, else why not."""
        import ssl
        try:
            ctx = ssl.create_default_context(cafile=str(self.ca.ca_cert))
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost"):
                    return None
        except (OSError, ssl.SSLError) as e:
            return str(e)

    def _stop_one(self, name):
        proc = self.procs.pop(name, None)
        if proc is None:
            return
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if self.dir:
            (self.dir / "run" / f"{name}.pid").unlink(missing_ok=True)

    def stop(self):
        """Stops the gateway, the OSD and the monitor (in that order), each
        by its PID, and removes the folder."""
        for name in ("rgw", "osd", "mon"):
            self._stop_one(name)
        for name in list(self.procs):
            self._stop_one(name)
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def set_api_name(self, api_name):
        """The zonegroup's api_name, which GetBucketLocation answers and a
        CreateBucket location must equal; radosgw reads it at start, so the
        gateway alone starts again (under a second)."""
        if api_name == self.api_name:
            return
        self.deadline = time.monotonic() + START_SECONDS
        self._admin("zonegroup api_name", "zonegroup", "modify", "--rgw-zonegroup=default",
                    f"--api-name={api_name}")
        self._stop_one("rgw")
        self._start_gateway()
        self.api_name = api_name

    # --- where -----------------------------------------------------------------

    @property
    def http_url(self):
        return f"http://127.0.0.1:{self.http_port}"

    def env_values(self, bucket):
        """The store's settings as the shell scripts read them (s3.env)."""
        return {"S3_ENDPOINT": self.endpoint, "S3_URL": self.url, "S3_HTTP_URL": self.http_url,
                "S3_REGION": self.api_name, "S3_BUCKET": bucket,
                "S3_ACCESS_KEY": self.access_key, "S3_SECRET_KEY": self.secret_key,
                "S3_CA_FILE": str(self.ca.ca_cert)}

    # --- what tests ask ----------------------------------------------------------

    def client(self, secret_key=None, https=False):
        """A boto3 client of the store's user (path-style, plain HTTP unless
        asked: the checks need not pay for TLS)."""
        import boto3
        from botocore.config import Config
        return boto3.client(
            "s3", endpoint_url=self.url if https else self.http_url,
            aws_access_key_id=self.access_key,
            aws_secret_access_key=secret_key or self.secret_key,
            region_name=self.api_name, verify=str(self.ca.ca_cert) if https else None,
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                          read_timeout=600))

    def create_bucket(self, name):
        self.client().create_bucket(
            Bucket=name, CreateBucketConfiguration={"LocationConstraint": self.api_name})

    def open_uploads(self, bucket):
        listed = self.client().list_multipart_uploads(Bucket=bucket)
        return [(u["Key"], u["UploadId"]) for u in listed.get("Uploads", [])]

    def stored_parts(self, bucket):
        """(key, part number) of the parts stored so far of the multipart
        uploads open in bucket; an upload that ends meanwhile has none."""
        from botocore.exceptions import ClientError
        client = self.client()
        out = []
        for key, upload_id in self.open_uploads(bucket):
            try:
                listed = client.list_parts(Bucket=bucket, Key=key, UploadId=upload_id)
            except ClientError as e:
                if e.response["Error"]["Code"] != "NoSuchUpload":
                    raise
                continue
            out += [(key, p["PartNumber"]) for p in listed.get("Parts", [])]
        return out

    def object_keys(self, bucket, prefix=""):
        pages = self.client().get_paginator("list_objects_v2").paginate(Bucket=bucket,
                                                                        Prefix=prefix)
        return [o["Key"] for page in pages for o in page.get("Contents", [])]

    def head(self, bucket, key):
        return self.client().head_object(Bucket=bucket, Key=key)

    def sha256(self, bucket, key):
        """SHA-256 of the stored object's bytes, read back in pieces."""
        import hashlib
        h = hashlib.sha256()
        body = self.client().get_object(Bucket=bucket, Key=key)["Body"]
        for chunk in iter(lambda: body.read(1 << 20), b""):
            h.update(chunk)
        return h.hexdigest()

    def set_policy(self, bucket, statements):
        self.client().put_bucket_policy(Bucket=bucket, Policy=json.dumps(
            {"Version": "2012-10-17", "Statement": statements}))

    def user_arn(self):
        return f"arn:aws:iam:::user/{self.uid}"


@pytest.fixture(scope="session")
def radosgw(test_ca):
    """One Ceph cluster with radosgw for the whole test session (it takes
    about ten seconds to start), trusted through test_ca."""
    store = Radosgw(test_ca)
    try:
        store.start()
    except RadosgwError as e:
        pytest.fail(str(e), pytrace=False)
    yield store
    store.stop()

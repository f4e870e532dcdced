#!/usr/bin/env python3
"""The fault campaign: velmor's transfers run under injected network, server,
process and disk faults against the real servers of the end-to-end suites
(Ceph radosgw, Apache mod_dav, php-sabre-dav, the Vault stand-in), each
through a fault-injecting proxy (proxy.py) that follows the seeded plan
(plan.py). After every run the campaign checks what velmor promises:

- exit 0 with the destination verified equal to the source, or exit 1 with
  one clear Russian error in logs/error.log;
- nothing lost: the earlier copy at the destination untouched, or the new
  one complete; never a torn object or file under the real name;
- no temporary file left, no multipart upload left open unless the next run
  of the same command completes it (s3_open_uploads_held);
- no secret on the console, in the logs, or anywhere on the wire but where
  it belongs;
- the run ended within its bound;
- a listing (s-3 list) ends 0 only with every object listed, once, in the
  store's order, and its open uploads; a failed one showed no object twice.

A SIGKILL'd run is followed by the same command again, which must end
verified. A download keeps what it received when it is cut (killed,
stopped, or out of retries) in a temporary file with its record: the next
run of the same command must finish verified (its check line in the log),
reading less than the whole file from the server, and leave no temporary
file. The table at the end counts, per fault and command, the runs tried
and held, and apart from them the runs whose fault never went off (the
command ended before the planned point, or never came to it): those tried
nothing. A run that did not hold prints the command that replays it.

    campaign.py --seed S --count N [--quick] [--only 3,17] [--bin build/velmor]
"""
import argparse
import base64
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(HERE))

import plan as planner  # noqa: E402
from proxy import LISTING_LIES, FaultProxy, Rule  # noqa: E402

MiB = 1 << 20
# What a run keeps in its log folder besides the two logs: its summary and
# the logs of the nine runs before it.
KEPT_LOG = re.compile(r"last-run\.json|(output|error)\.[1-9]\.log")
BUCKET = "faults"
HOST = __import__("socket").gethostname().upper()
ERROR_ENTRY = re.compile(r"^\[[^\]]+\]\[Ошибка\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", re.M)
CYRILLIC = re.compile("[а-яА-ЯёЁ]")
# A run's bound: the transfers here take seconds; S3's back-off waits up to
# 1+2+4 s (with jitter) per request; a stall past the limit costs one limit.
BOUND = 150
SIZES = {"s3-put": 3 * MiB + 11, "s3-multipart": 72 * MiB + 7, "s3-download": 72 * MiB + 7,
         "nc-upload": 3 * MiB + 5,
         "nc-upload-sabre": 1 * MiB + 3, "nc-download": 3 * MiB + 1, "vault": 256 << 10,
         "s3-list": 1, "nc-list": 70001}
# What s-3 list lists: more objects than one page of the store holds (a
# thousand), and two uploads left open with two parts each. Made once.
LIST_PREFIX = "listed/"
LIST_OBJECTS = [f"{LIST_PREFIX}{i:05d}.bak" for i in range(1205)]
LIST_OPEN = [f"{LIST_PREFIX}open-{i}.bak" for i in (1, 2)]



# --- the servers -----------------------------------------------------------------------


class Servers:
    """The real servers, started once for the campaign, each as the suites
    start it."""

    def __init__(self, root):
        from support.tls import TestCA
        self.root = root
        self.ca = TestCA(root / "ca")
        self.expired = self.ca.cert("expired", expired=True)
        self.other_host = self.ca.cert("other-host", hosts=("backup.example.org",))
        self.radosgw = self.apache = self.sabre = self.vault = None

    def start(self, commands):
        import ssl
        from support.radosgw import Radosgw
        from support import apache as apache_mod
        from support import sabre as sabre_mod
        from support.vault_standin import VaultStandin
        self.upstream_tls = ssl.create_default_context(cafile=str(self.ca.ca_cert))
        if any(c.startswith("s3") or c == "vault" for c in commands):
            # A Ceph start on a loaded machine can miss its time: once more.
            from support.radosgw import RadosgwError
            for attempt in (1, 2):
                try:
                    self.radosgw = Radosgw(self.ca).start()
                    break
                except RadosgwError as e:
                    if attempt == 2:
                        raise
                    print(f"radosgw did not start ({str(e).splitlines()[0]}), once more",
                          flush=True)
            self.radosgw.create_bucket(BUCKET)
            if "s3-list" in commands:
                self._fill_listing()
        if any(c in ("nc-upload", "nc-download", "vault") for c in commands):
            self.apache = apache_mod.Apache(self.ca).start()
        if "nc-upload-sabre" in commands or "nc-list" in commands:
            self.sabre = sabre_mod.Sabre().start()
        if "vault" in commands:
            import secrets
            self.vault = VaultStandin(self.ca.server_cert, self.ca.server_key,
                                      role_id="role-" + secrets.token_hex(8),
                                      secret_id="sid-" + secrets.token_hex(16))
            self.vault.kv2["secrets"] = {}
            self.vault.start()
            self.vault.put_secret("secrets", "Backup/S3", {
                "AccessId": self.radosgw.access_key, "SecretKey": self.radosgw.secret_key})
            self.vault.put_secret("secrets", "Backup/Nextcloud",
                                  {self.apache.user: self.apache.password})
        return self

    def _fill_listing(self):
        import concurrent.futures
        c = self.radosgw.client()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda k: c.put_object(Bucket=BUCKET, Key=k, Body=k.encode()),
                          LIST_OBJECTS))
        for key in LIST_OPEN:
            up = c.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
            for n in (1, 2):
                c.upload_part(Bucket=BUCKET, Key=key, PartNumber=n, UploadId=up, Body=b"part")

    def stop(self):
        for s in (self.vault, self.sabre, self.apache, self.radosgw):
            if s is not None:
                try:
                    s.stop()
                except Exception:  # noqa: BLE001 - stop what can be stopped
                    traceback.print_exc()

    def secrets(self):
        out = {}
        if self.radosgw:
            out["S3 secret key"] = self.radosgw.secret_key
        if self.apache:
            out["Nextcloud password"] = self.apache.password
        if self.sabre:
            out["sabre password"] = self.sabre.password
        if self.vault:
            out["Vault secret id"] = self.vault.secret_id
            for token in list(self.vault.tokens):
                out["Vault token"] = token
        return out


# --- the destination rule for S3 ----------------------------------------------------------

# Gaps that are known and being closed elsewhere: a run that breaks only
# these shows as "known" in the table (not held, not failing the campaign).
# Remove an entry once its gap is closed, and the runs must hold.
KNOWN_GAPS = {}


def s3_open_uploads_held(left_after_fault, left_after_rerun):
    """Whether the multipart uploads of the run's key left open are allowed:
    none after the faulted run (velmor aborted what it could not finish), or
    some, then none once the same command ran again and ended verified (it
    continued them, or finished them off)."""
    if not left_after_fault:
        return True, ""
    if left_after_rerun is None:
        return False, f"multipart uploads left open and no second run: {left_after_fault}"
    if left_after_rerun:
        return False, "s3-orphan-upload"
    return True, ""


# --- one run ---------------------------------------------------------------------------------


class Outcome:
    def __init__(self, run):
        self.run = run
        self.problems = []
        self.status = None
        self.seconds = 0.0
        self.fired = []
        self.notes = []
        self.known = []   # breaks of KNOWN_GAPS only
        self.reached = True  # whether the fault went off at all

    @property
    def held(self):
        return not self.problems and not self.known and self.reached

    @property
    def unreached(self):
        """Nothing went wrong, but nothing was tried either."""
        return not self.reached and not self.problems and not self.known

    @property
    def failed(self):
        return bool(self.problems)

    def fail(self, text):
        self.problems.append(text)


class Campaign:
    def __init__(self, servers, binary, workroot, seed, count, quick):
        self.s = servers
        self.bin = binary
        self.workroot = workroot
        self.seed, self.count, self.quick = seed, count, quick
        self.rows = {}

    # -- fixtures of a run

    def _source(self, run, folder):
        size = SIZES[run.command]
        rnd = random.Random(run.data_seed)
        name = f"base-{run.index}.bak"
        path = folder / name
        with open(path, "wb") as f:
            left = size
            while left:
                n = min(left, 8 * MiB)
                f.write(rnd.randbytes(n))
                left -= n
        return path

    def _proxy(self, run, target, capture, rule, hook, cert=None, port=0):
        upstream, ctx, host = target
        cert, key = cert or (self.s.ca.server_cert, self.s.ca.server_key)
        proxy = FaultProxy(upstream, ctx, cert, key, capture, rule=rule, hook=hook,
                           upstream_host=host)
        try:
            return proxy.start(port)
        except OSError:
            return proxy.start()  # the port went to someone else meanwhile

    def _targets(self):
        s = self.s
        out = {}
        if s.radosgw:
            out["s3"] = (("127.0.0.1", s.radosgw.http_port), None, None)
        if s.apache:
            out["apache"] = (("127.0.0.1", s.apache.port), None, None)
        if s.sabre:
            out["sabre"] = (("127.0.0.1", s.sabre.port), None, None)
        if s.vault:
            out["vault"] = (("127.0.0.1", s.vault.port), s.upstream_tls, "localhost")
        return out

    def rule_for(self, run):
        f, p = run.fault, dict(run.params)
        p.pop("secrets", None)
        if f in ("refuse",):
            return Rule("connect", 1, "refuse")
        if f in ("cut-up", "reset-up", "cut-down", "reset-down", "half-headers", "truncate",
                 "overlong", "error-200", "wrong-etag", "redirect-loop", "endless-listing",
                 "cycling-markers", "flip-byte"):
            return Rule(run.kind, run.occurrence, f, run.frac)
        if f in ("stall", "stall-limit"):
            return Rule(run.kind, run.occurrence, "stall-" + p["direction"], run.frac,
                        seconds=p["seconds"])
        if f == "drip":
            return Rule(run.kind, run.occurrence, "drip-" + p["direction"], run.frac)
        if f in ("5xx", "429"):
            return Rule(run.kind, run.occurrence, "status", run.frac, code=p["code"],
                        retry_after=p["retry_after"], times=p["times"])
        if f == "slowdown":
            return Rule(run.kind, run.occurrence, "slowdown", run.frac, times=p["times"])
        if f == "wrong-length":
            return Rule(run.kind, run.occurrence, "wrong-length", run.frac, delta=p["delta"])
        if f in ("sigkill", "sigterm") or f.startswith("source-"):
            return Rule(run.kind, run.occurrence, "hook", run.frac, name=f)
        return None

    # -- the command line

    def command_line(self, run, ports, work, src, dest):
        c = run.command
        s = self.s
        if c == "s3-list":
            return ["s-3", "list", "--url", f"localhost:{ports['s3']}", "--bucket", BUCKET,
                    "--prefix", LIST_PREFIX, "--access-id", s.radosgw.access_key,
                    "--secret-key", s.radosgw.secret_key]
        if c == "s3-download":
            return ["s-3", "download", "--url", f"localhost:{ports['s3']}", "--bucket", BUCKET,
                    "--object", self.download_key(run, src), "--dest", str(dest),
                    "--access-id", s.radosgw.access_key, "--secret-key", s.radosgw.secret_key]
        if c.startswith("s3") or (c == "vault" and run.params["secrets"] == "s3"):
            args = ["s-3", "upload", "--url", f"localhost:{ports['s3']}", "--bucket", BUCKET,
                    "--file", str(src), "--id", f"f{run.seed}-{run.index}"]
            if c == "vault":
                conf = work / "velmor.yaml"
                conf.write_text(
                    "useVault: true\n"
                    f"s3:\n  url: localhost:{ports['s3']}\n  bucket: {BUCKET}\n  upload:\n"
                    f"    id: f{run.seed}-{run.index}\n    postfix: latest\n    file: {src}\n"
                    "    dirPrefix: Sync\n    dirName: DB_backups\n"
                    + self._vault_yaml(ports, "s3Secrets:\n    apiKeySecrets: secrets\n"
                                       "    secretPath: Backup/S3\n    accessId: AccessId\n"
                                       "    secretKey: SecretKey\n"), "utf-8")
                return ["s-3", "upload", "--config-file", str(conf)]
            return args + ["--access-id", s.radosgw.access_key, "--secret-key",
                           s.radosgw.secret_key]
        if c in ("nc-upload", "nc-upload-sabre") or c == "vault":
            server = s.sabre if c == "nc-upload-sabre" else s.apache
            port = ports["sabre" if c == "nc-upload-sabre" else "apache"]
            if c == "vault":
                conf = work / "velmor.yaml"
                conf.write_text(
                    "useVault: true\n"
                    f"nextcloud:\n  url: https://localhost:{port}\n  login: {server.user}\n"
                    f"  upload:\n    id: f{run.seed}-{run.index}\n    file: {src}\n"
                    "    postfix: latest\n    dirname: DB_backups\n"
                    + self._vault_yaml(ports, "nextcloudSecrets:\n    apiKeySecrets: secrets\n"
                                       "    secretPath: Backup/Nextcloud\n"
                                       f"    secretKey: {server.user}\n"), "utf-8")
                return ["nextcloud", "upload", "--config-file", str(conf)]
            return ["nextcloud", "upload", "--nextcloud-url", f"https://localhost:{port}",
                    "--login", server.user, "--password", server.password, "--file", str(src),
                    "--id", f"f{run.seed}-{run.index}"]
        if c == "nc-list":
            return ["nextcloud", "list", "--nextcloud-url", f"https://localhost:{ports['sabre']}",
                    "--login", s.sabre.user, "--password", s.sabre.password,
                    "--id", f"f{run.seed}-{run.index}", "--dest", str(dest)]
        if c == "nc-download":
            url = (f"https://localhost:{ports['apache']}/remote.php/dav/files/{s.apache.user}/"
                   f"served/{src.name}")
            return ["nextcloud", "download", "--nextcloud-url",
                    f"https://localhost:{ports['apache']}", "--url", url, "--dest", str(dest),
                    "--login", s.apache.user, "--password", s.apache.password]
        raise AssertionError(c)

    @staticmethod
    def download_key(run, src):
        return f"Sync/f{run.seed}-{run.index}/{HOST}/DB_backups/{src.name}"

    def _vault_yaml(self, ports, group):
        v = self.s.vault
        return (f"vault:\n  url: https://localhost:{ports['vault']}\n  roleId: {v.role_id}\n"
                f"  secretId: {v.secret_id}\n  {group}")

    # -- where the copy lands

    def destination(self, run, src):
        """(kind, where): ("s3", key) or ("file", path) of the stored copy;
        ("list", None) for a listing, which stores nothing."""
        stem, ext = os.path.splitext(src.name)
        name = f"{stem}_latest{ext}"
        ident = f"f{run.seed}-{run.index}"
        c = run.command
        if c == "s3-list":
            return "list", None
        if c in ("nc-download", "s3-download"):
            return "file", None  # set by the run: the local target
        vault_s3 = c == "vault" and run.params["secrets"] == "s3"
        if c.startswith("s3") or vault_s3:
            return "s3", f"Sync/{ident}/{HOST}/DB_backups/{name}"

        if c == "nc-list":
            # the file listed, as an upload left it on the server
            return "listing", self.s.sabre.dav / f"PLAV/Sync/{ident}/{HOST}/DB_backups/{name}"
        root = (self.s.sabre if c == "nc-upload-sabre" else self.s.apache).dav
        return "file", root / f"PLAV/Sync/{ident}/{HOST}/DB_backups/{name}"

    def _digest_s3(self, key):
        from botocore.exceptions import ClientError
        try:
            return self.s.radosgw.sha256(BUCKET, key)
        except ClientError as e:
            if e.response["Error"]["Code"] in ("NoSuchKey", "404"):
                return None
            raise

    def _open_uploads(self, key):
        return [u for k, u in self.s.radosgw.open_uploads(BUCKET) if k == key]

    # -- running

    def execute(self, run):
        out = Outcome(run)
        work = self.workroot / f"run-{run.index}"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        mounts = []
        try:
            self._execute(run, out, work, mounts)
        except Exception as e:  # noqa: BLE001 - a broken run is a failed check
            out.fail(f"campaign error: {e!r}\n{traceback.format_exc()}")
        finally:
            for m in reversed(mounts):
                subprocess.run(["umount", "-l", str(m)], check=False)
            if not out.failed:
                shutil.rmtree(work, ignore_errors=True)
        return out

    def _execute(self, run, out, work, mounts):
        s = self.s
        velmor_dir = work / "cwd"
        velmor_dir.mkdir()
        src_dir = work / "src"
        src_dir.mkdir()
        src = self._source(run, src_dir)
        versions = [sha_file(src)]
        dest_dir = work / "dest"
        dest_dir.mkdir()
        kind, where = self.destination(run, src)
        c = run.command
        vault_s3 = c == "vault" and run.params["secrets"] == "s3"
        served = None

        if c == "nc-download":
            if run.fault == "disk-full":
                # a small disk: the earlier copy fits, the download does not
                _mount(mounts, dest_dir, "size=1m")
            served = s.apache.put(f"served/{src.name}", src.read_bytes())
            # Apache gives a file changed within the last second a weak ETag,
            # and a download without a strong one cannot be continued.
            aged = time.time() - 60
            os.utime(served, (aged, aged))
            where = dest_dir / src.name
        served_key = None
        if c == "s3-download":
            if run.fault == "disk-full":
                # a small disk: the earlier copy fits, the download does not
                _mount(mounts, dest_dir, "size=1m")
            # in 8 MiB parts, as the common tools upload: no part size recorded
            from boto3.s3.transfer import TransferConfig
            served_key = self.download_key(run, src)
            s.radosgw.client().upload_file(
                str(src), BUCKET, served_key,
                Config=TransferConfig(multipart_threshold=8 * MiB, multipart_chunksize=8 * MiB))
            where = dest_dir / src.name
        if kind == "listing":
            where.parent.mkdir(parents=True)
            s.sabre.put(str(where.relative_to(s.sabre.dav)), src.read_bytes(),
                        checksum="SHA1:" + hashlib.sha1(src.read_bytes()).hexdigest())
        earlier = None
        if run.earlier and kind not in ("list", "listing"):
            earlier = f"earlier copy of run {run.index}\n".encode() * 1000
            if kind == "s3":
                s.radosgw.client().put_object(Bucket=BUCKET, Key=where, Body=earlier)
            elif c in ("nc-download", "s3-download"):
                where.write_bytes(earlier)
            elif c == "nc-upload-sabre":
                where.parent.mkdir(parents=True, exist_ok=True)
                where.write_bytes(earlier)
            else:
                s.apache.put(str(where.relative_to(s.apache.dav)), earlier)
        before = self._state(kind, where)
        if run.fault == "logs-readonly":
            (velmor_dir / "logs").mkdir()
            for n in ("output.log", "error.log"):
                (velmor_dir / "logs" / n).write_text("")
            _mount(mounts, velmor_dir / "logs", "size=64k", read_only=True)

        # The proxies: the faulted one follows the rule, the others pass.
        faulted = {"s3-put": "s3", "s3-multipart": "s3", "s3-download": "s3", "nc-upload": "apache",
                   "nc-upload-sabre": "sabre", "nc-download": "apache", "vault": "vault",
                   "s3-list": "s3", "nc-list": "sabre"}[c]
        rule = self.rule_for(run)
        proc_box = {}
        hook_fired = []

        def hook(name):
            hook_fired.append(name)
            p = proc_box.get("proc")
            if name == "sigkill" and p:
                p.send_signal(signal.SIGKILL)
            elif name == "sigterm" and p:
                p.send_signal(signal.SIGTERM)
            elif name == "source-grow":
                with open(src, "ab") as f:
                    f.write(b"appended while read" * 50000)
                versions.append(sha_file(src))
            elif name == "source-shrink":
                os.truncate(src, src.stat().st_size // 2)
                versions.append(sha_file(src))
            elif name == "source-rewrite":
                with open(src, "r+b") as f:
                    f.seek(src.stat().st_size // 3)
                    f.write(b"\xa5" * (256 << 10))
                versions.append(sha_file(src))

        cert = None
        if run.fault == "expired-cert":
            cert = s.expired
        elif run.fault == "other-host":
            cert = s.other_host
        proxies = {}
        ports = {}
        for name, target in self._targets().items():
            mine = name == faulted
            proxies[name] = self._proxy(run, target, work / f"capture-{name}.txt",
                                        rule if mine else None, hook, cert if mine else None)
            ports[name] = proxies[name].port
        args = self.command_line(run, ports, velmor_dir, src, dest_dir)
        env = dict(os.environ, SSL_CERT_FILE=str(s.ca.ca_cert))
        bound = BOUND + (planner.STALL_LIMIT if run.slow else 0)
        t0 = time.monotonic()
        try:
            proc = subprocess.Popen([str(self.bin), *args], cwd=velmor_dir, env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            proc_box["proc"] = proc
            try:
                stdout, stderr = proc.communicate(timeout=bound)
            except subprocess.TimeoutExpired:
                proc.kill()
                stdout, stderr = proc.communicate()
                out.fail(f"no end within {bound} s: killed")
        finally:
            for p in proxies.values():
                p.stop()
        out.seconds = time.monotonic() - t0
        out.status = proc.returncode
        for p in proxies.values():
            out.fired += p.fired
        if rule is not None and rule.action != "hook" and not out.fired:
            out.reached = False
            out.notes.append("the fault's point was not reached")
        out.fired += [f"hook {h}" for h in hook_fired]
        out.args = args
        text = {"console": stdout + stderr}
        for n in ("output.log", "error.log", "last-run.json"):
            pth = velmor_dir / "logs" / n
            text[n] = pth.read_bytes() if pth.exists() else b""

        # -- the exit and its error
        # Killed: by SIGKILL, or by SIGTERM where velmor holds nothing to
        # tidy up (outside its interruptible stretches a stop request ends
        # the process at once, by design). The same command runs again.
        killed = (run.fault == "sigkill" and out.status == -signal.SIGKILL) or (
            run.fault == "sigterm" and out.status == -signal.SIGTERM)
        if killed and run.fault == "sigterm":
            out.notes.append("SIGTERM ended the process at once (nothing to tidy up there)")
        if rule is not None and rule.action == "hook" and not hook_fired:
            out.reached = False
            out.notes.append("the signal's point was not reached"
                             if run.fault in ("sigkill", "sigterm")
                             else "the change's point was not reached")
        if not killed and out.status not in (0, 1):
            out.fail(f"exit status {out.status}")
        # The run's summary: whole, and telling the exit that the run had
        # (a kill may leave the one before, or none).
        if text["last-run.json"]:
            try:
                summary = json.loads(text["last-run.json"])
                if not killed and summary.get("exitStatus") != out.status:
                    out.fail(f"last-run.json says exit {summary.get('exitStatus')}, "
                             f"the run ended {out.status}")
            except ValueError:
                out.fail("last-run.json is not whole JSON")
        elif not killed and run.fault != "logs-readonly":
            out.fail("no last-run.json")
        must = run.must()
        if must is not None and out.reached and not killed and out.status != must:
            out.fail(f"exit {out.status}, expected {must}")
        try:
            for n in ("console", "output.log", "error.log"):
                text[n].decode("utf-8")
        except UnicodeDecodeError:
            out.fail("output that is not UTF-8")
        err_log = text["error.log"].decode("utf-8", "replace")
        console = text["console"].decode("utf-8", "replace")
        if out.status == 1:
            if run.fault == "logs-readonly":
                if not CYRILLIC.search(console) or "logs" not in console:
                    out.fail("read-only logs: no Russian error about them on the console")
            else:
                entries = ERROR_ENTRY.findall(err_log)
                if len(entries) != 1:
                    out.fail(f"{len(entries)} entries in error.log, expected one: {err_log[:500]!r}")
                elif not CYRILLIC.search(err_log):
                    out.fail(f"error not in Russian: {err_log[:300]!r}")
                out.error = err_log.strip()
        elif out.status == 0 and err_log:
            out.fail(f"exit 0 with an error logged: {err_log[:300]!r}")
        if kind == "listing" and out.status == 0:
            self._check_listing(out, text["output.log"], run, src)

        # -- nothing may reach a server whose certificate is wrong
        if run.fault in ("expired-cert", "other-host", "logs-readonly"):
            for name, p in proxies.items():
                if p.upstream_bytes or p.seen:
                    out.fail(f"requests reached {name} ({p.seen[:3]}) through "
                             f"{'a read-only log folder' if run.fault == 'logs-readonly' else 'a certificate that must be refused'}")

        # -- the destination, and the multipart uploads left open
        after = self._state(kind, where)
        left_fault = self._open_uploads(where) if kind == "s3" else []
        left_rerun = None
        # A download cut by passing trouble leaves what arrived for the next
        # run to continue: that run must end verified and tidy it away.
        continued = c == "s3-download" and out.status == 1 and any(
            p.name.startswith(".velmor-") for p in dest_dir.iterdir())
        if continued:
            out.notes.append("download left to be continued")
        # what a cut download kept for the next run: bytes of its temporary file
        kept = sum(p.stat().st_size for p in dest_dir.glob(".velmor-*.part")) \
            if c == "nc-download" and out.status != 0 else 0
        if kept:
            out.notes.append("kept: " + ", ".join(sorted(p.name for p in dest_dir.iterdir())))
        if killed or left_fault or continued or kept:
            rerun = self._rerun(run, args, velmor_dir, env, ports)
            out.notes.append(f"second run: exit {rerun.returncode}")
            if rerun.returncode != 0:
                out.fail(f"the second run ended {rerun.returncode}: "
                         f"{rerun.stdout.decode('utf-8', 'replace')[-400:]!r}")
            elif kind == "list":
                check_listing(out, 0, rerun.stdout.decode("utf-8", "replace"), "the second run")
            elif self._state(kind, where) != sha_file(src):
                out.fail("the second run ended 0, but the destination is not the source")
            elif c == "nc-download":
                self._check_continued(out, velmor_dir, kept, src.stat().st_size)
            elif kind == "listing":
                self._check_listing(out, (velmor_dir / "logs" / "output.log").read_bytes(), run,
                                    src, rerun=True)
            if kind == "s3":
                left_rerun = self._open_uploads(where)
        if kind == "list":
            if not killed:
                check_listing(out, out.status, console, "the run",
                              lied=run.fault in LISTING_LIES)
        elif not killed:
            self._check_destination(out, run, kind, where, before, after, versions, src)
        if kind == "s3":
            ok, why = s3_open_uploads_held(left_fault, left_rerun)
            if why in KNOWN_GAPS:
                out.known.append(f"{why}: {left_rerun}")
                for uid in left_rerun:
                    s.radosgw.client().abort_multipart_upload(Bucket=BUCKET, Key=where,
                                                              UploadId=uid)
            elif not ok:
                out.fail(why)

        # -- temporary files
        stray = self._stray(run, kind, where, dest_dir, velmor_dir, src_dir)
        if stray:
            out.fail(f"temporary files left: {stray}")

        # -- secrets
        all_text = b"".join(text.values())
        for label, secret in self.s.secrets().items():
            if secret.encode() in all_text:
                out.fail(f"{label} shown in the output or logs")
        for name in proxies:
            cap = (work / f"capture-{name}.txt")
            problem = secret_out_of_place(name, cap.read_bytes() if cap.exists() else b"",
                                          self.s)
            if problem:
                out.fail(problem)

        # tidy the store
        if kind == "s3":
            try:
                s.radosgw.client().delete_object(Bucket=BUCKET, Key=where)
            except Exception:  # noqa: BLE001
                pass
        if served is not None:
            served.unlink(missing_ok=True)
        if served_key is not None:
            s.radosgw.client().delete_object(Bucket=BUCKET, Key=served_key)
        return out

    def _check_listing(self, out, log, run, src, rerun=False):
        """A listing that ended 0 names the file with its size and the SHA1
        the server keeps, and the line that restores it from its address."""
        text = log.decode("utf-8", "replace")
        stem, ext = os.path.splitext(src.name)
        name = f"{stem}_latest{ext}"
        sha1 = hashlib.sha1(src.read_bytes()).hexdigest()
        size = src.stat().st_size
        line = re.search(rf"\d\d:\d\d:\d\d {re.escape(name)}  \S+ \S+ \({size} байт\)  .*  "
                         rf"SHA1:{sha1}\n", text)
        url = re.search(r"  velmor nextcloud download --login \S+ --url (\S+) --dest ", text)
        which = "the second listing" if rerun else "exit 0, but the listing"
        if not line:
            out.fail(f"{which} does not show {name} with its size and SHA1")
        elif not url or not url.group(1).endswith(
                f"/PLAV/Sync/f{run.seed}-{run.index}/{HOST}/DB_backups/{name}"):
            out.fail(f"{which} has no restore line for {name}")

    def _check_continued(self, out, cwd, kept, size):
        """A download run after a cut one: verified, and (when bytes were
        kept) the server sent less than the whole file."""
        log = cwd / "logs" / "output.log"
        text = log.read_text("utf-8", "replace") if log.exists() else ""
        if "Скачанный файл проверен" not in text:
            out.fail("the second download ended 0 without its check line")
        sent = self.rerun_answer_bytes.get("apache", 0)
        if kept:
            out.notes.append(f"continued: {kept} bytes kept, {sent} of {size} read again")
            if sent >= size:
                out.fail(f"the second download read {sent} bytes of {size}: the {kept} bytes "
                         "kept were not continued")

    def _rerun(self, run, args, cwd, env, old_ports):
        """The same command again, every proxy passing: it must end
        verified. The proxies listen on the ports of the first run where they
        can: a download continues only what it kept for the same address."""
        proxies, fix = {}, {}
        for name, target in self._targets().items():
            proxies[name] = self._proxy(run, target, cwd.parent / f"capture-rerun-{name}.txt",
                                        None, None, port=old_ports[name])
            fix[old_ports[name]] = proxies[name].port
        conf = cwd / "velmor.yaml"
        if conf.exists():
            conf.write_text(_swap_ports(conf.read_text("utf-8"), fix), "utf-8")
        try:
            return subprocess.run([str(self.bin), *[_swap_ports(a, fix) for a in args]], cwd=cwd,
                                  env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=BOUND)
        finally:
            for p in proxies.values():
                p.stop()
            self.rerun_answer_bytes = {n: p.answer_bytes for n, p in proxies.items()}

    def _state(self, kind, where):
        if kind == "list":
            return None
        if kind == "s3":
            return self._digest_s3(where)
        return sha_file(where) if where.exists() else None

    def _check_destination(self, out, run, kind, where, before, after, versions, src):
        final = sha_file(src)
        if out.status == 0:
            if after != final:
                out.fail("exit 0, but the destination is not equal to the source "
                         f"({'absent' if after is None else 'other bytes'})")
            return
        allowed = {before}
        # A transfer that reached the server whole before the fault (an
        # answer lost on its way back) may have replaced the earlier copy
        # with a complete one.
        allowed.update(versions)
        if kind == "file" and run.command not in ("nc-download", "s3-download"):
            # A server may still be writing a body that velmor gave up
            # waiting for (php -S finishes a request after its client went).
            for _ in range(50):
                if after in allowed:
                    break
                time.sleep(0.1)
                after = self._state(kind, where)
        if after not in allowed:
            out.fail("the destination holds neither the earlier copy nor a complete source: "
                     "torn or lost")

    def _stray(self, run, kind, where, dest_dir, cwd, src_dir):
        found = []
        for d in (dest_dir, cwd):
            for p in d.rglob("*"):
                if p.is_file() and p.name not in ("output.log", "error.log", "velmor.yaml") \
                        and not KEPT_LOG.fullmatch(p.name) and p != where:
                    found.append(str(p.relative_to(d.parent)))
        if kind == "file" and run.command not in ("nc-download", "s3-download"):
            # A server tidies up a broken upload's temporary file once it
            # notices the connection gone: given a few seconds.
            folder = where.parent
            for _ in range(50):
                left = [p for p in folder.iterdir() if p != where] if folder.exists() else []
                if not left:
                    break
                time.sleep(0.1)
            found += [f"on the server: {p.name}" for p in left]
        return found

    # -- the table

    def record(self, out):
        """Per fault and command: (tried, held, known, unreached). A run
        whose fault never went off counts as unreached only, unless it
        broke something all the same."""
        key = (out.run.fault, out.run.command)
        tried, held, known, unreached = self.rows.get(key, (0, 0, 0, 0))
        if out.unreached:
            self.rows[key] = (tried, held, known, unreached + 1)
            return
        self.rows[key] = (tried + 1, held + (1 if out.held else 0),
                          known + (1 if out.known and not out.failed else 0), unreached)


def check_listing(out, status, console, which, lied=False):
    """What s-3 list promises: exit 0 only with every object listed, once,
    in the store's order, with the count and the open uploads; whatever the
    end, no object shown twice (and, unless the fault made the store lie,
    none that it does not hold)."""
    objects, uploads = [], []
    for line in console.splitlines():
        if not line.startswith(LIST_PREFIX):
            continue
        key = line.split("  ", 1)[0]
        (uploads if "  не завершена: " in line else objects).append(key)
    if len(set(objects)) != len(objects):
        out.fail(f"{which} listed an object twice")
    if not lied and objects != LIST_OBJECTS[:len(objects)]:
        out.fail(f"{which} listed other objects than the store holds: {objects[:5]}")
    if status != 0:
        return
    if objects != LIST_OBJECTS:
        out.fail(f"{which} ended 0 with {len(objects)} of {len(LIST_OBJECTS)} objects listed")
    if f"Объектов: {len(LIST_OBJECTS)}, общий размер: " not in console:
        out.fail(f"{which} ended 0 without the count of the objects")
    if sorted(uploads) != LIST_OPEN or "сохранено частей: 2" not in console:
        out.fail(f"{which} ended 0 with open uploads {uploads}, not {LIST_OPEN}")


def _swap_ports(text, fix):
    for old, new in fix.items():
        text = text.replace(f"localhost:{old}", f"localhost:{new}")
    return text


def _mount(mounts, path, options, read_only=False):
    opts = options + (",ro" if read_only else "")
    if read_only:
        # the files are made first, then the folder mounted over a copy of them
        tmp = pathlib.Path(tempfile.mkdtemp())
        for p in path.iterdir():
            shutil.copy(p, tmp / p.name)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)], check=True)
        for p in tmp.iterdir():
            shutil.copy(p, path / p.name)
        shutil.rmtree(tmp)
        subprocess.run(["mount", "-o", "remount,ro", str(path)], check=True)
    else:
        subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs", str(path)], check=True)
    mounts.append(path)


def sha_file(path):
    path = pathlib.Path(path)
    if not path.exists():
        return None
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MiB), b""):
            h.update(chunk)
    return h.hexdigest()


def secret_out_of_place(name, capture, servers):
    """What the proxy in front of server `name` saw in plain text, checked
    for every secret: the S3 key never travels (requests are signed); the
    Nextcloud password only inside the Basic authorization of its own
    server; the Vault secret id only in the login body, a Vault token only
    in the login answer and X-Vault-Token."""
    text = capture
    if name in ("apache", "sabre"):
        text = re.sub(rb"(?im)^authorization: basic [A-Za-z0-9+/=]+\r?$", b"", text)
    if name == "vault":
        # the login body holds the secret id, its answer the token, and a
        # read's answer the secret that was asked for
        text = re.sub(rb"(?s)=== request body login #\d+\n.*?(?=\n=== |\Z)", b"", text)
        text = re.sub(rb"(?s)=== answer body (login|read) #\d+\n.*?(?=\n=== |\Z)", b"", text)
        text = re.sub(rb"(?im)^x-vault-token: \S+\r?$", b"", text)
    for label, secret in servers.secrets().items():
        forms = {secret.encode(), base64.b64encode(secret.encode())}
        for user in {getattr(servers.apache, "user", None), getattr(servers.sabre, "user", None)}:
            if user:
                forms.add(base64.b64encode(f"{user}:{secret}".encode()))
        for form in forms:
            if form in text:
                return f"{label} on the wire to {name} outside its place"
    return None


# --- the whole campaign ----------------------------------------------------------------------


def replay_command(seed, count, index, quick):
    return (f"scripts/faults.sh {seed} {count} --only {index}" + (" --quick" if quick else ""))


def print_table(camp, runs, seconds):
    commands = [c for c in planner.COMMANDS if any(r.command == c for r in runs)]
    faults = [f for f in planner.FAULTS if any(r.fault == f for r in runs)]
    w = max(len(f) for f in faults) if faults else 5
    cw = max(max(len(c) for c in commands), 7) if commands else 7
    print()
    print(f"Fault campaign: seed {camp.seed}, {len(runs)} runs, {seconds / 60:.1f} min"
          f"{' (quick: slow faults left out)' if camp.quick else ''}")
    print("held/tried per fault and command; nN: N more runs whose fault was not reached")
    print(" " * w + " | " + " | ".join(c.ljust(cw) for c in commands))
    print("-" * w + "-+-" + "-+-".join("-" * cw for _ in commands))
    for f in faults:
        cells = []
        for c in commands:
            t, h, k, u = camp.rows.get((f, c), (0, 0, 0, 0))
            mark = " !" if h + k < t else (f" k{k}" if k else "")
            cell = f"{h}/{t}{mark}" if t or u else ""
            cells.append((cell + (f" n{u}" if u else "")).ljust(cw))
        print(f.ljust(w) + " | " + " | ".join(cells))
    tried = sum(r[0] for r in camp.rows.values())
    held = sum(r[1] for r in camp.rows.values())
    known = sum(r[2] for r in camp.rows.values())
    unreached = sum(r[3] for r in camp.rows.values())
    print(f"held {held} of {tried}" + (f"; {known} broke only a known gap (kN)" if known else "")
          + (f"; {unreached} not reached (nN): the fault never went off" if unreached else ""))
    for name, why in KNOWN_GAPS.items():
        if known:
            print(f"  known gap {name}: {why}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=len(planner.combinations()))
    ap.add_argument("--quick", action="store_true", help="leave out the slow faults")
    ap.add_argument("--only", default=None, help="run indexes to replay, comma-separated")
    ap.add_argument("--bin", default=str(ROOT / "build" / "velmor"))
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the folders of held runs too")
    ap.add_argument("--command", action="append", choices=sorted(planner.COMMANDS),
                    help="only the runs of this command (may be given again)")
    a = ap.parse_args(argv)
    only = {int(x) for x in a.only.split(",")} if a.only else None
    runs = planner.plan(a.seed, a.count, quick=a.quick, only=only, commands=a.command)
    if not runs:
        print("nothing to run")
        return 0
    root = pathlib.Path(tempfile.mkdtemp(prefix="velmor-faults-"))
    t0 = time.monotonic()
    servers = Servers(root)
    failed = []
    try:
        servers.start({r.command for r in runs})
        camp = Campaign(servers, pathlib.Path(a.bin).resolve(), root / "runs", a.seed, a.count,
                        a.quick)
        lock = threading.Lock()
        queue = list(runs)

        def worker():
            while True:
                with lock:
                    if not queue:
                        return
                    run = queue.pop(0)
                out = camp.execute(run)
                with lock:
                    camp.record(out)
                    mark = "held" if out.held else ("FAILED" if out.failed else
                                                    "known" if out.known else "unreached")
                    print(f"[{run.index:4d}] {mark:6s} {out.seconds:6.1f}s exit "
                          f"{out.status}  {run.describe()}", flush=True)
                    for f in out.fired:
                        print(f"         fault: {f}", flush=True)
                    for n in out.notes:
                        print(f"         note: {n}", flush=True)
                    for k in out.known:
                        print(f"         known gap: {k}", flush=True)
                    if out.failed:
                        for p in out.problems:
                            print(f"         problem: {p}", flush=True)
                        failed.append(out)

        # The slow runs mostly wait: they go beside the others.
        threads = [threading.Thread(target=worker) for _ in range(max(1, a.jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    except BaseException:
        servers.stop()
        shutil.rmtree(root, ignore_errors=True)
        raise
    servers.stop()
    seconds = time.monotonic() - t0
    print_table(camp, runs, seconds)
    if failed:
        print("\nruns that did not hold, and how to replay each:")
        for out in sorted(failed, key=lambda o: o.run.index):
            print(f"  [{out.run.index}] {out.run.describe()}")
            print(f"      {replay_command(a.seed, a.count, out.run.index, a.quick)}")
        print(f"(their folders stay under {root})")
        return 1
    shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The php-sabre-dav server of sabre_server.php under `php -S` on a free
loopback port: Nextcloud's own WebDAV library, for the answers whose bodies
differ from Apache's (XML <d:error> bodies on 401, 405, 409), with Nextcloud's
chunked upload beside the files (sabre_chunking.php). `php -S` runs several
workers, so that chunks can arrive at the same time."""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

from support.ports import free_port

PHP = "/usr/bin/php"
SABRE = pathlib.Path("/usr/share/php/Sabre/autoload.php")
SCRIPT = pathlib.Path(__file__).with_name("sabre_server.php")


class _PortTaken(Exception):
    pass


def available():
    return os.path.exists(PHP) and SABRE.exists()


class Sabre:
    def __init__(self, user="backup", password="Sabre-pw-4417", workers=6):
        self.user = user
        self.password = password
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="velmor-sabre-"))
        self.dav = self.root / "dav"
        self.dav.mkdir()
        self.uploads = self.root / "uploads"
        self.uploads.mkdir()
        (self.root / "uploads-meta").mkdir()
        (self.root / "checksums").mkdir()
        self.checksum_fault_file = self.root / "checksum-fault"
        self.chunk_log_file = self.root / "chunks.log"
        self.delay_file = self.root / "chunk-delay"
        self.move_fault_file = self.root / "move-fault"
        self.port = free_port()
        self.proc = None
        self.workers = workers

    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        # php -S cannot bind port 0; a port taken meanwhile makes it exit at
        # once, and it starts again on another.
        for _ in range(5):
            try:
                return self._start_once()
            except _PortTaken:
                self.port = free_port()
        raise RuntimeError("php -S found no free port")

    def _start_once(self):
        env = {"PATH": "/usr/bin:/bin", "SABRE_ROOT": str(self.dav), "SABRE_USER": self.user,
               "SABRE_PASSWORD": self.password, "SABRE_UPLOADS": str(self.uploads),
               "SABRE_UPLOADS_META": str(self.root / "uploads-meta"),
               "SABRE_CHUNK_LOG": str(self.chunk_log_file), "SABRE_CHUNK_DELAY": str(self.delay_file),
               "SABRE_MOVE_FAULT": str(self.move_fault_file),
               "SABRE_CHECKSUMS": str(self.root / "checksums"),
               "SABRE_CHECKSUM_FAULT": str(self.checksum_fault_file),
               "PHP_CLI_SERVER_WORKERS": str(self.workers)}
        self.log = open(self.root / "php.log", "wb")
        self.proc = subprocess.Popen([PHP, "-S", f"127.0.0.1:{self.port}", str(SCRIPT)],
                                     cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.time() + 15
        import socket
        while time.time() < deadline:
            if self.proc.poll() is not None:
                text = (self.root / "php.log").read_text(errors="replace")
                self._kill_group()
                if "Address already in use" in text:
                    raise _PortTaken()
                raise RuntimeError("php -S did not start: " + text)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("php -S did not start listening in time")

    def put(self, name, data, checksum=None):
        """Stores a file as a client would, with the OC-Checksum value given
        (kept by the server as it is); gives its address."""
        import base64
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        auth = base64.b64encode(f"{self.user}:{self.password}".encode()).decode()
        headers = {"Authorization": "Basic " + auth}
        if checksum:
            headers["OC-Checksum"] = checksum
        conn.request("PUT", f"/remote.php/dav/files/{self.user}/{name}", body=data,
                     headers=headers)
        status = conn.getresponse().status
        conn.close()
        assert status in (201, 204), status
        return f"{self.base()}/remote.php/dav/files/{self.user}/{name}"

    def chunk_log(self):
        """What the chunking plugin did, oldest first: ("BEGIN", folder, n) when
        a chunk PUT begins to store, ("PUT", folder, n, size, start, end) once
        it is stored, ("MOVE", folder, total) and ("DELETE", folder)."""
        if not self.chunk_log_file.exists():
            return []
        out = []
        for line in self.chunk_log_file.read_text().splitlines():
            f = line.split()
            if f[0] == "PUT":
                out.append(("PUT", f[1], int(f[2]), int(f[3]), float(f[4]), float(f[5])))
            elif f[0] == "BEGIN":
                out.append(("BEGIN", f[1], int(f[2])))
            elif f[0] == "MOVE":
                out.append(("MOVE", f[1], int(f[2])))
            elif f[0] == "MOVE-FAULT":
                out.append(("MOVE-FAULT", f[1], f[2]))
            else:
                out.append((f[0], f[1]))
        return out

    def settle(self, timeout=30.0):
        """Returns once every chunk PUT that began has been stored: a client
        that gave up on a request does not stop the server from finishing it."""
        deadline = time.monotonic() + timeout
        quiet_since = None
        while True:
            kinds = [e[0] for e in self.chunk_log()]
            if kinds.count("BEGIN") == kinds.count("PUT"):
                quiet_since = quiet_since or time.monotonic()
                if time.monotonic() - quiet_since > 0.3:
                    return
            else:
                quiet_since = None
            assert time.monotonic() < deadline, "chunk PUTs still running"
            time.sleep(0.05)

    def clear_chunk_log(self):
        self.chunk_log_file.unlink(missing_ok=True)

    def delay_chunks(self, ms):
        """Makes every chunk PUT wait ms milliseconds first (0: not at all)."""
        if ms:
            self.delay_file.write_text(str(ms))
        else:
            self.delay_file.unlink(missing_ok=True)

    def fail_next_move(self, status, when=None):
        """Makes the next MOVE answer status "before" or "after" the server
        assembles the file (None: no fault)."""
        if status is None:
            self.move_fault_file.unlink(missing_ok=True)
        else:
            self.move_fault_file.write_text(f"{status} {when}")

    def keep_wrong_checksum(self, value):
        """Makes the server keep value in place of the next checksum given
        (None: no fault)."""
        if value is None:
            self.checksum_fault_file.unlink(missing_ok=True)
        else:
            self.checksum_fault_file.write_text(value)

    def upload_folders(self):
        """The upload folders now on the server, each with its chunk names."""
        return {p.name: sorted(c.name for c in p.iterdir()) for p in self.uploads.iterdir()}

    def access_log(self):
        return (self.root / "php.log").read_text(errors="replace")

    def _kill_group(self):
        # With PHP_CLI_SERVER_WORKERS, php -S forks its workers, and they
        # outlive a parent that is stopped alone: stop the whole group.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                return
            deadline = time.time() + 5
            while time.time() < deadline:
                try:
                    os.killpg(self.proc.pid, 0)
                except ProcessLookupError:
                    return
                self.proc.poll()
                time.sleep(0.05)

    def stop(self):
        if self.proc:
            self._kill_group()
            self.proc.wait(timeout=10)
        if self.proc:
            self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)

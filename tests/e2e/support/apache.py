"""Apache httpd with mod_dav from Debian's packages, run by the test suite
itself: its own configuration file and ServerRoot in a temporary folder, a
loopback port for HTTP and another for HTTPS (the test CA's server
certificate). It serves a WebDAV folder at /remote.php/dav/files/<user>/ behind
basic authentication, as Nextcloud does, and logs for each request whether
the body came with Content-Length or chunked.

When the suite runs as root, Apache's children run as www-data and the served
folder belongs to that account; the system's own Apache service is never
touched."""
import http.client
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import uuid

HTTPD = "/usr/sbin/apache2"
MODULES = pathlib.Path("/usr/lib/apache2/modules")
HTPASSWD = "/usr/bin/htpasswd"

_MODULES = [
    ("mpm_event_module", "mod_mpm_event.so"),
    ("authn_core_module", "mod_authn_core.so"),
    ("authn_file_module", "mod_authn_file.so"),
    ("authz_core_module", "mod_authz_core.so"),
    ("authz_user_module", "mod_authz_user.so"),
    ("auth_basic_module", "mod_auth_basic.so"),
    ("dav_module", "mod_dav.so"),
    ("dav_fs_module", "mod_dav_fs.so"),
    ("alias_module", "mod_alias.so"),
    ("unixd_module", "mod_unixd.so"),
    ("log_config_module", "mod_log_config.so"),
    ("ssl_module", "mod_ssl.so"),
]


def _built_in():
    """Modules compiled into the binary (Debian: mod_unixd, mod_log_config...)."""
    out = subprocess.run([HTTPD, "-l"], capture_output=True, text=True).stdout
    return {line.strip() for line in out.splitlines() if line.strip().endswith(".c")}


def available():
    built_in = _built_in() if os.path.exists(HTTPD) else set()
    return os.path.exists(HTTPD) and os.path.exists(HTPASSWD) and all(
        (MODULES / so).exists() or so[:-3] + ".c" in built_in for _, so in _MODULES)


def _two_free_ports():
    """Two distinct ports that were free a moment ago. Apache cannot bind
    port 0 and tell which port it got, so start() binds these and, should
    another program have taken one meanwhile, starts again with new ones."""
    with socket.socket() as a, socket.socket() as b:
        a.bind(("127.0.0.1", 0))
        b.bind(("127.0.0.1", 0))
        return a.getsockname()[1], b.getsockname()[1]


class Apache:
    def __init__(self, ca, user="backup", password="s3cret-Pa55"):
        self.user = user
        self.password = password
        self.ca = ca
        # Not under pytest's private temporary folder: www-data must reach it.
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="velmor-apache-"))
        self.root.chmod(0o755)
        self.dav = self.root / "dav"
        self.dav.mkdir()
        (self.root / "htdocs").mkdir()
        self.port = self.tls_port = None  # known once start() has bound them
        self.access_log = self.root / "access.log"
        self.error_log = self.root / "error.log"
        self.proc = None
        self._as_root = os.geteuid() == 0
        if self._as_root:
            www = pwd.getpwnam("www-data")
            self._uid, self._gid = www.pw_uid, www.pw_gid
            os.chown(self.dav, self._uid, self._gid)
            (self.root / "lock").mkdir()
            os.chown(self.root / "lock", self._uid, self._gid)
        else:
            (self.root / "lock").mkdir()

    # --- addresses ---------------------------------------------------------
    def base(self, tls=False):
        return (f"https://localhost:{self.tls_port}" if tls
                else f"http://127.0.0.1:{self.port}")

    def url(self, name, tls=False):
        """The address of a file (or folder, ending in /) in the user's folder."""
        return f"{self.base(tls)}/remote.php/dav/files/{self.user}/{name}"

    # --- the served folder -------------------------------------------------
    def put(self, name, data, age=None):
        """Places a file into the served folder, as if uploaded earlier (age
        seconds ago when given: Apache gives a file changed within the last
        second a weak ETag, which a download cannot continue)."""
        path = self.dav / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        self._own(path)
        if age is not None:
            when = time.time() - age
            os.utime(path, (when, when))
        return path

    def path(self, name):
        return self.dav / name

    def _own(self, path):
        if self._as_root:
            p = pathlib.Path(path)
            while p != self.dav:
                os.chown(p, self._uid, self._gid)
                p = p.parent

    # The path of the requests that settle() sends; log_lines() leaves them out.
    _SETTLE = "/velmor-settle/"

    def log_lines(self):
        """The access log's lines of the requests that the tests made."""
        text = self.access_log.read_text() if self.access_log.exists() else ""
        return [ln for ln in text.splitlines() if self._SETTLE not in ln]

    def range_lines(self):
        """The requests as ranges.log has them: "METHOD PATH STATUS
        range=<Range header> body=<bytes of the answer's body>"."""
        log = self.root / "ranges.log"
        text = log.read_text() if log.exists() else ""
        return [ln for ln in text.splitlines() if self._SETTLE not in ln]

    def settle(self, timeout=10.0):
        """Returns once the lines of the requests answered so far are in the
        access log, so that a test can show that a run made no request.
        Apache writes a request's line as its answer goes out; a request of
        our own, sent now and found in the log, marks the point by which the
        requests answered before it have been written."""
        mark = self._SETTLE + uuid.uuid4().hex
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("GET", mark)
            conn.getresponse().read()
        finally:
            conn.close()
        deadline = time.monotonic() + timeout
        while not (self.access_log.exists() and mark in self.access_log.read_text()):
            assert time.monotonic() < deadline, f"{mark} never reached the access log"
            time.sleep(0.01)

    def logged(self, line, timeout=10.0):
        """Whether the access log holds the line. Apache writes a request's
        line after the answer has gone out, so the client may be faster."""
        deadline = time.monotonic() + timeout
        while True:
            if line in self.log_lines():
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)

    # --- life cycle ----------------------------------------------------------
    def _config(self):
        built_in = _built_in()
        loads = "\n".join(f"LoadModule {name} {MODULES / so}" for name, so in _MODULES
                          if so[:-3] + ".c" not in built_in)
        account = "User www-data\nGroup www-data\n" if self._as_root else ""
        return f"""
ServerRoot "{self.root}"
DefaultRuntimeDir "{self.root}"
PidFile "{self.root}/httpd.pid"
Mutex file:{self.root} default
{loads}
{account}
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
Listen 127.0.0.1:{self.tls_port}
ErrorLog "{self.error_log}"
LogLevel warn
LogFormat "%m %U %>s cl=%{{Content-Length}}i te=%{{Transfer-Encoding}}i" transfer
CustomLog "{self.access_log}" transfer
LogFormat "%m %U %>s range=%{{Range}}i body=%B" ranges
CustomLog "{self.root}/ranges.log" ranges
DocumentRoot "{self.root}/htdocs"
LimitRequestBody 0
DavLockDB "{self.root}/lock/davlock"
Timeout 60
KeepAlive On

Alias /remote.php/dav/files/{self.user} "{self.dav}"
<Directory "{self.dav}">
    Dav On
    Options None
    AllowOverride None
    AuthType Basic
    AuthName "velmor test"
    AuthBasicProvider file
    AuthUserFile "{self.root}/htpasswd"
    Require user {self.user}
</Directory>

<VirtualHost 127.0.0.1:{self.tls_port}>
    SSLEngine on
    SSLCertificateFile "{self.ca.server_cert}"
    SSLCertificateKeyFile "{self.ca.server_key}"
</VirtualHost>
"""

    def start(self):
        subprocess.run([HTPASSWD, "-b", "-c", "-B", str(self.root / "htpasswd"),
                        self.user, self.password], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(5):
            self.port, self.tls_port = _two_free_ports()
            if self._start_on_ports():
                return self
        raise RuntimeError("apache2 found no free port pair in five tries")

    def _start_on_ports(self):
        """Starts Apache on self.port and self.tls_port: True once it listens,
        False when one of the ports was taken by someone else meanwhile."""
        conf = self.root / "httpd.conf"
        conf.write_text(self._config())
        for stale in (self.error_log, self.root / "httpd.pid"):
            if stale.exists():
                stale.unlink()
        self.proc = subprocess.Popen([HTTPD, "-f", str(conf), "-DFOREGROUND"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env={"PATH": "/usr/sbin:/usr/bin:/bin"})
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.proc.poll() is not None:
                out = self.proc.stdout.read().decode(errors="replace")
                self.proc.stdout.close()
                log = self.error_log.read_text() if self.error_log.exists() else ""
                if "Address already in use" in out + log:
                    return False
                raise RuntimeError(f"apache2 did not start:\n{out}\n{log}")
            # Apache writes its pid file after binding both ports: until then
            # a port that answers may still belong to another program.
            if (self.root / "httpd.pid").exists() and all(
                    self._listening(p) for p in (self.port, self.tls_port)):
                return True
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("apache2 did not start listening in time")

    @staticmethod
    def _listening(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()  # graceful stop of the whole server
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

"""The php-sabre-dav server of sabre_server.php under `php -S` on a free
loopback port: Nextcloud's own WebDAV library, for the answers whose bodies
differ from Apache's (XML <d:error> bodies on 401, 405, 409)."""
import os
import pathlib
import shutil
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
    def __init__(self, user="backup", password="Sabre-pw-4417"):
        self.user = user
        self.password = password
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="velmor-sabre-"))
        self.dav = self.root / "dav"
        self.dav.mkdir()
        self.port = free_port()
        self.proc = None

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
               "SABRE_PASSWORD": self.password}
        self.log = open(self.root / "php.log", "wb")
        self.proc = subprocess.Popen([PHP, "-S", f"127.0.0.1:{self.port}", str(SCRIPT)],
                                     cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 15
        import socket
        while time.time() < deadline:
            if self.proc.poll() is not None:
                text = (self.root / "php.log").read_text(errors="replace")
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

    def access_log(self):
        return (self.root / "php.log").read_text(errors="replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        if self.proc:
            self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)

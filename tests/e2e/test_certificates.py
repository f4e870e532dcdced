"""Every transfer checks the server's certificate in full: signed by a
trusted authority, for the host name in the address, and in its validity
dates. A server whose certificate fails any check never gets a request: not
the S3 keys' signature, not a Nextcloud password, not a Vault secret id.

The server here is a TLS listener that records the handshakes that went
through and the bytes that came after them; with a good certificate it answers
every request with 500, so that the positive case shows the listener
reachable."""
import socket
import ssl
import threading

import pytest

from support import logs

SECRET_ID = "sid-never-sent-to-a-wrong-server"
PASSWORD = "pw-never-sent-to-a-wrong-server"
SECRET_KEY = "sk-never-sent-to-a-wrong-server"


class Listener:
    def __init__(self, cert, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(str(cert), str(key))
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.handshakes = 0
        self.received = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(raw,), daemon=True).start()

    def _one(self, raw):
        raw.settimeout(10)
        try:
            with self.ctx.wrap_socket(raw, server_side=True) as conn:
                with self.lock:
                    self.handshakes += 1
                data = conn.recv(65536)
                with self.lock:
                    self.received += data
                conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def certs(test_ca):
    return {
        "good": (test_ca.server_cert, test_ca.server_key),
        "other-host": test_ca.cert("other-host", hosts=("backup.example.org",)),
        "expired": test_ca.cert("expired", expired=True),
    }


def command(kind, port, workdir, tmp_path):
    src = tmp_path / "base.bak"
    src.write_bytes(b"backup" * 100)
    if kind == "s3":
        return ["s-3", "upload", "--url", f"localhost:{port}", "--bucket", "b", "--access-id",
                "AK", "--secret-key", SECRET_KEY, "--file", str(src)]
    if kind == "nextcloud upload":
        return ["nextcloud", "upload", "--nextcloud-url", f"https://localhost:{port}",
                "--login", "backup", "--password", PASSWORD, "--file", str(src)]
    if kind == "nextcloud download":
        return ["nextcloud", "download", "--nextcloud-url", f"https://localhost:{port}",
                "--url", f"https://localhost:{port}/remote.php/dav/files/backup/a.bak",
                "--dest", str(tmp_path), "--login", "backup", "--password", PASSWORD]
    conf = workdir / "velmor.yaml"
    conf.write_text(
        "useVault: true\n"
        f"s3:\n  url: localhost:1\n  bucket: b\n  upload:\n    file: {src}\n"
        f"vault:\n  url: https://localhost:{port}\n  roleId: role\n  secretId: {SECRET_ID}\n"
        "  s3Secrets:\n    apiKeySecrets: secrets\n    secretPath: S3\n    accessId: AccessId\n"
        "    secretKey: SecretKey\n", "utf-8")
    return ["s-3", "upload", "--config-file", str(conf)]


@pytest.mark.parametrize("kind", ["s3", "nextcloud upload", "nextcloud download", "vault"])
@pytest.mark.parametrize("cert", ["other-host", "expired", "good"])
def test_a_wrong_certificate_gets_no_request(velmor, workdir, tmp_path, test_ca, certs, kind,
                                             cert):
    server = Listener(*certs[cert])
    try:
        run = velmor(*command(kind, server.port, workdir, tmp_path), env=test_ca.env())
    finally:
        server.close()
    assert run.status == 1, run.out + run.err
    (_, text), = logs.entries(run.error_log.split("\n")[0], logs.ERROR)
    if cert == "good":
        # the listener is reachable: the request came, and its 500 failed the run
        assert server.handshakes >= 1 and server.received.startswith((b"GET", b"PUT", b"HEAD",
                                                                      b"MKCOL", b"POST"))
        return
    # curl checks the name once the handshake is through: no byte of a
    # request may follow
    assert server.received == b"", server.received[:200]
    if cert == "expired":
        assert server.handshakes == 0
    assert "SSL" in text or "certificate" in text or "сертификат" in text, text
    for secret in (SECRET_ID, PASSWORD, SECRET_KEY):
        assert secret not in run.everything()

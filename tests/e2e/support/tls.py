"""A throw-away certificate authority for the test servers: a CA and one
server certificate for 127.0.0.1 and localhost, made with the openssl tool.
The program under test trusts the CA through SSL_CERT_FILE, as the curl tool
does; the machine's own trust store is never touched."""
import pathlib
import ssl
import subprocess
import threading
from http.server import ThreadingHTTPServer


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TestCA:
    def __init__(self, folder):
        self.dir = pathlib.Path(folder)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.ca_cert = self.dir / "ca.pem"
        self.server_cert = self.dir / "server.pem"
        self.server_key = self.dir / "server.key"
        d = str(self.dir)
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                 "-subj", "/CN=velmor test CA", "-keyout", "ca.key", "-out", "ca.pem",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                 "-keyout", "server.key", "-out", "server.csr", cwd=d)
        (self.dir / "ext.cnf").write_text(
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
            "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem",
                 cwd=d)

    def cert(self, name, hosts=("localhost", "IP:127.0.0.1"), expired=False):
        """Another server certificate signed by this CA, as (cert, key) paths:
        for other host names (DNS names, or "IP:" addresses), or one whose
        validity ended long ago."""
        d = self.dir
        alt = ",".join(h if h.startswith("IP:") else "DNS:" + h for h in hosts)
        (d / f"{name}.cnf").write_text(
            f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={hosts[0]}",
                 "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=d)
        if not expired:
            _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-days", "2", "-extfile", f"{name}.cnf",
                     "-out", f"{name}.pem", cwd=d)
        else:
            # The x509 command dates from now on; the ca command takes any
            # dates, which needs a small database of its own.
            db = d / f"{name}-db"
            db.mkdir(exist_ok=True)
            (db / "index.txt").write_text("")
            (db / "serial").write_text("1000\n")
            (db / "ca.cnf").write_text(f"""[ca]
default_ca = test
[test]
database = {db}/index.txt
serial = {db}/serial
new_certs_dir = {db}
certificate = {d}/ca.pem
private_key = {d}/ca.key
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
""")
            _openssl("ca", "-batch", "-config", str(db / "ca.cnf"), "-in", f"{name}.csr",
                     "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
                     "-extfile", f"{name}.cnf", "-notext", "-out", f"{name}.pem", cwd=d)
        return d / f"{name}.pem", d / f"{name}.key"

    def env(self):
        """Environment for the program under test: trust this CA only."""
        return {"SSL_CERT_FILE": str(self.ca_cert)}


def serve_https(handler_base, front, ca):
    """Serves HTTPS on a free loopback port with the CA's server certificate,
    in a thread of its own; each request goes to a subclass of handler_base
    that reaches its front as self.front. Returns the server and its port."""
    class Handler(handler_base):
        pass
    Handler.front = front
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(ca.server_cert), str(ca.server_key))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]

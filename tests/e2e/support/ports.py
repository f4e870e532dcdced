"""Loopback ports for the suites.

free_port(): for servers that cannot bind port 0 and report what they got
(Apache, php -S, PostgreSQL), a port that was free a moment ago. A server
started on it checks that it really listens and starts again on a new port
if another program took it meanwhile.

closed_port(): a port on which a connection is refused for as long as the
block lasts. A socket bound to it and never listening makes the kernel
refuse connections, and no other program can bind the port meanwhile (the
socket does not allow the address to be reused), so "nothing listens" stays
true however busy the machine is.

LoopbackHttps: what a test server over HTTPS on 127.0.0.1 shows of its
address, once its port is set."""
import contextlib
import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


class LoopbackHttps:
    """endpoint is "localhost:<port>" (no scheme, as velmor takes it), url
    the https address; the server sets self.port when it listens."""
    port = None

    @property
    def endpoint(self):
        return f"localhost:{self.port}"

    @property
    def url(self):
        return f"https://{self.endpoint}"

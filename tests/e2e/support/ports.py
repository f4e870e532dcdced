"""Ports for servers that cannot bind port 0 and report what they got
(Apache, php -S, PostgreSQL): a port that was free a moment ago. A server
started on it checks that it really listens and starts again on a new port
if another program took it meanwhile."""
import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

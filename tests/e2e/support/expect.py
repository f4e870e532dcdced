"""What every run of the program shows, whichever build it is."""
import socket

# The first line of every run on the console.
LOG_LINE = "Логирую работу в файл ./logs/output.log, ошибки в ./logs/error.log"
# What stands for a secret on the console and in the logs.
MASK = "********"


def host():
    """The server name the program takes when none is given: this host's
    name in capitals."""
    return socket.gethostname().upper()


def sha(path):
    """SHA-256 of a file's bytes, read a MiB at a time."""
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()

"""What the stand-alone servers of scripts/demo.sh and bench/ share: a file
written whole or not at all (the shell waits for it to appear), and a wait
for SIGTERM or SIGINT."""
import pathlib
import signal
import threading


def publish(path, text):
    """Writes text to path through a temporary name, so that a reader never
    sees half of it."""
    path = pathlib.Path(path)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text, "utf-8")
    tmp.rename(path)


def until_stopped():
    """Returns when the process gets SIGTERM or SIGINT."""
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    done.wait()

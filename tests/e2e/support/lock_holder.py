"""Another run that holds this computer's upload lock of one destination:
velmor_probe hold-lock (tests/tools/velmor_probe.cpp), natively or under
Wine. The lines that an upload logs while it waits for such a run."""
import subprocess
import time

WAIT_SECONDS = 60


def wait_line(shown):
    return ("Этот же объект загружает другой запуск на этом компьютере, ждём его окончания "
            f"(не дольше {WAIT_SECONDS} с): {shown}")


def went_on_line(shown):
    return "Другой запуск закончил, продолжаем: " + shown


class LockHolder:
    """command: how the probe is started (["velmor_probe"] or ["wine",
    "velmor_probe.exe"]); it takes the lock of destination (the text an
    upload names it by) and holds it for ms milliseconds."""

    def __init__(self, command, destination, ms, env=None, cwd=None, timeout=60):
        self.proc = subprocess.Popen([*command, "hold-lock", destination, str(ms)], env=env,
                                     cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        seen = b""
        while b"held" not in seen:
            line = self.proc.stdout.readline()
            assert line and time.monotonic() < deadline, f"the probe took no lock: {seen!r}"
            seen += line

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        """Ends the holder outright (SIGKILL): the system lets go of its lock."""
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.running():
            self.kill()
        self.proc.stdout.close()

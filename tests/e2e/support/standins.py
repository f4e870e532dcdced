"""The stand-ins of tests/tools for the programs that velmor runs or finds
running on a Windows server (1cv8.exe, rac.exe, webinst.exe, rmngr.exe and
ras.exe, httpd.exe, iisreset, net), as both suites use them: where the build
put them, how a test lays them out, tells them how to behave, starts and
stops the ones that keep running, and reads what they were called with.
Each program's own comment says what it checks and how it answers.

The build puts them in standins/ of its folder (VELMOR_STANDINS; CTest sets
it), under the real programs' names: with ".exe" from the Windows build,
without from the native one."""
import json
import os
import pathlib
import shutil
import time

_HERE = pathlib.Path(__file__).resolve()
FOLDER = pathlib.Path(os.environ.get("VELMOR_STANDINS") or pathlib.Path(
    os.environ.get("VELMOR_BIN") or _HERE.parents[3] / "build" / "velmor").with_name("standins"))


def program(name):
    """The built stand-in of the program name (1cv8, rac, webinst, ...)."""
    for candidate in (FOLDER / name, FOLDER / (name + ".exe")):
        if candidate.exists():
            return candidate
    raise FileNotFoundError(f"stand-in {name} is not built in {FOLDER} (VELMOR_STANDINS)")


def install(name, path):
    """Copies the stand-in of name to path, folders made; returns path."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(program(name), path)
    return path


def configure(folder, name, **settings):
    """Writes the settings of the stand-in name that lies in folder
    (<name>.cfg: key=value, a line break in a value written as \\n)."""
    text = "".join(f"{k}={str(v).replace(chr(10), chr(92) + 'n')}\n" for k, v in settings.items())
    (pathlib.Path(folder) / f"{name}.cfg").write_text(text, encoding="utf-8")


def calls(folder):
    """The argument lists that the 1C stand-ins in folder got, in order."""
    path = pathlib.Path(folder) / "calls.txt"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def lines(folder):
    """The lines that the stand-ins in folder recorded, one a call (the
    publication's programs: each argument in square brackets)."""
    path = pathlib.Path(folder) / "calls.txt"
    return path.read_text(encoding="utf-8").splitlines() if path.exists() else []


# --- the stand-ins that keep running (rmngr.exe, ras.exe, httpd.exe) ---------------

def _beside(path, suffix):
    path = pathlib.Path(path)
    return path.with_name(path.name + suffix)


def before_start(path):
    """Clears what an earlier start of the stand-in at path left beside it."""
    for suffix in (".running", ".stop"):
        _beside(path, suffix).unlink(missing_ok=True)


def wait_running(path, ended=lambda: None, timeout=60):
    """Waits until the stand-in started from path runs (it has put its
    ".running" file beside itself). ended() gives the exit status of a start
    that has ended already, or None."""
    deadline = time.monotonic() + timeout
    while not _beside(path, ".running").exists():
        status = ended()
        if status is not None:
            raise RuntimeError(f"{path} ended with status {status} before it ran")
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path} did not start within {timeout} s")
        time.sleep(0.02)


def stop(path):
    """Asks the stand-in that runs from path to end."""
    _beside(path, ".stop").write_bytes(b"")


class Platform:
    """One version of the 1C platform laid out under root as the platform
    installs it, <root>/<version>/bin, with the stand-ins of 1cv8.exe and
    rac.exe, and of rmngr.exe and ras.exe, which a test starts when the 1C
    server is to run."""

    def __init__(self, root, version="8.3.22.1709"):
        self.version = version
        self.bin = pathlib.Path(root) / version / "bin"
        self.onec = install("1cv8", self.bin / "1cv8.exe")
        self.rac = install("rac", self.bin / "rac.exe")
        self.rmngr = install("service", self.bin / "rmngr.exe")
        self.ras = install("service", self.bin / "ras.exe")

    def configure(self, program, **settings):
        configure(self.bin, program, **settings)

    def calls(self):
        return calls(self.bin)

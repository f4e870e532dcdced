"""Fixtures of the suite that runs the Windows build of velmor under Wine.

The programs come from the cross build (VELMOR_BIN, VELMOR_PROBE,
VELMOR_ECHO_ARGS, VELMOR_NET_STANDIN, VELMOR_ONEC_STANDIN, VELMOR_RAC_STANDIN,
VELMOR_SERVICE_STANDIN; CTest sets them, the default is the build-win folder).
They run in a Wine prefix: $WINEPREFIX when the caller set one (CTest runs of
several files share it), otherwise a prefix made for this session and removed
after it. In the prefix, drive C: is the prefix's drive_c, Z: is the Unix
root, and the suite maps D: to a folder inside the prefix. Wine's own wmic
is switched off for every program of the suite: velmor must find processes
without it, as on the Windows versions that no longer have it.

The run helper, the log reader, the test servers and what every run shows
come from tests/e2e/support, which the native suite shares."""
import fcntl
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import uuid

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))  # support/*.py of the native suite

from support.expect import LOG_LINE, MASK  # noqa: E402,F401 - for the test files
from support.fixtures import (apache, closed_port, odbc_drivers, other_ca,  # noqa: E402,F401
                              postgres_cluster, sabre, test_ca, transfer_server,
                              vault_server)
from support.run import run as run_program  # noqa: E402
from support import standins as standin_files  # noqa: E402

BUILD = ROOT / "build-win"


def _program(var, name):
    return pathlib.Path(os.environ.get(var) or BUILD / name)


VELMOR = _program("VELMOR_BIN", "velmor.exe")
PROBE = _program("VELMOR_PROBE", "velmor_probe.exe")
ECHO_ARGS = _program("VELMOR_ECHO_ARGS", "echo_args.exe")
NET_STANDIN = _program("VELMOR_NET_STANDIN", "standins/net.exe")
ONEC_STANDIN = _program("VELMOR_ONEC_STANDIN", "standins/1cv8.exe")
RAC_STANDIN = _program("VELMOR_RAC_STANDIN", "standins/rac.exe")
SERVICE_STANDIN = _program("VELMOR_SERVICE_STANDIN", "standins/service.exe")

WINE_RUN = ROOT / "cmake" / "wine-run.sh"
DRIVE_D = "velmor-drive-d"  # the folder inside the prefix that D: stands for


class Wine:
    """One Wine prefix and the way to run Windows programs in it."""

    def __init__(self, prefix):
        self.prefix = pathlib.Path(prefix)
        self.drive_c = self.prefix / "drive_c"
        self.drive_d = self.prefix / DRIVE_D
        self.made = []  # folders made on C: and D:, removed after the session

    def env(self, extra=None):
        """The environment of a Wine process: the caller's, without settings
        that a test gives on purpose (the extra PATH folders in WINEPATH, the
        trusted CA file), Wine's own diagnostics off, no Mono or Gecko, no
        wmic, and a UTF-8 locale, in which Wine turns the Unix arguments into
        Unicode."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("WINEPATH", "SSL_CERT_FILE", "SSL_CERT_DIR", "LANGUAGE")
               and not k.startswith("LC_")}
        env.update(WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=;wmic.exe=d", LANG="C.UTF-8",
                   LC_ALL="C.UTF-8")
        env.update(extra or {})
        return env

    def run(self, program, *args, cwd, env=None, timeout=120):
        """Runs a Windows program with the arguments (texts) in the Unix
        folder cwd; its standard input is empty, both output streams are
        pipes, as under a scheduler that collects them."""
        return run_program(["wine", program, *args], cwd, self.env(env), timeout)

    # --- paths ---------------------------------------------------------------

    def windows_path(self, path):
        """The Windows path of a Unix path: on C: or D: when it lies in the
        prefix's folders for them, else on Z: (the Unix root)."""
        path = pathlib.Path(os.path.abspath(path))
        for letter, root in (("C:", self.drive_c), ("D:", self.drive_d)):
            try:
                rest = path.relative_to(root)
            except ValueError:
                continue
            return letter + "\\" + "\\".join(rest.parts)
        return "Z:" + str(path).replace("/", "\\")

    def unix_path(self, windows_path):
        """The Unix path of a Windows path on C:, D: or Z: (either separator)."""
        drive, rest = windows_path[:2].upper(), windows_path[2:].replace("\\", "/").lstrip("/")
        roots = {"C:": self.drive_c, "D:": self.drive_d, "Z:": pathlib.Path("/")}
        if drive not in roots:
            raise ValueError(f"not on a drive of the prefix: {windows_path}")
        return roots[drive] / rest

    def c_folder(self, name):
        """A new empty folder on drive C: whose last element is name."""
        return self._folder(self.drive_c / "velmor-e2e", name)

    def d_folder(self, name):
        """A new empty folder on drive D: whose last element is name."""
        return self._folder(self.drive_d, name)

    def _folder(self, root, name):
        unique = root / uuid.uuid4().hex[:12]
        self.made.append(unique)
        path = unique / name
        path.mkdir(parents=True)
        return path


def _map_drive_d(prefix):
    """Makes D: stand for a folder inside the prefix. Several sessions may
    share a prefix, so an existing mapping to that folder is fine."""
    target = prefix / DRIVE_D
    target.mkdir(exist_ok=True)
    link = prefix / "dosdevices" / "d:"
    try:
        os.symlink(target, link)
    except FileExistsError:
        if not (link.is_symlink() and pathlib.Path(os.readlink(link)) == target):
            raise RuntimeError(f"{link} already stands for something else")


@pytest.fixture(scope="session")
def wine():
    """The session's Wine (see Wine): $WINEPREFIX, or a prefix of its own."""
    given = os.environ.get("WINEPREFIX")
    own = not given
    prefix = pathlib.Path(given or tempfile.mkdtemp(prefix="velmor-e2e-win-"))
    env = dict(os.environ, WINEPREFIX=str(prefix))
    # The prefix is created under the lock that the unit tests' runner uses.
    subprocess.run([str(WINE_RUN), "--prepare"], env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _map_drive_d(prefix)
    w = Wine(prefix)
    # Wine's server and background programs start once, not with every
    # program, and without the pipes of a test's program (a background
    # process that inherited them would keep them open): a server of this
    # session's own prefix stays until the end, one of a shared prefix a
    # minute after its last use.
    subprocess.run(["wineserver", "-p" if own else "-p60"], env=w.env(),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=w.env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    yield w
    for folder in w.made:
        shutil.rmtree(folder, ignore_errors=True)
    if own:
        subprocess.run(["wineserver", "-k"], env=w.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=w.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)
        pathlib.Path(str(prefix) + ".lock").unlink(missing_ok=True)


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


def _runner(wine, program, workdir):
    def run(*args, env=None, timeout=120, cwd=None):
        return wine.run(program, *args, cwd=cwd or workdir, env=env, timeout=timeout)
    return run


@pytest.fixture
def velmor(wine, workdir):
    """velmor(*args, env=None, timeout=120, cwd=None) runs velmor.exe in
    workdir (or cwd, a Unix folder)."""
    return _runner(wine, VELMOR, workdir)


@pytest.fixture
def probe(wine, workdir):
    """The same for velmor_probe.exe (tests/tools/velmor_probe.cpp)."""
    return _runner(wine, PROBE, workdir)


@pytest.fixture
def standins(wine, tmp_path):
    """standins(*programs) copies stand-in programs (paths) into a new folder
    and returns it; a test puts that folder first on the PATH with
    env={"WINEPATH": wine.windows_path(folder)}."""
    def make(*programs):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="standins-", dir=tmp_path))
        for p in programs:
            shutil.copy2(p, folder / pathlib.Path(p).name)
        return folder
    return make


class Processes:
    """Stand-ins that keep running (tests/tools: rmngr.exe, ras.exe,
    httpd.exe), each started from its Windows path in the prefix, so that the
    system's process list holds it under its image name and path.

    The suites that share a prefix share its process list too: a test that
    starts or looks for such processes holds the prefix's process lock for
    its whole length, so that it finds its own processes and none of
    another's."""

    def __init__(self, wine):
        self.wine = wine
        self.started = []   # (Unix path, the wine process)
        self.placed = []    # folders made for stand-ins, removed afterwards
        self.lock = open(wine.prefix / "velmor-processes.lock", "wb")
        fcntl.flock(self.lock, fcntl.LOCK_EX)

    def start(self, *paths, program=SERVICE_STANDIN):
        """Starts the programs at the Windows paths, in this order, and waits
        until each runs; a path where no file lies gets a copy of program
        first (by default the stand-in of a 1C server's process)."""
        for path in paths:
            unix = self.wine.unix_path(path)
            if not unix.exists():
                top = unix.parent
                while not top.parent.exists():
                    top = top.parent
                if not top.exists():
                    self.placed.append(top)
                unix.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(program, unix)
            standin_files.before_start(unix)
            proc = subprocess.Popen(["wine", path], env=self.wine.env(), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.started.append((unix, proc))
            standin_files.wait_running(unix, proc.poll)

    def stop_all(self):
        for unix, proc in self.started:
            try:
                standin_files.stop(unix)
            except OSError:   # its folder is gone already
                proc.kill()
        for unix, proc in self.started:
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            standin_files.before_start(unix)
        for folder in self.placed:
            shutil.rmtree(folder, ignore_errors=True)
        self.lock.close()


@pytest.fixture
def processes(wine):
    """processes(*windows_paths, program=SERVICE_STANDIN) starts stand-ins
    that keep running (see Processes); they end with the test. Asking for the
    fixture alone makes sure that no such process of another test runs."""
    p = Processes(wine)
    yield p.start
    p.stop_all()


@pytest.fixture(scope="session")
def cas(wine, test_ca, other_ca):
    """Windows paths of CA files for SSL_CERT_FILE: "trusted" holds the CA of
    the test servers, "other" one that signed none of their certificates."""
    folder = wine.c_folder("certs")
    shutil.copy(test_ca.ca_cert, folder / "ca.pem")
    shutil.copy(other_ca.ca_cert, folder / "other.pem")
    return {"trusted": wine.windows_path(folder / "ca.pem"),
            "other": wine.windows_path(folder / "other.pem")}

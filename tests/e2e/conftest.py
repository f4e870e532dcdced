"""Shared fixtures of the end-to-end suites: the built program and a
temporary working folder to run it in (its logs go to ./logs there)."""
import os
import pathlib
import subprocess

import pytest

BIN = os.environ.get("VELMOR_BIN") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "velmor")


class Run:
    """The outcome of one run of the program."""

    def __init__(self, proc, workdir):
        self.status = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.workdir = workdir

    def log(self, name):
        path = self.workdir / "logs" / name
        return path.read_text("utf-8") if path.exists() else None

    @property
    def output_log(self):
        return self.log("output.log")

    @property
    def error_log(self):
        return self.log("error.log")

    def everything(self):
        """Console and both logs together, for secret checks."""
        return "\n".join(x or "" for x in (self.out, self.err, self.output_log, self.error_log))


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def velmor(workdir):
    """velmor(*args, env=None, timeout=60, cwd=None) runs the program in workdir."""

    def run(*args, env=None, timeout=60, cwd=None):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        cmd = [BIN, *args]
        proc = subprocess.run(cmd, cwd=cwd or workdir, env=full_env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return Run(proc, pathlib.Path(cwd or workdir))

    return run


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """A certificate authority and a server certificate for 127.0.0.1/localhost."""
    from support.tls import TestCA
    return TestCA(tmp_path_factory.mktemp("ca"))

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


@pytest.fixture
def vault_server(test_ca):
    """A Vault stand-in on 127.0.0.1 (support/vault_standin.py) with one AppRole
    (role_id/secret_id attributes, random per test) and a KV v2 engine
    "secrets"; the program reaches it when run with env=test_ca.env()."""
    import secrets as _secrets
    from support.vault_standin import VaultStandin
    server = VaultStandin(test_ca.server_cert, test_ca.server_key,
                          role_id="role-" + _secrets.token_hex(8),
                          secret_id="sid-" + _secrets.token_hex(16))
    server.kv2["secrets"] = {}
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def apache(test_ca):
    """Apache httpd with mod_dav (support/apache.py), one per session: WebDAV
    at /remote.php/dav/files/<user>/ over HTTP and HTTPS (test_ca), basic
    authentication with apache.user / apache.password."""
    from support import apache as _apache
    if not _apache.available():
        pytest.skip("apache2 with mod_dav is not installed (scripts/install-deps.sh)")
    server = _apache.Apache(test_ca).start()
    yield server
    server.stop()


@pytest.fixture
def transfer_server():
    """The misbehaving HTTP server of support/transfer_server.py."""
    from support.transfer_server import TransferServer
    server = TransferServer().start()
    yield server
    server.stop()


@pytest.fixture
def probe(workdir):
    """probe(*args, env=None, timeout=60, cwd=None) runs the test-only program
    velmor_probe (tests/tools), which calls the file, host and process helpers
    directly, in workdir. support/probe.py reads its answers."""
    from support.probe import PROBE
    if not os.path.exists(PROBE):
        pytest.skip("velmor_probe is not built (VELMOR_PROBE)")

    def run(*args, env=None, timeout=60, cwd=None):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        proc = subprocess.run([PROBE, *args], cwd=cwd or workdir, env=full_env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
        return Run(proc, pathlib.Path(cwd or workdir))

    return run

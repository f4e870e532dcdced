"""Fixtures of the native end-to-end suite: the built program and a
temporary working folder to run it in (its logs go to ./logs there). The
servers come from support/fixtures.py, which the Windows suite shares."""
import os
import pathlib

import pytest

from support.fixtures import (apache, closed_port, odbc_drivers, postgres_cluster,  # noqa: F401
                              sabre, test_ca, transfer_server, vault_server)
from support.run import Run, run as run_program  # noqa: F401 - Run for the test files

BIN = os.environ.get("VELMOR_BIN") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "velmor")


def environment(env=None, without=()):
    """This process's environment without the names in without, with env on top."""
    full = {k: v for k, v in os.environ.items() if k not in without}
    full.update(env or {})
    return full


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


def _command(program, args, running):
    from support.running import among
    command = [program, *args]
    return command if running is None else among(running, command)


@pytest.fixture
def velmor(workdir):
    """velmor(*args, env=None, timeout=60, cwd=None, running=None) runs the
    program in workdir; given running (paths of stand-ins that keep running,
    perhaps none), among those processes alone (support/running.py)."""

    def run(*args, env=None, timeout=60, cwd=None, running=None):
        return run_program(_command(BIN, args, running), cwd or workdir, environment(env), timeout)

    return run


@pytest.fixture
def probe(workdir):
    """probe(*args, env=None, timeout=60, cwd=None, running=None) runs the
    test-only program velmor_probe (tests/tools), which calls the file, host
    and process helpers directly, in workdir; running as for velmor.
    support/probe.py reads its answers."""
    from support.probe import PROBE
    if not os.path.exists(PROBE):
        pytest.skip("velmor_probe is not built (VELMOR_PROBE)")

    def run(*args, env=None, timeout=60, cwd=None, running=None):
        return run_program(_command(PROBE, args, running), cwd or workdir, environment(env),
                           timeout)

    return run

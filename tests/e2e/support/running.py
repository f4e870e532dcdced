"""Processes that velmor finds running, for the native suite: the command
under test runs as the only other process of a new PID namespace with its
own /proc beside the stand-ins given (support/among.py), so that it finds
those and nothing that other tests or programs of the machine run. The
namespace needs unshare(1) and either root or user namespaces; without
them the tests that need it are skipped."""
import functools
import os
import pathlib
import subprocess
import sys

import pytest

AMONG = pathlib.Path(__file__).resolve().with_name("among.py")
_WAYS = (["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"],
         ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc",
          "--kill-child"])


@functools.cache
def _unshare():
    for way in _WAYS:
        try:
            if subprocess.run(way + ["true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                return way
        except FileNotFoundError:
            break
    return None


def among(programs, command):
    """The command line that runs command among the running stand-ins
    programs (paths; none: nothing else runs)."""
    way = _unshare()
    if way is None:
        pytest.skip("no PID namespace here (unshare)")
    return [*way, sys.executable, str(AMONG), *map(str, programs), "--", *map(str, command)]


def as_root():
    """Whether the namespace's processes run as the machine's root, who can
    start a command as another account (setpriv)."""
    return os.geteuid() == 0 and _unshare() == _WAYS[0]

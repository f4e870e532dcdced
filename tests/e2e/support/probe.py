"""Helpers for the suites that drive velmor_probe (tests/tools/velmor_probe.cpp):
where it is, how to read its answers, and small stand-in programs."""
import os
import pathlib
import stat

_HERE = pathlib.Path(__file__).resolve()
PROBE = os.environ.get("VELMOR_PROBE") or str(
    pathlib.Path(os.environ.get("VELMOR_BIN") or _HERE.parents[3] / "build" / "velmor")
    .with_name("velmor_probe"))


def answer(run):
    """The result the probe printed between its "<<<" and ">>>" lines, as
    bytes-faithful text; None when it printed none."""
    out = run.out
    start = out.find("<<<\n")
    end = out.rfind("\n>>>\n")
    if start < 0 or end < start:
        return None
    return out[start + 4:end]


def error(run):
    """The text of a returned error ("error: TEXT" on standard error), or None."""
    for line in run.err.splitlines():
        if line.startswith("error: "):
            return line[len("error: "):]
    return None


def script(path, body, executable=True):
    """Writes a /bin/sh script and makes it executable; returns its path."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body, encoding="utf-8")
    mode = path.stat().st_mode
    path.chmod(mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH if executable
               else mode & ~(stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH))
    return path

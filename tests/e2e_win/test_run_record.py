"""velmor.exe tells the end of a run where a Windows administrator looks: one
event in the Application log under the source velmor (its text and type
reach ReportEventW, which Wine prints on its eventlog debug channel), the
source registered with velmor.exe as its message file, the summary
logs\\last-run.json and the kept logs of earlier runs."""
import json
import re
import subprocess

import pytest

SOURCE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\velmor"


def _unescape(text):
    """The text of a Wine debug string (L"..."): characters outside ASCII as
    a backslash and four hex digits (older Wine: \\x and four)."""
    hexdigits = "0123456789abcdefABCDEF"
    out, i = [], 0
    while i < len(text):
        if text[i] != "\\":
            out.append(text[i])
            i += 1
            continue
        rest = text[i + 1:]
        if rest[:1] == "x" and all(c in hexdigits for c in rest[1:5]) and len(rest) >= 5:
            out.append(chr(int(rest[1:5], 16)))
            i += 6
        elif len(rest) >= 4 and all(c in hexdigits for c in rest[:4]):
            out.append(chr(int(rest[:4], 16)))
            i += 5
        else:
            out.append({"n": "\n", "r": "\r", "t": "\t"}.get(rest[:1], rest[:1]))
            i += 2
    return "".join(out)


def events(stderr):
    """ReportEventW calls as Wine's debug channels show them: (type, event
    id, first insertion string, as far as Wine prints it)."""
    calls = re.findall(r"ReportEventW \(\S+?,0x([0-9a-f]{4}),0x[0-9a-f]{4},0x([0-9a-f]{8}),", stderr)
    texts = re.findall(r":eventlog:ReportEventW L\"(.*?)\"(?:\.\.\.)?$", stderr, re.M)
    return [(int(t, 16), int(i, 16)) for t, i in calls], [_unescape(t) for t in texts]


def debug_run(velmor, *args):
    return velmor(*args, env={"WINEDEBUG": "-all,+eventlog,fixme+eventlog,fixme+advapi"})


def test_success_is_an_information_event_and_the_source_is_registered(wine, velmor, workdir):
    r = debug_run(velmor, "vault", "s-3-secrets")
    assert r.status == 0, r
    calls, texts = events(r.err)
    assert calls == [(0x0004, 1000)], r.err  # EVENTLOG_INFORMATION_TYPE
    assert texts == ["Команда vault s-3-secrets выполнена успешно"], r.err
    q = subprocess.run(["wine", "reg", "query", SOURCE_KEY, "/v", "EventMessageFile"],
                       env=wine.env(), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120)
    assert q.returncode == 0, q.stderr
    assert "velmor.exe" in q.stdout.decode("utf-8", "replace")
    s = json.loads((workdir / "logs" / "last-run.json").read_text("utf-8"))
    assert s["result"] == "success" and s["command"] == "vault s-3-secrets"


def test_failure_is_an_error_event_with_the_error(velmor, workdir):
    r = debug_run(velmor, "vault", "server-secrets")
    assert r.status == 1, r
    calls, texts = events(r.err)
    assert calls == [(0x0001, 1001)], r.err  # EVENTLOG_ERROR_TYPE
    text, = texts
    assert text.startswith("Команда vault server-secrets завершилась с ошибкой: "), text
    s = json.loads((workdir / "logs" / "last-run.json").read_text("utf-8"))
    assert s["result"] == "failure" and s["exitStatus"] == 1
    assert s["error"] in r.error_log


def test_help_leaves_the_logs_and_a_run_keeps_them(velmor, workdir):
    logs = workdir / "logs"
    logs.mkdir()
    (logs / "output.log").write_text("ночной запуск\n", "utf-8")
    (logs / "error.log").write_text("ошибка ночи\n", "utf-8")
    r = velmor("s-3", "download", "--help")
    assert r.status == 0
    assert (logs / "error.log").read_text("utf-8") == "ошибка ночи\n"
    r = velmor("vault", "s-3-secrets")
    assert r.status == 0
    assert (logs / "error.log").read_bytes() == b""
    assert (logs / "error.1.log").read_text("utf-8") == "ошибка ночи\n"
    assert (logs / "output.1.log").read_text("utf-8") == "ночной запуск\n"

"""The two logs of a run as the suites read them. Each entry starts a line:

    [Prefix][Инфо]YYYY/MM/DD HH:MM:SS text      in logs/output.log
    [Prefix][Ошибка]YYYY/MM/DD HH:MM:SS text    in logs/error.log

The prefix names the area that wrote the entry (S3, MSSQL, VAULT,
Nextcloud...)."""
import re

INFO = "Инфо"
ERROR = "Ошибка"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
_LINE = {kind: re.compile(r"\[([^\]]+)\]\[" + kind + r"\]" + STAMP + "(.*)")
         for kind in (INFO, ERROR)}


def entries(log, kind=INFO):
    """The (prefix, text) pairs of a log whose every line is one entry of
    the kind (INFO in output.log, ERROR in error.log); None reads as empty."""
    out = []
    for line in (log or "").splitlines():
        m = _LINE[kind].fullmatch(line)
        assert m, f"{kind} log line of another shape: {line!r}"
        out.append((m.group(1), m.group(2)))
    return out


def texts(log, prefix, kind=INFO):
    """The texts of a log whose every line is an entry under prefix."""
    pairs = entries(log, kind)
    assert all(p == prefix for p, _ in pairs), f"entries not under [{prefix}]: {pairs!r}"
    return [text for _, text in pairs]


def error_text(log, prefix):
    """The text of an error log that holds one entry under prefix, after its
    time stamp; the text may span lines and ends with a line feed."""
    log = log or ""
    m = re.match(re.escape(f"[{prefix}][{ERROR}]") + STAMP, log)
    assert m, repr(log)
    return log[m.end():]


def messages(log, prefix, kind=INFO):
    """The texts of a log's entries under prefix, for entries whose text
    may span lines (a child program's output in an error): a line that
    starts no entry continues the text before it. Lines end at LF or CR LF,
    as a Windows program's output has them."""
    out = []
    for line in log.removesuffix("\n").split("\n") if log else []:
        line = line.removesuffix("\r")
        m = _LINE[kind].fullmatch(line)
        if m:
            assert m.group(1) == prefix, f"entry not under [{prefix}]: {line!r}"
            out.append(m.group(2))
        else:
            assert out, f"{kind} log that starts with no entry: {line!r}"
            out[-1] += "\n" + line
    return out

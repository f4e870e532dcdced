"""A stand-in for the Windows WMI command-line tool, for the one query that
velmor makes: `wmic process where name='NAME' get executablepath`.

install(folder, processes) writes an executable `wmic` into folder. It reads
its process table from processes.json beside it (a list of [image name,
executable path] pairs, in the order the system lists them) and behaves as the
real tool does when its output goes to a pipe:

- any other command line, or a name that would break the WQL string (a single
  quote), is refused: "ERROR:" and a description on stderr, exit status 1;
- matching is by image name without regard to case;
- the answer is a header and one row per match, each padded with blanks to the
  widest value plus two, ending in CR CR LF, then an empty row;
- no match: "No Instance(s) Available." on stderr, nothing on stdout, status 0;
- a file "fail" beside it makes it fail as on a broken WMI service: a message on
  stderr, exit status 1.
"""
import json
import pathlib
import stat

_SCRIPT = r'''#!/usr/bin/python3
import json, os, re, sys

here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
def refuse(description):
    sys.stderr.write("ERROR:\r\nDescription = %s\r\n" % description)
    sys.exit(1)
if os.path.exists(os.path.join(here, "fail")):
    refuse("RPC server is unavailable.")
if len(args) != 5 or args[0] != "process" or args[1] != "where" or args[3] != "get" \
        or args[4] != "executablepath":
    refuse("Invalid query")
m = re.fullmatch(r"name='([^']*)'", args[2])
if not m:
    refuse("Invalid query")
with open(os.path.join(here, "processes.json"), encoding="utf-8") as f:
    table = json.load(f)
rows = [path for name, path in table if name.lower() == m.group(1).lower()]
if not rows:
    sys.stderr.write("No Instance(s) Available.\r\n")
    sys.exit(0)
width = max(len(v) for v in ["ExecutablePath"] + rows) + 2
out = sys.stdout.buffer
for value in ["ExecutablePath"] + rows:
    out.write(value.ljust(width).encode("utf-8") + b"\r\r\n")
out.write(b"\r\r\n")
'''


def install(folder, processes):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "processes.json").write_text(json.dumps(processes), encoding="utf-8")
    path = folder / "wmic"
    path.write_text(_SCRIPT, encoding="utf-8")
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path

"""Stand-ins for the 1C:Enterprise platform's programs that velmor runs: the
client `1cv8.exe` in its batch mode CREATEINFOBASE and the cluster
administration client `rac.exe` with "infobase create". Both are written as
executable Python scripts in a folder laid out as the platform's
(<root>/<version>/bin/<program>); velmor finds rac.exe there beside the ras.exe
that the wmic stand-in reports.

Each stand-in reads its behaviour from "<program>.json" beside it and appends
every call's arguments, as a JSON list, to "calls.jsonl" beside it.

1cv8.exe checks what the real client checks before it does anything: the
first argument is CREATEINFOBASE, the connection-string parts are well-formed
"Key=value;" items in the platform's order with the required ones present
(the last, Locale, without the semicolon), and the last argument is one item
"/Out <absolute path>" whose folder exists. A malformed command line is
refused on the standard output with exit status 1 and no log. Otherwise it
writes its log (UTF-8) and exits with the configured status. Settings:
  verdict  "success" (the log says "успешно завершено"), "failure" (the log
           holds failure_text) or "none" (no log at all)
  delay    seconds after its own exit at which a detached child writes the
           log (0: written before exiting)
  exit     exit status (default 0); output: text printed before exiting
  echo     print the arguments, one a line, as a careless client would

rac.exe checks "infobase create", every option against the ones the real
client knows, the service address host:port as the one positional item and
"--cluster=" followed by a UUID. A malformed line is refused with an error on
the standard error stream and exit status 255. Otherwise it prints
"infobase : <uuid>". Settings:
  cluster  the cluster UUID the service knows (another one is refused)
  fail     a message: printed on the standard error stream, exit status 1
  nomarker text printed in place of the "infobase :" line, exit status 0
  echo     print the arguments, one a line
"""
import json
import pathlib
import stat

VERSION = "8.3.22.1709"
SUCCESS_LOG = "Создание информационной базы успешно завершено"
FAILURE_LOG = ("Ошибка при выполнении операции с информационной базой\n"
               "Ошибка СУБД: Cannot open database \"buh\" requested by the login.")

_COMMON = r'''#!/usr/bin/python3
import json, os, re, sys, time, uuid

here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
with open(os.path.join(here, "calls.jsonl"), "a", encoding="utf-8") as f:
    f.write(json.dumps(args, ensure_ascii=False) + "\n")
try:
    with open(os.path.join(here, NAME + ".json"), encoding="utf-8") as f:
        cfg = json.load(f)
except FileNotFoundError:
    cfg = {}
if cfg.get("echo"):
    sys.stdout.write("".join(a + "\n" for a in args))
    sys.stdout.flush()
'''

_ONEC = _COMMON.replace("NAME", '"1cv8"') + r'''
ORDER = ["Srvr", "SUsr", "SPwd", "SQLYOffs", "SchJobDn", "Ref", "LicDstr", "DBMS", "DBSrvr", "DB",
         "DBUID", "DBPwd", "CrSQLDB", "Locale"]
OPTIONAL = {"SUsr", "SPwd", "SQLYOffs"}
CHECKS = {
    "Srvr": r"tcp://[^:;/]+:[0-9]+", "SQLYOffs": r"2000", "SchJobDn": r"[YN]", "LicDstr": r"Y",
    "DBMS": r"MSSQLServer|PostgreSQL|IBMDB2|OracleDatabase", "CrSQLDB": r"Y", "Locale": r"ru_RU",
    "Ref": r".+", "DB": r".+", "DBSrvr": r".+",
}

def refuse(why):
    sys.stdout.write("Неверные параметры командной строки: %s\n" % why)
    sys.exit(1)

if not args or args[0] != "CREATEINFOBASE":
    refuse("ожидался режим CREATEINFOBASE")
if len(args) < 2 or not args[-1].startswith("/Out ") or len(args[-1]) == 5:
    refuse("последним параметром ожидался /Out <файл>")
log = args[-1][5:]
if not os.path.isabs(log) or not os.path.isdir(os.path.dirname(log)):
    refuse("недоступен файл %s" % log)
parts = args[1:-1]
seen = []
for i, part in enumerate(parts):
    last = i == len(parts) - 1
    m = re.fullmatch(r"([A-Za-z]+)=([^;]*)" + ("" if last else ";"), part)
    if not m or m.group(1) not in ORDER:
        refuse("неверная часть строки соединения %s" % part)
    key, value = m.group(1), m.group(2)
    if seen and ORDER.index(key) <= ORDER.index(seen[-1]):
        refuse("часть %s не на своём месте" % key)
    if key in CHECKS and not re.fullmatch(CHECKS[key], value):
        refuse("неверное значение %s" % key)
    seen.append(key)
missing = [k for k in ORDER if k not in OPTIONAL and k not in seen]
if missing:
    refuse("нет частей " + ", ".join(missing))

verdict = cfg.get("verdict", "success")
text = {"success": SUCCESS_LOG, "failure": cfg.get("failure_text", FAILURE_LOG)}.get(verdict)

def write_log():
    with open(log, "w", encoding="utf-8") as f:
        f.write(text + "\r\n")

if text is not None:
    delay = cfg.get("delay", 0)
    if delay and os.fork() == 0:
        # The client has exited when the log appears: a detached writer that
        # holds none of the parent's output pipes.
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        time.sleep(delay)
        write_log()
        os._exit(0)
    if not delay:
        write_log()
sys.stdout.write(cfg.get("output", ""))
sys.exit(cfg.get("exit", 0))
'''.replace("SUCCESS_LOG", repr(SUCCESS_LOG)).replace("FAILURE_LOG", repr(FAILURE_LOG))

_RAC = _COMMON.replace("NAME", '"rac"') + r'''
FLAGS = {"--create-database"}
VALUES = {
    "--license-distribution": r"allow|deny", "--locale": r"[a-z_A-Z]+",
    "--scheduled-jobs-deny": r"on|off", "--name": r".+", "--db-server": r".+",
    "--db-name": r".+", "--db-user": r".*", "--db-pwd": r".*",
    "--dbms": r"MSSQLServer|PostgreSQL|IBMDB2|OracleDatabase", "--date-offset": r"[0-9]+",
    "--cluster": r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",
    "--cluster-user": r".+", "--cluster-pwd": r".*",
}
REQUIRED = ["--cluster", "--name", "--dbms", "--db-server", "--db-name"]

def refuse(why):
    sys.stderr.write("Ошибка разбора параметров командной строки: %s\n" % why)
    sys.exit(255)

if args[:2] != ["infobase", "create"]:
    refuse("ожидалась команда infobase create")
given, addresses = {}, []
for a in args[2:]:
    if not a.startswith("--"):
        if not re.fullmatch(r"[^:\s]+:[0-9]+", a):
            refuse("неверный адрес %s" % a)
        addresses.append(a)
        continue
    name, eq, value = a.partition("=")
    if name in FLAGS and not eq:
        given[name] = ""
    elif name in VALUES and eq and re.fullmatch(VALUES[name], value):
        given[name] = value
    else:
        refuse("неизвестный или неверный параметр %s" % a)
if len(addresses) != 1:
    refuse("ожидался один адрес сервера администрирования")
missing = [r for r in REQUIRED if r not in given]
if missing:
    refuse("нет параметров " + ", ".join(missing))
if cfg.get("cluster") and given["--cluster"] != cfg["cluster"]:
    sys.stderr.write("Кластер с идентификатором %s не найден\n" % given["--cluster"])
    sys.exit(255)
if cfg.get("fail"):
    sys.stderr.write(cfg["fail"] + "\n")
    sys.exit(1)
if "nomarker" in cfg:
    sys.stdout.write(cfg["nomarker"])
    sys.exit(0)
sys.stdout.write("infobase : %s\n" % uuid.uuid4())
'''


def _write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


class Platform:
    """One platform version installed under root: bin/1cv8.exe, bin/rac.exe
    and bin/rmngr.exe, bin/ras.exe (which are never run, only named by the
    wmic stand-in)."""

    def __init__(self, root, version=VERSION):
        self.root = pathlib.Path(root)
        self.version = version
        self.bin = self.root / version / "bin"
        self.onec = _write(self.bin / "1cv8.exe", _ONEC)
        self.rac = _write(self.bin / "rac.exe", _RAC)
        self.rmngr = self.bin / "rmngr.exe"
        self.ras = self.bin / "ras.exe"

    def configure(self, program, **settings):
        (self.bin / (program + ".json")).write_text(json.dumps(settings, ensure_ascii=False),
                                                     encoding="utf-8")

    def calls(self):
        path = self.bin / "calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]

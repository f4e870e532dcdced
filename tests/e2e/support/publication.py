"""Stand-ins for the programs that the publication command runs, and a small
web server whose answers the detection has to tell apart.

Each stand-in is a Python script written under the name the program has on
Windows, into a folder of the test's choosing. It appends its arguments (a
JSON list) to calls.jsonl beside it, checks them as the real program would,
and fails on demand when a file "fail" lies beside it:

- webinst: the 1C publication tool. "-publish" or "-delete", a server switch
  it knows (-apache2, -apache22, -apache24, -iis), then "-wsdir NAME",
  "-dir FOLDER", for a publication "-connstr" with a Srvr/Ref connection
  string, optionally "-descriptor FILE" (the file must exist), and
  "-confpath FILE", which Apache needs (an existing httpd.conf) and IIS does
  not. A publication creates the folder and writes default.vrd into it and,
  on Apache, adds an Alias line to httpd.conf; a removal takes both away.
- httpd: Apache's server program; accepts exactly "-k restart".
- iisreset: accepts exactly "/restart".
"""
import http.server
import json
import pathlib
import socket
import stat
import threading

_COMMON = r'''#!/usr/bin/python3
import json, os, sys

here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
with open(os.path.join(here, "calls.jsonl"), "a", encoding="utf-8") as f:
    f.write(json.dumps(args, ensure_ascii=False) + "\n")
def refuse(text, status=1):
    sys.stdout.write(text + "\n")
    sys.exit(status)
if os.path.exists(os.path.join(here, "fail")):
    refuse(open(os.path.join(here, "fail"), encoding="utf-8").read() or "failure on demand", 5)
'''

_WEBINST = _COMMON + r'''
import re
if len(args) < 2 or args[0] not in ("-publish", "-delete"):
    refuse("Не указана операция: -publish или -delete")
publish = args[0] == "-publish"
kind = args[1]
if kind not in ("-apache2", "-apache22", "-apache24", "-iis"):
    refuse("Неизвестный веб-сервер " + kind)
opts, rest = {}, args[2:]
order = []
while rest:
    if len(rest) < 2 or not rest[0].startswith("-"):
        refuse("Неверные параметры: " + " ".join(rest))
    opts[rest[0]] = rest[1]
    order.append(rest[0])
    rest = rest[2:]
allowed = ["-wsdir", "-dir"] + (["-connstr", "-descriptor"] if publish else []) + ["-confpath"]
if any(o not in allowed for o in order) or order != [o for o in allowed if o in order]:
    refuse("Неверные параметры: " + " ".join(order))
for need in ["-wsdir", "-dir"] + (["-connstr"] if publish else []):
    if not opts.get(need):
        refuse("Не указан параметр " + need)
if publish and not re.fullmatch(r'Srvr="[^"]+:[0-9]+";Ref="[^"]+";', opts["-connstr"]):
    refuse("Неверная строка соединения " + opts["-connstr"])
if "-descriptor" in opts and not os.path.isfile(opts["-descriptor"]):
    refuse("Файл " + opts["-descriptor"] + " не найден")
apache = kind != "-iis"
conf = opts.get("-confpath", "")
if apache and not os.path.isfile(conf):
    refuse("Не найден файл конфигурации " + conf)
folder = opts["-dir"]
alias = 'Alias "/%s" "%s/"\n' % (opts["-wsdir"], folder)
if publish:
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "default.vrd"), "w", encoding="utf-8") as f:
        f.write('<point base="/%s" ib="%s"/>\n' % (opts["-wsdir"], opts["-connstr"]))
    if apache:
        with open(conf, "a", encoding="utf-8") as f:
            f.write(alias)
    print("Публикация выполнена")
else:
    vrd = os.path.join(folder, "default.vrd")
    if os.path.exists(vrd):
        os.remove(vrd)
    if apache:
        text = open(conf, encoding="utf-8").read()
        with open(conf, "w", encoding="utf-8") as f:
            f.write(text.replace(alias, ""))
    print("Публикация удалена")
'''

_HTTPD = _COMMON + r'''
if args != ["-k", "restart"]:
    refuse("Usage: httpd [-D name] [-d directory] [-f file] [-k start|restart|graceful|stop]")
'''

_IISRESET = _COMMON + r'''
if args != ["/restart"]:
    refuse("The parameter is incorrect.")
print("Attempting stop...\nInternet services successfully stopped\n"
      "Attempting start...\nInternet services successfully restarted")
'''


def _install(path, script):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(script, encoding="utf-8")
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def install_webinst(path):
    return _install(path, _WEBINST)


def install_httpd(path):
    return _install(path, _HTTPD)


def install_iisreset(path):
    return _install(path, _IISRESET)


def calls(program):
    """The argument lists that the stand-in at program got, in order."""
    log = pathlib.Path(program).parent / "calls.jsonl"
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text("utf-8").splitlines()]


def fail(program, text="failure on demand"):
    """Makes the stand-in fail from now on, printing text."""
    (pathlib.Path(program).parent / "fail").write_text(text, encoding="utf-8")


# An Apache 2.4 configuration as Apache Lounge ships it for Windows.
APACHE_CONF = '''# Apache 2.4 for Windows
Define SRVROOT "c:/Apache24"
ServerRoot "${SRVROOT}"
Listen 80
# DocumentRoot "c:/old/htdocs"
   DocumentRoot "${SRVROOT}/htdocs"
<Directory "${SRVROOT}/htdocs">
    Require all granted
</Directory>
'''

# IIS's applicationHost.config with the default web site.
IIS_CONF = '''<?xml version="1.0" encoding="UTF-8"?>
<configuration>
    <system.applicationHost>
        <sites>
            <site name="Default Web Site" id="1">
                <application path="/">
                    <virtualDirectory path="/" physicalPath="%SystemDrive%\\inetpub\\wwwroot" />
                </application>
            </site>
        </sites>
    </system.applicationHost>
</configuration>
'''


class HeaderServer:
    """HTTP on 127.0.0.1 that answers any request, HEAD included, as its path
    says: /server/<status>/<Server header> ("-" for none), or
    /redirect/<port>/<path> (302 to that port on 127.0.0.1). Nothing else is
    sent but Date and Content-Length."""

    def __init__(self):
        self.requests = []

        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def answer(self):
                outer.requests.append((self.command, self.path))
                parts = self.path.split("/", 3)
                if len(parts) == 4 and parts[1] == "server":
                    status, server = int(parts[2]), parts[3]
                    self.send_response_only(status)
                    if server != "-":
                        self.send_header("Server", server.replace("%20", " "))
                elif len(parts) == 4 and parts[1] == "redirect":
                    self.send_response_only(302)
                    self.send_header("Location", f"http://127.0.0.1:{parts[2]}/{parts[3]}")
                else:
                    self.send_response_only(404)
                self.send_header("Date", self.date_time_string())
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_HEAD = do_GET = answer

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def refused_port():
    """A loopback port on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

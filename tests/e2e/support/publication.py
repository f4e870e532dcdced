"""What the publication suites share: the web servers' configuration files
as Windows servers hold them, and a small web server whose answers the
detection has to tell apart. The stand-ins of webinst.exe, httpd.exe and
iisreset are programs of tests/tools (support/standins.py)."""
import http.server
import threading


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


"""A small HTTP server for the transfer cases that a well-behaved server does
not produce: a GET that fails after a good HEAD, a body cut off mid-way, an
answer without any length, a refused upload. It records every request with
its Authorization header. The first segment of the path picks the behaviour:

  /gone/NAME      HEAD 200 with a length, GET 404 with an error page
  /drop/NAME      GET announces SIZE bytes, sends half and closes the connection
  /nolength/NAME  no Content-Length on HEAD or GET; the GET body ends at close
  /unsized/NAME   as /nolength, with a strong ETag on HEAD and GET (a version
                  that a later run can tell again)
  /login/NAME     HEAD and GET answer 200 with a login page (text/html), as a
                  login front does once a login has expired
  /cut/NAME       HEAD announces SIZE bytes, GET sends half without a length
  /refuse/NAME    PUT is read whole and answered 507 with a text body
  /flood/NAME     PUT is read whole and answered 507 with a HUGE-byte body
  /stall/NAME     GET announces SIZE bytes, sends 64 KiB and then nothing more
                  until the server stops
  /short/NAME     PUT is read whole and answered 201, but HEAD and PROPFIND
                  report half the bytes as stored (a server that lost part of a body)
  /propfind/NAME  PUT answered 201; HEAD gives no length, PROPFIND (Depth 0)
                  tells the stored size as getcontentlength
  /slow/NAME      PUT read at about 6 MB/s, then as /propfind
  /late/NAME      PUT read whole, then on_put_read() is called (a test's hook)
                  before the 201 answer, then as /propfind
  /shrunk/NAME    HEAD announces SIZE bytes, GET announces and sends half of
                  them (a file that changed between the two)
  /flaky/NAME     the first GET and the first PUT of each path are answered 503
                  (the PUT's body read whole), the next ones as /propfind (the
                  bytes kept in bodies) and with BODY
  /noroom/NAME    HEAD 200 with a length, GET 507 with a text body
  /norange/NAME   HEAD and GET give SIZE bytes of RANGED with a strong ETag; GET
                  ignores Range (always 200, the whole file), and the first GET
                  of each path sends half of it and closes the connection
  anything else   HEAD and GET answer with BODY
MKCOL answers 201 on every path. Stored sizes are kept per path.
"""
import http.server
import threading
import time

BODY = b"0123456789abcdef" * 64  # 1 KiB
LOGIN_PAGE = b"<!DOCTYPE html><html><body><form>Login</form></body></html>"
SIZE = 256 * 1024
HUGE = 50 * 1024 * 1024
RANGED = bytes(i * 7 % 251 for i in range(SIZE))


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self):
        self.server.seen.append((self.command, self.path, self.headers.get("Authorization")))

    def _fail_once(self):
        """Whether this request is the first of its method on a /flaky path:
        answered 503 then."""
        key = (self.command, self.path)
        if self._kind() != "flaky" or key in self.server.failed:
            return False
        self.server.failed.add(key)
        return True

    def _kind(self):
        parts = self.path.split("/")
        return parts[1] if len(parts) > 2 else ""

    def _head(self, status, length=None, close=False):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def _unsized_head(self):
        self.send_response(200)
        self.send_header("ETag", '"unsized-1"')
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()

    def _login_head(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=UTF-8")
        self.send_header("Content-Length", str(len(LOGIN_PAGE)))
        self.end_headers()

    def do_MKCOL(self):
        self._record()
        self._head(201, 0)

    def do_PROPFIND(self):
        self._record()
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        size = self.server.stored.get(self.path)
        if size is not None and self._kind() == "short":
            size //= 2
        if size is None:
            self._head(404, 0)
            return
        body = ('<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:">'
                f'<d:response><d:href>{self.path}</d:href><d:propstat><d:prop>'
                f'<d:getcontentlength>{size}</d:getcontentlength></d:prop>'
                '<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>'
                '</d:multistatus>').encode()
        self._head(207, len(body))
        self.wfile.write(body)

    def do_HEAD(self):
        self._record()
        kind = self._kind()
        if kind == "short":
            self._head(200, self.server.stored.get(self.path, 0) // 2)
        elif kind in ("propfind", "late"):
            self._head(200, close=True)
        elif kind == "stall":
            self._head(200, SIZE)
        elif kind == "nolength":
            self._head(200, close=True)
        elif kind == "unsized":
            self._unsized_head()
        elif kind == "login":
            self._login_head()
        elif kind in ("drop", "cut", "shrunk"):
            self._head(200, SIZE)
        elif kind == "norange":
            self.send_response(200)
            self.send_header("Content-Length", str(SIZE))
            self.send_header("ETag", '"norange-1"')
            self.end_headers()
        else:
            self._head(200, len(BODY))

    def do_GET(self):
        self._record()
        kind = self._kind()
        if self._fail_once():
            page = b"Service Unavailable"
            self._head(503, len(page))
            self.wfile.write(page)
        elif kind == "noroom":
            page = "Недостаточно места на сервере\n".encode()
            self._head(507, len(page))
            self.wfile.write(page)
        elif kind == "norange":
            first = ("GET", self.path) not in self.server.failed
            self.server.failed.add(("GET", self.path))
            self.server.ranges.append(self.headers.get("Range"))
            self.send_response(200)
            self.send_header("Content-Length", str(SIZE))
            self.send_header("ETag", '"norange-1"')
            if first:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(RANGED[:SIZE // 2] if first else RANGED)
            self.wfile.flush()
        elif kind == "gone":
            page = b"<html><body>404 Not Found</body></html>"
            self._head(404, len(page))
            self.wfile.write(page)
        elif kind == "drop":
            self._head(200, SIZE, close=True)
            self.wfile.write(b"x" * (SIZE // 2))
            self.wfile.flush()
        elif kind == "stall":
            self._head(200, SIZE)
            self.wfile.write(b"s" * 65536)
            self.wfile.flush()
            self.server.stopping.wait()
            self.close_connection = True
        elif kind == "nolength":
            self._head(200, close=True)
            self.wfile.write(BODY)
        elif kind == "unsized":
            self._unsized_head()
            self.wfile.write(BODY)
        elif kind == "login":
            self._login_head()
            self.wfile.write(LOGIN_PAGE)
        elif kind == "cut":
            self._head(200, close=True)
            self.wfile.write(b"x" * (SIZE // 2))
        elif kind == "shrunk":
            self._head(200, SIZE // 2)
            self.wfile.write(b"x" * (SIZE // 2))
        else:
            self._head(200, len(BODY))
            self.wfile.write(BODY)

    def do_PUT(self):
        self._record()
        length = int(self.headers.get("Content-Length") or 0)
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        left = length
        body = bytearray()
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 16))
            if not chunk:
                break
            left -= len(chunk)
            if self._kind() == "flaky":
                body += chunk
            if self._kind() == "slow":
                time.sleep(0.01)
        if self._kind() == "flood":
            self._head(507, HUGE)
            line = "Недостаточно места на сервере, подробности ниже.\n".encode()
            chunk = (line * (65536 // len(line) + 1))[:65536]
            for _ in range(HUGE // len(chunk)):
                self.wfile.write(chunk)
            return
        if self._fail_once():
            self._head(503, 0)
            return
        self.server.stored[self.path] = length - left
        if self._kind() == "flaky":
            self.server.bodies[self.path] = bytes(body)
        if self._kind() == "late" and self.server.on_put_read:
            self.server.on_put_read()
        if self._kind() in ("short", "propfind", "slow", "late", "flaky"):
            self._head(201, 0)
            return
        msg = "Недостаточно места на сервере\n".encode()
        self._head(507, len(msg))
        self.wfile.write(msg)


class TransferServer:
    def __init__(self):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.seen = []
        self.httpd.stored = {}
        self.httpd.failed = set()
        self.httpd.bodies = {}  # the bytes stored by PUT on /flaky paths
        self.httpd.ranges = []  # the Range header of each GET on /norange paths
        self.httpd.on_put_read = None
        self.httpd.stopping = threading.Event()
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)

    @property
    def seen(self):
        return self.httpd.seen

    @property
    def ranges(self):
        return self.httpd.ranges

    @property
    def bodies(self):
        return self.httpd.bodies

    @property
    def on_put_read(self):
        return self.httpd.on_put_read

    @on_put_read.setter
    def on_put_read(self, hook):
        self.httpd.on_put_read = hook

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()

"""A fault-injecting HTTP proxy between velmor and one real server.

velmor talks TLS to the proxy (a certificate of the test CA, or on purpose an
expired one or one for another host name); the proxy reads each request,
names it (a part, a completion, a HEAD, a Vault login...) and passes it on to
the server, over TLS or plain HTTP, then passes the answer back. One rule
picked by the campaign's plan tells it what to break: which request (its
name and the how-manieth of that name), and how:

  connection   cut-up, reset-up, stall-up, drip-up   inside the request body
               cut-down, reset-down, stall-down,
               drip-down, half-headers               inside the answer
               refuse                                the connection is closed
                                                     before the first byte
  answer       status (500/502/503/429, Retry-After or not, a burst of n),
               slowdown (503 SlowDown), error-200 (a completion answered 200
               with an <Error>), wrong-etag (the completion's ETag replaced
               by a well-formed MD5-of-parts of other data), truncate,
               overlong, wrong-length, redirect-loop,
               endless-listing (every list of open uploads or of objects
               truncated, with new markers and no entry), cycling-markers
               (every list truncated, one entry a page, markers A, B, A)
  outside      hook: the campaign's callback (a signal to velmor, a change
               of the source file) at that point of the request body

Every request and answer head, and the small bodies, are written to a
capture file in plain text, so that the campaign can tell where each secret
went. Nothing in here is velmor's: it is a stand-in for a bad network and a
misbehaving server, nothing more."""
import errno
import hashlib
import re
import select
import socket
import ssl
import threading
import time
from urllib.parse import parse_qsl, urlsplit
from xml.sax.saxutils import escape

CAPTURE_BODY = 64 << 10   # bodies up to this size go into the capture whole
PIECE = 64 << 10


LISTING_LIES = ("endless-listing", "cycling-markers")


class Rule:
    """What to break: the occurrence-th request of that kind (1-based; for a
    status burst the following times-1 ones too) and how."""

    def __init__(self, kind, occurrence, action, frac=0.5, **params):
        self.kind, self.occurrence, self.action, self.frac = kind, occurrence, action, frac
        self.params = params
        # a listing that lies lies on every page
        self.times = params.get("times", 10 ** 6 if action in LISTING_LIES else 1)

    def hits(self, kind, n):
        return kind == self.kind and self.occurrence <= n < self.occurrence + self.times

    def __repr__(self):
        extra = "".join(f" {k}={v}" for k, v in sorted(self.params.items()))
        return f"{self.action}@{self.kind}#{self.occurrence} frac={self.frac:.2f}{extra}"


def request_kind(method, target):
    """The name of a request: what it does in velmor's transfers."""
    split = urlsplit(target)
    q = dict(parse_qsl(split.query, keep_blank_values=True))
    m = method.upper()
    if split.path.startswith("/v1/"):
        return "login" if "auth/approle/login" in split.path else "read"
    if m == "PUT" and "partNumber" in q:
        return "part"
    if m == "POST" and "uploads" in q:
        return "initiate"
    if m == "POST" and "uploadId" in q:
        return "complete"
    if m == "DELETE" and "uploadId" in q:
        return "abort"
    if m == "GET" and "location" in q:
        return "location"
    if m == "GET" and "uploads" in q:
        return "list-uploads"
    if m == "GET" and "uploadId" in q:
        return "list-parts"
    if m == "GET" and "list-type" in q:
        return "list-objects"
    return m.lower()


class _Closed(Exception):
    """The proxy ended the connection on purpose (or a side went away)."""


class FaultProxy:
    """start() listens on 127.0.0.1:port. upstream: (host, port); upstream_ctx
    an SSL context for a TLS server, None for plain HTTP. cert/key: what the
    proxy shows velmor. rule: a Rule or None. hook(name) is called for
    "hook" rules and for signals."""

    def __init__(self, upstream, upstream_ctx, cert, key, capture_path, rule=None, hook=None,
                 upstream_host=None):
        self.upstream = upstream
        self.upstream_ctx = upstream_ctx
        self.upstream_host = upstream_host or upstream[0]
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(str(cert), str(key))
        self.rule = rule
        self.hook = hook
        self.capture_path = capture_path
        self.capture = open(capture_path, "ab")
        self.lock = threading.Lock()
        self.counts = {}           # request kind -> how many so far
        self.seen = []             # (kind, method, target) of every request
        self.fired = []            # descriptions of what the rule did
        self.handshake_failures = []
        self.connections = 0
        self.upstream_bytes = 0    # bytes that reached the real server
        self.answer_bytes = 0      # bytes of answer bodies relayed to the client
        self._listener = None
        self._threads = []
        self._stopping = threading.Event()

    # --- life -------------------------------------------------------------------

    def start(self, port=0):
        """Listens on port (0: any free one)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(64)
        self._listener = s
        self.port = s.getsockname()[1]
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._listener:
            # shutdown wakes the accept() under way, which close() alone does
            # not: the port is free again once stop() returns.
            for end in (lambda: self._listener.shutdown(socket.SHUT_RDWR), self._listener.close):
                try:
                    end()
                except OSError:
                    pass
        for t in list(self._threads):
            t.join(timeout=5)
        self.capture.close()

    def _accept(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    # --- bookkeeping ---------------------------------------------------------------

    def _note(self, text):
        with self.lock:
            self.fired.append(text)

    def _capture(self, tag, data):
        with self.lock:
            self.capture.write(f"\n=== {tag}\n".encode() + data)
            self.capture.flush()

    def _count(self, kind):
        with self.lock:
            n = self.counts.get(kind, 0) + 1
            self.counts[kind] = n
            return n

    # --- one connection --------------------------------------------------------------

    def _serve(self, raw):
        with self.lock:
            self.connections += 1
        rule = self.rule
        if rule and rule.action == "refuse" and rule.hits("connect", self._count("connect")):
            self._note("refuse: connection closed before the first byte")
            raw.close()
            return
        raw.settimeout(900)
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            with self.lock:
                self.handshake_failures.append(str(e))
            raw.close()
            return
        up = None
        reader = conn.makefile("rb", buffering=PIECE)
        try:
            while True:
                head = _read_head(reader)
                if head is None:
                    return
                up = self._one_request(conn, reader, head, up)
        except (_Closed, OSError, ssl.SSLError, ValueError):
            return
        finally:
            for s in (conn, up):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass

    def _connect_upstream(self):
        s = socket.create_connection(self.upstream, timeout=900)
        if self.upstream_ctx is not None:
            s = self.upstream_ctx.wrap_socket(s, server_hostname=self.upstream_host)
        return s

    def _one_request(self, conn, reader, head, up):
        line, headers = _parse_head(head)
        method, target, _ = line.split(" ", 2)
        kind = request_kind(method, target)
        n = self._count(kind)
        with self.lock:
            self.seen.append((kind, method, target))
        rule = self.rule if self.rule and self.rule.hits(kind, n) else None
        length = int(_header(headers, "content-length") or 0)
        if _header(headers, "transfer-encoding"):
            raise ValueError("chunked request bodies are not expected from velmor")
        self._capture(f"request {kind} #{n}", head)
        act = rule.action if rule else None

        # Answered here, the server never hears of the request.
        if act in ("status", "slowdown", "error-200", "redirect-loop") + LISTING_LIES:
            self._answer_here(conn, rule, method, target, kind, n, length)
            if length:
                raise _Closed()  # the body was not read: the connection goes
            return up

        if up is not None and _gone(up):
            # the server closed the idle connection (keep-alive timeout)
            up.close()
            up = None
        if up is None:
            up = self._connect_upstream()
        up.sendall(head)
        with self.lock:
            self.upstream_bytes += len(head)
        up_reader = up.makefile("rb", buffering=PIECE)

        expect = (_header(headers, "expect") or "").lower() == "100-continue"
        if expect and length and _answers_within(up, 1.0):
            # The server says whether the body may come; a final answer now
            # (a refusal) ends the exchange without it. A server that does
            # not answer "100 Continue" (php -S) just gets the body, as curl
            # sends it after a second of waiting.
            rhead = _read_head(up_reader)
            if rhead is None:
                raise _Closed()
            status = int(rhead.split(b" ", 2)[1])
            if status != 100:
                self._relay_answer(conn, up_reader, rhead, method, kind, n, None)
                raise _Closed()
            conn.sendall(rhead)
        self._relay_body(conn, reader, up, length, rule, kind, n)

        while True:
            rhead = _read_head(up_reader)
            if rhead is None:
                raise _Closed()
            status = int(rhead.split(b" ", 2)[1])
            if 100 <= status < 200:
                conn.sendall(rhead)
                continue
            keep = self._relay_answer(conn, up_reader, rhead, method, kind, n, rule)
            if not keep:
                raise _Closed()
            return up

    def _answer_here(self, conn, rule, method, target, kind, n, length):
        p = rule.params
        if rule.action == "status":
            code = p["code"]
            reason = {500: "Internal Server Error", 502: "Bad Gateway",
                      503: "Service Unavailable", 429: "Too Many Requests"}[code]
            extra = [("Retry-After", str(p["retry_after"]))] if p.get("retry_after") else []
            body = _s3_error({500: "InternalError", 502: "BadGateway", 503: "ServiceUnavailable",
                              429: "TooManyRequests"}[code], reason)
            if kind in ("login", "read"):
                body = b'{"errors":["' + reason.encode() + b'"]}'
                extra.append(("Content-Type", "application/json"))
            else:
                extra.append(("Content-Type", "application/xml"))
            self._note(f"{code}{' Retry-After' if p.get('retry_after') else ''} to {kind} #{n}")
            _send_answer(conn, code, reason, extra, body, method, close=bool(length))
        elif rule.action == "slowdown":
            self._note(f"503 SlowDown to {kind} #{n}")
            _send_answer(conn, 503, "Slow Down", [("Content-Type", "application/xml")],
                         _s3_error("SlowDown", "Please reduce your request rate."), method,
                         close=bool(length))
        elif rule.action == "error-200":
            self._note(f"200 with <Error> to {kind} #{n}")
            _send_answer(conn, 200, "OK", [("Content-Type", "application/xml")],
                         _s3_error("InternalError", "We encountered an internal error. Please "
                                   "try again."), method, close=bool(length))
        elif rule.action in LISTING_LIES and kind == "list-objects":
            q = dict(parse_qsl(urlsplit(target).query, keep_blank_values=True))
            at = q.get("continuation-token", "")
            if rule.action == "endless-listing":
                objects, token = "", f"endless-{n}"
            else:
                objects = (f"<Contents><Key>{escape(q.get('prefix', ''))}cycling</Key>"
                           "<LastModified>2024-05-01T03:00:00.000Z</LastModified>"
                           "<Size>1</Size></Contents>")
                token = "B" if at == "A" else "A"
            self._note(f"{rule.action}: list of objects #{n} truncated, next token {token}")
            body = ('<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult '
                    'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                    f"<IsTruncated>true</IsTruncated>{objects}"
                    f"<NextContinuationToken>{token}</NextContinuationToken>"
                    "</ListBucketResult>").encode()
            _send_answer(conn, 200, "OK", [("Content-Type", "application/xml")], body, method,
                         close=bool(length))
        elif rule.action in LISTING_LIES:
            q = dict(parse_qsl(urlsplit(target).query, keep_blank_values=True))
            key = escape(q.get("prefix", ""))
            at = q.get("upload-id-marker", "")
            if rule.action == "endless-listing":
                uploads, marker = "", f"endless-{n}"
            else:
                uploads = (f"<Upload><Key>{key}</Key><UploadId>cycling-{n}</UploadId>"
                           "<Initiated>2024-05-01T03:00:00.000Z</Initiated></Upload>")
                marker = "B" if at == "A" else "A"
            self._note(f"{rule.action}: list of open uploads #{n} truncated, next marker {marker}")
            body = ('<?xml version="1.0" encoding="UTF-8"?>\n<ListMultipartUploadsResult '
                    'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                    f"<IsTruncated>true</IsTruncated><NextKeyMarker>{key}</NextKeyMarker>"
                    f"<NextUploadIdMarker>{marker}</NextUploadIdMarker>{uploads}"
                    "</ListMultipartUploadsResult>").encode()
            _send_answer(conn, 200, "OK", [("Content-Type", "application/xml")], body, method,
                         close=bool(length))
        elif rule.action == "redirect-loop":
            self._note(f"307 to itself for {kind} #{n}")
            _send_answer(conn, 307, "Temporary Redirect",
                         [("Location", target), ("Content-Type", "text/plain")],
                         b"moved here", method, close=bool(length))

    def _relay_body(self, conn, reader, up, length, rule, kind, n):
        """Passes length bytes of request body from velmor to the server,
        breaking it where the rule says."""
        act = rule.action if rule else None
        at = int(length * rule.frac) if rule else -1
        sent = 0
        small = bytearray() if length <= CAPTURE_BODY else None
        # a hook on a request without a body goes off inside its answer
        in_body = act in ("cut-up", "reset-up", "stall-up") or (act == "hook" and length > 0)
        fired = False
        while sent < length or (in_body and not fired and at >= length):
            if in_body and not fired and sent >= at:
                fired = True
                if act == "hook":
                    self._note(f"{rule.params['name']} at byte {sent} of {kind} #{n} body")
                    self.hook(rule.params["name"])
                elif act == "stall-up":
                    self._note(f"request body of {kind} #{n} held at byte {sent} for "
                               f"{rule.params['seconds']} s")
                    _stall(conn, rule.params["seconds"], self._stopping)
                else:
                    self._note(f"{act} at byte {sent} of {kind} #{n} body")
                    _break(conn, up, reset=act == "reset-up")
                    raise _Closed()
                if sent >= length:
                    break
            want = min(PIECE, length - sent)
            if in_body and not fired and sent < at:
                # up to the byte where the fault goes off, which may lie
                # inside the first piece of a small body
                want = min(want, at - sent)
            if act == "drip-up":
                if not sent:
                    self._note(f"request body of {kind} #{n} dripped ({length} bytes)")
                want = min(want, max(1, length // 40))
                time.sleep(0.05)
            data = reader.read(want) if want == PIECE else reader.read1(want)
            if not data:
                raise _Closed()
            up.sendall(data)
            sent += len(data)
            with self.lock:
                self.upstream_bytes += len(data)
            if small is not None:
                small += data
        if small:
            self._capture(f"request body {kind} #{n}", bytes(small))

    def _relay_answer(self, conn, up_reader, rhead, method, kind, n, rule):
        """Passes the server's final answer back, breaking it where the rule
        says; whether the connection may carry another request."""
        act = rule.action if rule else None
        line, headers = _parse_head(rhead)
        status = int(line.split(" ", 2)[1])
        no_body = method == "HEAD" or status in (204, 304)
        chunked = "chunked" in (_header(headers, "transfer-encoding") or "").lower()
        length = _header(headers, "content-length")
        length = int(length) if length is not None else None
        close = (_header(headers, "connection") or "").lower() == "close"
        self._capture(f"answer {kind} #{n}", rhead)

        if act in ("wrong-etag", "wrong-length", "overlong", "truncate", "flip-byte") or (
                not no_body and (chunked or length is None) and act is not None):
            # Taken whole (answers that are rewritten are small), sent again
            # with its own length.
            body = b"" if no_body else _read_body(up_reader, chunked, length)
            headers = [(k, v) for k, v in headers if k.lower() not in
                       ("transfer-encoding", "content-length")]
            shown_length = len(body) if not no_body else (length or 0)
            if act == "wrong-etag":
                etag = hashlib.md5(b"other data").hexdigest() + "-" + str(
                    max(1, len(re.findall(rb"<PartNumber>", body)) or 2))
                new = re.sub(rb"<ETag>[^<]*</ETag>", f"<ETag>&quot;{etag}&quot;</ETag>".encode(),
                             body)
                if new == body:
                    new = body.replace(b"</CompleteMultipartUploadResult>",
                                       f"<ETag>&quot;{etag}&quot;</ETag>"
                                       "</CompleteMultipartUploadResult>".encode())
                body, shown_length = new, len(new)
                self._note(f"completion ETag replaced by {etag}")
            if act == "wrong-length":
                delta = rule.params.get("delta", -1)
                shown_length = max(0, shown_length + delta)
                if not no_body:
                    body = body[:shown_length] if delta < 0 else body
                self._note(f"Content-Length {shown_length} (delta {delta}) on {kind} #{n}")
            if act == "flip-byte" and body:
                at = min(len(body) - 1, int(len(body) * rule.frac))
                body = body[:at] + bytes([body[at] ^ 0x01]) + body[at + 1:]
                self._note(f"byte {at} of the answer body of {kind} #{n} flipped")
            headers.append(("Content-Length", str(shown_length)))
            if act in ("wrong-length", "truncate", "overlong"):
                headers.append(("Connection", "close"))
            out_head = _build_head(line, headers)
            out_body = body
            if act == "truncate" and not no_body:
                out_body = body[:max(0, int(len(body) * rule.frac))]
                self._note(f"answer body of {kind} #{n} cut at {len(out_body)} of {len(body)}")
            elif act == "overlong" and not no_body:
                out_body = body + b"<extra>" * 64
                self._note(f"answer body of {kind} #{n} longer than its Content-Length")
            elif act == "wrong-length" and 0 < rule.params.get("delta", -1) and not no_body:
                pass  # fewer bytes than announced: velmor must notice
            self._send_answer_bytes(conn, out_head, out_body, rule, kind, n)
            if act in ("wrong-length", "truncate", "overlong"):
                raise _Closed()
            return not close

        self._send_head(conn, rhead, rule, kind, n, no_body or length == 0)
        if no_body:
            return not close
        if chunked:
            # Passed on as it comes, piece by piece.
            self._relay_chunked(conn, up_reader, rule, kind, n)
            return not close
        if length is None:
            self._relay_until_close(conn, up_reader, rule, kind, n)
            raise _Closed()
        self._relay_counted(conn, up_reader, length, rule, kind, n)
        return not close

    def _send_head(self, conn, rhead, rule, kind, n, bodyless=False):
        act = rule.action if rule else None
        if act == "hook" and bodyless and not getattr(rule, "_fired", False):
            rule._fired = True
            self._note(f"{rule.params['name']} as the answer to {kind} #{n} comes")
            self.hook(rule.params["name"])
        if bodyless and act in ("cut-down", "reset-down", "stall-down"):
            # no body to break: the head is where it happens
            cut = int(len(rhead) * rule.frac)
            conn.sendall(rhead[:cut])
            rule._fired = True
            if act == "stall-down":
                self._note(f"answer to {kind} #{n} held at header byte {cut} for "
                           f"{rule.params['seconds']} s")
                _stall(conn, rule.params["seconds"], self._stopping)
                conn.sendall(rhead[cut:])
                return
            self._note(f"{act} at header byte {cut} of {len(rhead)} of the answer to {kind} #{n}")
            _break(conn, None, reset=act == "reset-down")
            raise _Closed()
        if act == "half-headers":
            cut = max(1, len(rhead) // 2)
            conn.sendall(rhead[:cut])
            self._note(f"answer to {kind} #{n} cut after {cut} of {len(rhead)} header bytes")
            _break(conn, None, reset=False)
            raise _Closed()
        if act == "drip-down":
            for i in range(0, len(rhead), 16):
                conn.sendall(rhead[i:i + 16])
                time.sleep(0.01)
            return
        conn.sendall(rhead)

    def _send_answer_bytes(self, conn, head, body, rule, kind, n):
        self._send_head(conn, head, rule, kind, n, not body)
        if body:
            self._push(conn, body, 0, len(body), rule, kind, n)

    def _push(self, conn, data, done, total, rule, kind, n):
        """Sends one piece of an answer body of total bytes, done sent before,
        breaking it where the rule says."""
        act = rule.action if rule else None
        if act in ("cut-down", "reset-down", "stall-down", "hook") \
                and not getattr(rule, "_fired", False):
            at = int(total * rule.frac)
            if done <= at < done + len(data) or (at >= total and done + len(data) >= total):
                k = min(len(data), at - done)
                conn.sendall(data[:k])
                rule._fired = True
                if act == "hook":
                    self._note(f"{rule.params['name']} at byte {at} of the answer to {kind} #{n}")
                    self.hook(rule.params["name"])
                    conn.sendall(data[k:])
                    return
                if act == "stall-down":
                    self._note(f"answer to {kind} #{n} held at byte {at} for "
                               f"{rule.params['seconds']} s")
                    _stall(conn, rule.params["seconds"], self._stopping)
                    conn.sendall(data[k:])
                    return
                self._note(f"{act} at byte {at} of the answer to {kind} #{n}")
                _break(conn, None, reset=act == "reset-down")
                raise _Closed()
        if act == "drip-down":
            if not done:
                self._note(f"answer body of {kind} #{n} dripped ({total} bytes)")
            step = max(1, total // 40)
            for i in range(0, len(data), step):
                conn.sendall(data[i:i + step])
                time.sleep(0.05)
            return
        conn.sendall(data)

    def _relay_counted(self, conn, up_reader, length, rule, kind, n):
        done = 0
        small = bytearray() if length <= CAPTURE_BODY else None
        while done < length:
            data = up_reader.read1(min(PIECE, length - done))
            if not data:
                raise _Closed()
            if small is not None:
                small += data
            self._push(conn, data, done, length, rule, kind, n)
            done += len(data)
            self.answer_bytes += len(data)
        if small and rule is not None and rule.action in ("cut-down", "reset-down"):
            # the answer was broken already; nothing more to capture
            pass
        if small:
            self._capture(f"answer body {kind} #{n}", bytes(small))

    def _relay_chunked(self, conn, up_reader, rule, kind, n):
        while True:
            size_line = up_reader.readline()
            if not size_line:
                raise _Closed()
            conn.sendall(size_line)
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while True:
                    trailer = up_reader.readline()
                    conn.sendall(trailer)
                    if trailer in (b"\r\n", b"\n", b""):
                        return
            data = up_reader.read(size + 2)
            conn.sendall(data)

    def _relay_until_close(self, conn, up_reader, rule, kind, n):
        while True:
            data = up_reader.read1(PIECE)
            if not data:
                return
            conn.sendall(data)


# --- helpers -----------------------------------------------------------------------


def _read_head(reader):
    """The bytes of one message head, up to and with the blank line; None at
    a clean end of the connection."""
    lines = []
    total = 0
    while True:
        line = reader.readline(65537)
        if not line:
            if lines:
                raise _Closed()
            return None
        if not lines and line in (b"\r\n", b"\n"):
            continue
        lines.append(line)
        total += len(line)
        if total > 1 << 20:
            raise ValueError("head too long")
        if line in (b"\r\n", b"\n"):
            return b"".join(lines)


def _parse_head(head):
    text = head.decode("latin-1")
    rows = text.split("\r\n")
    headers = []
    for row in rows[1:]:
        if not row:
            continue
        k, _, v = row.partition(":")
        headers.append((k.strip(), v.strip()))
    return rows[0], headers


def _header(headers, name):
    for k, v in headers:
        if k.lower() == name:
            return v
    return None


def _build_head(line, headers):
    return (line + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n").encode(
        "latin-1")


def _read_body(reader, chunked, length):
    if chunked:
        out = bytearray()
        while True:
            size = int(reader.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while reader.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(out)
            out += reader.read(size)
            reader.read(2)
    if length is None:
        return reader.read()
    return reader.read(length)


def _s3_error(code, message):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{message}</Message><RequestId>fault-proxy</RequestId></Error>").encode()


def _send_answer(conn, code, reason, headers, body, method, close):
    head = [f"HTTP/1.1 {code} {reason}"] + [f"{k}: {v}" for k, v in headers]
    head.append(f"Content-Length: {len(body)}")
    if close:
        head.append("Connection: close")
    conn.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
    if method != "HEAD":
        conn.sendall(body)


def _break(conn, up, reset):
    """Ends the connection to velmor (and the server's) at once: a plain
    close, or a reset (RST) that throws away what is still in flight."""
    for s in (conn, up):
        if s is None:
            continue
        try:
            if reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            else:
                s.shutdown(socket.SHUT_RDWR)
        except OSError as e:
            if e.errno not in (errno.ENOTCONN, errno.EBADF):
                pass
        try:
            s.close()
        except OSError:
            pass


def _stall(conn, seconds, stopping):
    """Sends nothing for seconds; ends early when velmor gives up (closes)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end and not stopping.is_set():
        try:
            r, _, _ = select.select([conn], [], [], min(1.0, max(0.0, end - time.monotonic())))
        except (OSError, ValueError):
            raise _Closed()
        if r:
            try:
                peek = conn.recv(1, socket.MSG_PEEK) if not isinstance(conn, ssl.SSLSocket) \
                    else conn.pending() or _peek_raw(conn)
            except (OSError, ssl.SSLError):
                raise _Closed()
            if not peek:
                raise _Closed()
            time.sleep(0.2)


def _peek_raw(conn):
    """Whether the TLS socket's peer has sent anything (or closed): a zero
    read of the raw socket means it closed."""
    try:
        data = socket.socket.recv(conn, 1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return 1
    return len(data)


def _gone(sock):
    """Whether an idle connection was closed by its server: it is readable
    (end of stream) although no request is in flight."""
    try:
        r, _, _ = select.select([sock], [], [], 0)
    except (OSError, ValueError):
        return True
    return bool(r)


def _answers_within(sock, seconds):
    if isinstance(sock, ssl.SSLSocket) and sock.pending():
        return True
    r, _, _ = select.select([sock], [], [], seconds)
    return bool(r)

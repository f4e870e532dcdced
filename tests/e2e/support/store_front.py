"""A thin HTTPS front before the real S3 store (Ceph radosgw,
support/radosgw.py): every request is passed on to radosgw's plain HTTP port
as it came, signature and Host header included, so radosgw itself checks
and answers it. On the way the front

- records the request lines (requests) and the part uploads that the store
  accepted (parts_stored), and can hold part uploads before their bodies are
  read (hold_parts_from), so that a test knows which parts are stored when
  it kills the client;
- asks radosgw for small pages: a ListParts or ListMultipartUploads request
  goes on with max-parts / max-uploads of page_size (a store may page at any
  size), signed again with the store's key once the client's own signature
  has been checked here, so a request with a wrong signature is still
  refused;
- can list one part with an ETag that is no MD5 (listed_etags), as a store
  with server-side encryption lists every part;
- for ranged GETs (a download): holds those that start at hold_ranges_from
  or later, flips one byte of the object's bytes on the way (flip_at), or
  cuts one answer short after its full Content-Length (cut_at), each of the
  last two once."""
import http.client
import re
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qsl, urlencode, urlsplit, quote

from support.ports import LoopbackHttps
from support.tls import serve_https
from support.s3_front import AUTH_RE, error_xml, sigv4_signature


class StoreFront(LoopbackHttps):
    def __init__(self, store, ca):
        self.store = store          # a started support.radosgw.Radosgw
        self.ca = ca
        self.lock = threading.Lock()
        self.page_size = None       # max-parts / max-uploads asked of the store
        self.listed_etags = {}      # part number -> the ETag ListParts shows for it
        self.requests = []          # (method, target) of every request received
        self.parts_stored = []      # numbers of the parts the store accepted, in order
        self.hold_parts_from = None  # parts with this number or above wait for release()
        self.held = 0               # part requests waiting now
        self.hold_ranges_from = None  # ranged GETs from this byte on wait for release()
        self.flip_at = None         # the object's byte flipped once in a ranged GET
        self.cut_at = None          # the ranged GET with this byte is cut short once
        self._release = threading.Event()
        self._server = None

    @property
    def access_key(self):
        return self.store.access_key

    @property
    def secret_key(self):
        return self.store.secret_key

    def start(self):
        front = self

        self._server, self.port = serve_https(_Handler, front, self.ca)
        return self

    def stop(self):
        self.release()
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def reset(self):
        with self.lock:
            self.page_size = None
            self.listed_etags = {}
            self.requests.clear()
            self.parts_stored.clear()
            self.hold_parts_from = None
            self.hold_ranges_from = None
            self.flip_at = self.cut_at = None
            self._release.clear()

    def release(self):
        """Lets held part requests go on (a client that is gone meanwhile
        leaves a broken body, which is not passed on)."""
        self._release.set()

    def part_puts(self):
        with self.lock:
            return [t for m, t in self.requests if m == "PUT" and "partNumber=" in t]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    front = None

    def log_message(self, *args):
        pass

    def _reply(self, status, body, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _resigned(self, target, query):
        """The request's headers for target with query, signed again with the
        store's key; None when the client's own signature is wrong."""
        f = self.front
        headers = {k.lower(): v.strip() for k, v in self.headers.items()}
        m = AUTH_RE.match(headers.get("authorization", ""))
        if not m:
            return None
        access_key, _, region, signed, signature = m.groups()
        names = signed.split(";")
        if access_key != f.access_key or any(n not in headers for n in names):
            return None
        amz_date = headers.get("x-amz-date", "")
        if sigv4_signature(self.command, target, headers, names, f.access_key, f.secret_key,
                           region, amz_date) != signature:
            return None
        path = urlsplit(target).path
        new_target = path + "?" + urlencode(sorted(query.items()), quote_via=quote, safe="~")
        new = sigv4_signature(self.command, new_target, headers, names, f.access_key,
                              f.secret_key, region, amz_date)
        out = dict(self.headers.items())
        for k in list(out):
            if k.lower() == "authorization":
                out[k] = out[k].replace(signature, new)
        return new_target, out

    def handle_one(self):
        f = self.front
        target = self.path
        split = urlsplit(target)
        query = dict(parse_qsl(split.query, keep_blank_values=True))
        bucket, _, key = split.path.lstrip("/").partition("/")
        part = int(query["partNumber"]) if self.command == "PUT" and "partNumber" in query else None
        ranged = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        start = int(ranged.group(1)) if ranged and self.command == "GET" else None
        with f.lock:
            f.requests.append((self.command, target))
            hold = part is not None and f.hold_parts_from is not None and part >= f.hold_parts_from
            hold = hold or (start is not None and f.hold_ranges_from is not None and
                            start >= f.hold_ranges_from)
            if hold:
                f.held += 1
        if hold:
            f._release.wait()
            with f.lock:
                f.held -= 1
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if len(body) < length:
            self.close_connection = True
            return
        headers = dict(self.headers.items())
        listing = self.command == "GET" and (("uploads" in query and not key) or
                                             (key and "uploadId" in query))
        if listing and f.page_size:
            query["max-uploads" if "uploads" in query else "max-parts"] = str(f.page_size)
            signed = self._resigned(target, query)
            if signed is None:
                return self._reply(403, error_xml("SignatureDoesNotMatch", "The request "
                                                  "signature we calculated does not match."),
                                   [("Content-Type", "application/xml")])
            target, headers = signed
        conn = http.client.HTTPConnection("127.0.0.1", self.front.store.http_port, timeout=600)
        try:
            conn.putrequest(self.command, target, skip_host=True, skip_accept_encoding=True)
            for k, v in headers.items():
                if k.lower() not in ("connection", "keep-alive"):
                    conn.putheader(k, v)
            conn.endheaders()
            if body:
                conn.send(body)
            r = conn.getresponse()
            data = r.read()
            out = [(k, v) for k, v in r.getheaders()
                   if k.lower() not in ("connection", "keep-alive", "transfer-encoding",
                                        "content-length")]
        except (OSError, http.client.HTTPException):
            self.close_connection = True
            return
        finally:
            conn.close()
        if part is not None and r.status == 200:
            with f.lock:
                f.parts_stored.append(part)
        if listing and key and r.status == 200 and f.listed_etags:
            data = self._rewrite_etags(data)
        if start is not None and r.status == 206:
            with f.lock:
                flip = f.flip_at is not None and start <= f.flip_at < start + len(data)
                cut = f.cut_at is not None and start <= f.cut_at < start + len(data)
                if flip:
                    at, f.flip_at = f.flip_at - start, None
                    data = data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]
                if cut:
                    f.cut_at = None
            if cut:
                self.send_response(r.status)
                for k, v in out:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
        if self.command == "HEAD":
            self.send_response(r.status)
            for k, v in out:
                self.send_header(k, v)
            self.send_header("Content-Length", r.getheader("Content-Length") or "0")
            self.end_headers()
            return
        self._reply(r.status, data, out)

    def _rewrite_etags(self, data):
        def one(m):
            n = int(re.search(rb"<PartNumber>(\d+)</PartNumber>", m.group(0)).group(1))
            etag = self.front.listed_etags.get(n)
            if etag is None:
                return m.group(0)
            return re.sub(rb"<ETag>[^<]*</ETag>", f"<ETag>&quot;{etag}&quot;</ETag>".encode(),
                          m.group(0))
        return re.sub(rb"<Part>.*?</Part>", one, data, flags=re.S)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_one

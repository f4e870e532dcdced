"""An S3-compatible store for the tests: s3rver (npm, pinned, installed by
scripts/install-s3rver.sh) on 127.0.0.1 over HTTPS, behind a strict front of
our own that does what s3rver leaves out and real stores (AWS, MinIO, Ceph)
do:

- every request's Signature Version 4 is verified with botocore's signer;
  a wrong access key is 403 InvalidAccessKeyId, a wrong signature 403
  SignatureDoesNotMatch, a date more than 15 minutes off 403
  RequestTimeTooSkewed; a body whose SHA-256 was signed must match it;
- the bucket lives in a region of its own (GET ?location= answers it, or
  refuses a key that may not ask: location_refused). A signature for another
  region is refused before anything else, as AWS refuses it (only the
  location question may be signed for us-east-1): wrong_region "malformed"
  is 400 AuthorizationHeaderMalformed naming the bucket's region in <Region>
  (a regional endpoint), "redirect" a 301 PermanentRedirect with the
  x-amz-bucket-region header (the global one). Like AWS, the front says
  "100 Continue" to a body only once the request's signature is taken;
- multipart uploads are tracked here: the list of open uploads and of an
  upload's parts (paged as the client asks), abort,
  completion that names a missing part or a wrong ETag (400 InvalidPart),
  parts below 5 MiB but the last (400 EntityTooSmall), and the completion
  ETag of real stores (MD5 of the parts' digests, "-", the number of parts);
- chosen parts can be made to fail (an S3 error answer, or the connection
  cut in the middle of the body), a number of times each.

Everything else is passed on to s3rver with the front's own credentials.
The front keeps a log of the request lines and headers it received
(header_log, also written to header_log_path) for secret checks."""
import hashlib
import http.client
import os
import pathlib
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import uuid
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qsl, urlsplit, unquote
from xml.sax.saxutils import escape

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from support.ports import LoopbackHttps
from support.tls import serve_https

S3RVER_VERSION = "3.7.1"
ROOT = pathlib.Path(__file__).resolve().parents[3]
CACHE = pathlib.Path(os.environ.get("VELMOR_NPM_CACHE", "/var/cache/velmor/npm"))
S3RVER_JS = CACHE / f"s3rver-{S3RVER_VERSION}" / "node_modules" / "s3rver" / "bin" / "s3rver.js"

CHUNK = 1 << 20
MIN_PART = 5 << 20
AUTH_RE = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request,\s*"
                     r"SignedHeaders=([a-z0-9;\-]+),\s*Signature=([0-9a-f]{64})$")


def s3rver_available():
    return S3RVER_JS.exists() and shutil.which("node") is not None


def install_s3rver():
    subprocess.run([str(ROOT / "scripts" / "install-s3rver.sh")], check=True,
                   stdout=subprocess.DEVNULL)


def error_xml(code, message, **extra):
    more = "".join(f"<{k}>{escape(str(v))}</{k}>" for k, v in extra.items())
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{escape(message)}</Message>{more}"
            f"<RequestId>{uuid.uuid4().hex[:16]}</RequestId></Error>").encode()


def sigv4_signature(method, target, headers, names, access_key, secret_key, region, amz_date):
    """The Signature Version 4 of a request (target: path and query as sent,
    headers: lower-case names) over the signed header names, computed with
    botocore's signer; None when botocore would sign other headers."""
    req = AWSRequest(method=method, url=f"https://{headers['host']}{target}",
                     headers={n: headers[n] for n in names})
    req.context["timestamp"] = amz_date
    signer = S3SigV4Auth(Credentials(access_key, secret_key), "s3", region)
    if signer.signed_headers(signer.headers_to_sign(req)) != ";".join(names):
        return None
    canonical = signer.canonical_request(req)
    return signer.signature(signer.string_to_sign(req, canonical), req)


class Upload:
    def __init__(self, bucket, key):
        self.bucket, self.key = bucket, key
        self.parts = {}   # number -> (md5 hex, size)
        self.initiated = datetime.now(timezone.utc)


class S3Front(LoopbackHttps):
    """start() runs s3rver and the front; endpoint is "localhost:<port>" (no
    scheme), url the front's https address. The store knows one key pair
    (access_key, secret_key) and the buckets named; region is the buckets'
    region."""

    def __init__(self, ca, access_key="VELMORTESTKEY", secret_key=None, buckets=("backups",),
                 region="ru-test-1", workdir=None):
        self.ca = ca
        self.access_key = access_key
        self.secret_key = secret_key or ("sk-" + uuid.uuid4().hex)
        self.buckets = list(buckets)
        self.region = region
        self._own_dir = workdir is None
        self.dir = pathlib.Path(workdir or tempfile.mkdtemp(prefix="velmor-s3-"))
        self.uploads = {}          # upload id -> Upload
        self.failures = {}         # part number -> [action, times left]
        self.header_log = []       # "METHOD target" and "name: value" lines
        self.header_log_path = self.dir / "front-headers.log"
        self.requests = []         # (method, target) of every request received
        self.signed = []           # (method, target, region) of every signed request
        self.completed = []        # upload ids completed
        self.on_part = None        # called with the part number as a part starts
        self.on_request = None     # called with (method, target) before a body is read
        self.parts_now = 0         # part requests being received right now
        self.parts_at_once = 0     # the most of them at one moment since reset()
        self.multipart_etags = {}  # (bucket, key) -> completion ETag, shown by HEAD and GET
        # How the next completions are answered, one item each: "no-result"
        # (200, empty body, nothing assembled), "error-200" (200 with an
        # <Error> document, nothing assembled), "empty-etag" (assembled, the
        # answer's ETag empty, as some real stores send it), "wrong-etag"
        # (assembled, a well-formed multipart ETag of the wrong value),
        # "wrong-etag-head" (assembled, the answer's ETag empty, and HEAD of
        # the object then shows a well-formed multipart ETag of other data),
        # "short-object" (assembled from every part but the last, while the
        # answer and HEAD show the ETag that the request implies).
        self.complete_faults = []
        self.location_refused = False
        self.wrong_region = "malformed"
        self.lock = threading.Lock()
        self._proc = None
        self._server = None
        self.upstream_port = None

    # --- life -----------------------------------------------------------------

    def start(self):
        if not s3rver_available():
            install_s3rver()
        data = self.dir / "data"
        data.mkdir(parents=True, exist_ok=True)
        args = ["node", str(S3RVER_JS), "-d", str(data), "-a", "127.0.0.1", "-p", "0",
                "--key", str(self.ca.server_key), "--cert", str(self.ca.server_cert),
                "--no-vhost-buckets"]
        for b in self.buckets:
            args += ["--configure-bucket", b]
        self._proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.time() + 60
        while time.time() < deadline:
            line = self._proc.stdout.readline().decode("utf-8", "replace")
            if not line:
                break
            m = re.search(r"listening on [\d.]+:(\d+)", line)
            if m:
                self.upstream_port = int(m.group(1))
                break
        if not self.upstream_port:
            self.stop()
            raise RuntimeError("s3rver did not start")
        threading.Thread(target=self._drain, daemon=True).start()

        self.upstream_ctx = ssl.create_default_context(cafile=str(self.ca.ca_cert))
        front = self

        self._server, self.port = serve_https(_FrontHandler, front, self.ca)
        return self

    def _drain(self):
        for _ in iter(self._proc.stdout.readline, b""):
            pass

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._proc:
            self._proc.terminate()
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            self._proc = None
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- what tests ask ---------------------------------------------------------

    def fail_part(self, number, action, times=1):
        """Part `number` fails `times` times: action "cut" breaks the
        connection in the middle of the body, a number answers that status
        with an S3 error (500 InternalError, 503 SlowDown, 403 AccessDenied)."""
        self.failures[number] = [action, times]

    def reset(self):
        """Forgets failures, hooks and what was received (between tests)."""
        with self.lock:
            self.failures.clear()
            self.complete_faults.clear()
            self.location_refused = False
            self.wrong_region = "malformed"
            self.on_part = None
            self.on_request = None
            self.parts_at_once = 0
            self.requests.clear()
            self.signed.clear()
            self.header_log.clear()

    def open_uploads(self):
        with self.lock:
            return [(u.bucket, u.key, uid) for uid, u in self.uploads.items()]

    def _upstream(self):
        return http.client.HTTPSConnection("127.0.0.1", self.upstream_port,
                                           context=self.upstream_ctx, timeout=600)

    def get_object(self, bucket, key, dest=None):
        """The stored object's bytes (or, with dest, written to that file and
        its size returned), read from s3rver; None when it does not exist."""
        from urllib.parse import quote
        conn = self._upstream()
        try:
            conn.request("GET", f"/{bucket}/{quote(key, safe='/~')}")
            r = conn.getresponse()
            if r.status == 404:
                r.read()
                return None
            assert r.status == 200, r.status
            if dest is None:
                return r.read()
            n = 0
            with open(dest, "wb") as f:
                while True:
                    chunk = r.read(CHUNK)
                    if not chunk:
                        return n
                    f.write(chunk)
                    n += len(chunk)
        finally:
            conn.close()

    def put_object(self, bucket, key, data):
        """Stores data as the object, straight into s3rver (an earlier copy
        that a test expects to find untouched)."""
        from urllib.parse import quote
        conn = self._upstream()
        try:
            conn.request("PUT", f"/{bucket}/{quote(key, safe='/~')}", body=data,
                         headers={"Content-Length": str(len(data))})
            r = conn.getresponse()
            r.read()
            assert r.status == 200, r.status
        finally:
            conn.close()
        with self.lock:
            self.multipart_etags.pop((bucket, key), None)

    def object_keys(self, bucket):
        conn = self._upstream()
        try:
            conn.request("GET", f"/{bucket}?list-type=2&max-keys=1000")
            body = conn.getresponse().read().decode()
        finally:
            conn.close()
        return [unquote(k) for k in re.findall(r"<Key>([^<]*)</Key>", body)]

    # --- signature ----------------------------------------------------------------

    def signed_regions(self):
        """The region of every signed request received, in order, with its
        method and target: (method, target, region)."""
        with self.lock:
            return list(self.signed)

    def verify(self, method, target, headers):
        """None when the request is signed by the store's key pair, else
        (status, code, message), followed for a wrong region by the error's
        extra elements and the answer's extra headers."""
        auth = headers.get("authorization", "")
        m = AUTH_RE.match(auth)
        if not m:
            return 403, "AccessDenied", "Access Denied"
        access_key, day, region, signed, signature = m.groups()
        if access_key != self.access_key:
            return 403, "InvalidAccessKeyId", \
                "The AWS Access Key Id you provided does not exist in our records."
        amz_date = headers.get("x-amz-date", "")
        try:
            when = datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc)
        except ValueError:
            return 403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header"
        if abs((datetime.now(timezone.utc) - when).total_seconds()) > 900:
            return 403, "RequestTimeTooSkewed", \
                "The difference between the request time and the current time is too large."
        if day != amz_date[:8]:
            return 403, "SignatureDoesNotMatch", "Credential date does not match x-amz-date"
        if "x-amz-content-sha256" not in headers:
            return 400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256"
        with self.lock:
            self.signed.append((method, target, region))
        location = method == "GET" and urlsplit(target).query == "location="
        if region != self.region and not (location and region == "us-east-1"):
            if self.wrong_region == "redirect":
                return 301, "PermanentRedirect", \
                    "The bucket you are attempting to access must be addressed using the " \
                    "specified endpoint. Please send all future requests to this endpoint.", \
                    {"Endpoint": headers.get("host", "")}, \
                    [("x-amz-bucket-region", self.region)]
            return 400, "AuthorizationHeaderMalformed", \
                f"The authorization header is malformed; the region '{region}' is wrong; " \
                f"expecting '{self.region}'", {"Region": self.region}, []
        names = signed.split(";")
        if "host" not in names or any(n not in headers for n in names):
            return 403, "SignatureDoesNotMatch", "A signed header is missing"
        expected = sigv4_signature(method, target, headers, names, self.access_key,
                                   self.secret_key, region, amz_date)
        if expected is None:
            return 403, "SignatureDoesNotMatch", "Signed headers that this store does not sign"
        if expected != signature:
            return 403, "SignatureDoesNotMatch", ("The request signature we calculated does not "
                                                  "match the signature you provided. Check your "
                                                  "key and signing method.")
        return None


class _FrontHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    front = None  # set per server

    def log_message(self, *args):
        pass

    def _headers(self):
        return {k.lower(): v.strip() for k, v in self.headers.items()}

    def _reply(self, status, body=b"", headers=(), close=False):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if status != 204 and not any(k.lower() == "content-length" for k, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _error(self, status, code, message, close=False, headers=(), **extra):
        self._reply(status, error_xml(code, message, **extra),
                    [("Content-Type", "application/xml"), *headers], close=close)

    def handle_expect_100(self):
        # "100 Continue" waits until the signature is taken (handle_one): a
        # refused request gets its answer before its body is sent.
        self.continue_due = True
        return True

    def _length(self):
        return int(self.headers.get("Content-Length") or 0)

    def _read_body(self):
        n = self._length()
        return self.rfile.read(n) if n else b""

    def handle_one(self):
        f = self.front
        h = self._headers()
        target = self.path
        with f.lock:
            f.requests.append((self.command, target))
            lines = [f"{self.command} {target}"] + [f"{k}: {v}" for k, v in self.headers.items()]
            f.header_log.extend(lines)
            with open(f.header_log_path, "a", encoding="utf-8") as log:
                log.write("\n".join(lines) + "\n\n")
        if f.on_request:
            f.on_request(self.command, target)
        refusal = f.verify(self.command, target, h)
        due, self.continue_due = getattr(self, "continue_due", False), False
        if refusal:
            # the body is not read: the connection goes
            status, code, message, *more = refusal
            extra, headers = more or ({}, [])
            return self._error(status, code, message, close=self._length() > 0,
                               headers=headers, **extra)
        if due:
            self.send_response_only(100)
            self.end_headers()

        split = urlsplit(target)
        path = unquote(split.path)
        query = dict(parse_qsl(split.query, keep_blank_values=True))
        bucket, _, key = path.lstrip("/").partition("/")
        sha = h.get("x-amz-content-sha256")
        body = None
        if sha != "UNSIGNED-PAYLOAD" and self._length() <= 256 << 20:
            body = self._read_body()
            if hashlib.sha256(body).hexdigest() != sha:
                return self._error(400, "XAmzContentSHA256Mismatch",
                                   "The provided 'x-amz-content-sha256' header does not match "
                                   "what was computed.")
        m = self.command
        if bucket not in f.buckets:
            if body is None and self._length():
                self.close_connection = True
            return self._error(404, "NoSuchBucket", "The specified bucket does not exist",
                               BucketName=bucket)
        if not key and m == "GET" and "location" in query:
            if f.location_refused:
                return self._error(403, "AccessDenied", "Access Denied")
            return self._reply(200, (
                '<?xml version="1.0" encoding="UTF-8"?>\n<LocationConstraint '
                'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                f"{f.region}</LocationConstraint>").encode(),
                [("Content-Type", "application/xml")])
        if not key and m == "GET" and "uploads" in query:
            return self._list_uploads(bucket, query)
        if key and m == "POST" and "uploads" in query:
            return self._initiate(bucket, key, target, body)
        if key and "uploadId" in query:
            uid = query["uploadId"]
            with f.lock:
                up = f.uploads.get(uid)
            if up is None or (up.bucket, up.key) != (bucket, key):
                if body is None and self._length():
                    self.close_connection = True
                return self._error(404, "NoSuchUpload", "The specified upload does not exist. "
                                   "The upload ID may be invalid, or the upload may have been "
                                   "aborted or completed.", UploadId=uid)
            if m == "PUT" and "partNumber" in query:
                return self._part(up, int(query["partNumber"]), target, body)
            if m == "GET":
                return self._list_parts(up, query)
            if m == "DELETE":
                with f.lock:
                    f.uploads.pop(uid, None)
                return self._reply(204)
            if m == "POST":
                return self._complete(uid, up, target, body if body is not None else self._read_body())
        return self._forward(target, body, bucket, key)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_one

    # --- passing on -------------------------------------------------------------------

    def _upstream_headers(self):
        keep = ("content-type", "content-length", "content-md5", "range", "cache-control",
                "content-disposition", "content-encoding")
        return [(k, v) for k, v in self.headers.items() if k.lower() in keep]

    def _send_upstream(self, target, body, md5=None, cut_at=None):
        """Sends the request on to s3rver, the body from memory or streamed
        from the client; returns the upstream response, or None when the
        client's body broke off (cut_at: stop reading there and break it)."""
        conn = self.front._upstream()
        conn.putrequest(self.command, target, skip_host=False, skip_accept_encoding=True)
        for k, v in self._upstream_headers():
            if body is not None and k.lower() == "content-length":
                v = str(len(body))  # a body held here may have been rewritten
            conn.putheader(k, v)
        conn.endheaders()
        if body is not None:
            if md5:
                md5.update(body)
            if body:
                conn.send(body)
        else:
            left = self._length()
            sent = 0
            while left > 0:
                want = min(CHUNK, left)
                if cut_at is not None:
                    want = min(want, cut_at - sent)
                    if want <= 0:
                        conn.close()
                        return None
                chunk = self.rfile.read(want)
                if not chunk:
                    conn.close()
                    return None
                if md5:
                    md5.update(chunk)
                conn.send(chunk)
                left -= len(chunk)
                sent += len(chunk)
        r = conn.getresponse()
        r.conn_ = conn
        return r

    def _relay(self, r, headers_override=None, body_override=None):
        skip = ("connection", "transfer-encoding", "keep-alive", "content-length")
        headers = [(k, v) for k, v in r.getheaders() if k.lower() not in skip]
        if headers_override:
            headers = [(k, v) for k, v in headers if k.lower() not in
                       {n.lower() for n, _ in headers_override}] + headers_override
        if body_override is not None:
            r.read()
            r.conn_.close()
            return self._reply(r.status, body_override, headers)
        length = r.getheader("Content-Length")
        self.send_response(r.status)
        for k, v in headers:
            self.send_header(k, v)
        if self.command == "HEAD":
            self.send_header("Content-Length", length or "0")
            self.end_headers()
            r.read()
        elif length is not None:
            self.send_header("Content-Length", length)
            self.end_headers()
            while True:
                chunk = r.read(CHUNK)
                if not chunk:
                    break
                self.wfile.write(chunk)
        else:
            data = r.read()
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        r.conn_.close()

    def _forward(self, target, body, bucket, key):
        if body is None and self.command == "PUT" and self._length() <= 256 << 20:
            # A real store makes no object of a body that broke off before its
            # Content-Length; s3rver would keep the bytes it got. The body is
            # read whole first, and only a complete one goes on.
            body = self._read_body()
            if len(body) < self._length():
                self.close_connection = True
                return
        r = self._send_upstream(target, body)
        if r is None:
            self.close_connection = True
            return
        f = self.front
        with f.lock:
            if self.command in ("PUT", "DELETE") and r.status < 300:
                f.multipart_etags.pop((bucket, key), None)
            etag = f.multipart_etags.get((bucket, key))
        # an object made by a multipart upload keeps the completion's ETag
        over = [("ETag", f'"{etag}"')] if etag and self.command in ("GET", "HEAD") else None
        self._relay(r, headers_override=over)

    # --- multipart ----------------------------------------------------------------------

    def _initiate(self, bucket, key, target, body):
        r = self._send_upstream(target, body)
        data = r.read()
        r.conn_.close()
        m = re.search(rb"<UploadId>([^<]+)</UploadId>", data)
        if r.status == 200 and m:
            with self.front.lock:
                self.front.uploads[m.group(1).decode()] = Upload(bucket, key)
        self._reply(r.status, data, [("Content-Type", "application/xml")])

    def _part(self, up, number, target, body):
        f = self.front
        with f.lock:
            f.parts_now += 1
            f.parts_at_once = max(f.parts_at_once, f.parts_now)
        try:
            return self._one_part(up, number, target, body)
        finally:
            with f.lock:
                f.parts_now -= 1

    def _one_part(self, up, number, target, body):
        f = self.front
        if f.on_part:
            f.on_part(number)
        action = None
        with f.lock:
            fail = f.failures.get(number)
            if fail and fail[1] > 0:
                fail[1] -= 1
                action = fail[0]
        if action is not None and action != "cut":
            status = int(action)
            code = {500: "InternalError", 503: "SlowDown", 403: "AccessDenied"}.get(status, "InternalError")
            return self._error(status, code, f"part {number} refused on purpose",
                               close=body is None and self._length() > 0)
        md5 = hashlib.md5()
        cut = self._length() // 2 if action == "cut" else None
        r = self._send_upstream(target, body, md5=md5, cut_at=cut)
        if r is None:
            # the part's body broke off: the connection goes without an answer
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if r.status == 200:
            with f.lock:
                up.parts[number] = (md5.hexdigest(), self._length())
            return self._relay(r, headers_override=[("ETag", f'"{md5.hexdigest()}"')],
                               body_override=b"")
        self._relay(r)

    def _complete(self, uid, up, target, body):
        import html
        with self.front.lock:
            fault = self.front.complete_faults.pop(0) if self.front.complete_faults else None
        if fault == "no-result":
            return self._reply(200, b"", [("Content-Type", "application/xml")])
        if fault == "error-200":
            return self._reply(200, error_xml("InternalError", "We encountered an internal "
                                              "error. Please try again."),
                               [("Content-Type", "application/xml")])
        listed = []
        for part in re.findall(rb"<Part>(.*?)</Part>", body, re.S):
            n = re.search(rb"<PartNumber>\s*(\d+)\s*</PartNumber>", part)
            e = re.search(rb"<ETag>([^<]*)</ETag>", part)
            if not n or not e:
                return self._error(400, "MalformedXML", "The XML you provided was not well-formed")
            listed.append((n.group(1), html.unescape(e.group(1).decode()).encode()))
        if not listed:
            return self._error(400, "MalformedXML", "The XML you provided was not well-formed")
        numbers = [int(n) for n, _ in listed]
        if numbers != sorted(set(numbers)):
            return self._error(400, "InvalidPartOrder", "The list of parts was not in ascending order.")
        digests = []
        for i, (n, etag) in enumerate(listed):
            n = int(n)
            etag = etag.decode().replace("&quot;", '"').strip('"')
            have = up.parts.get(n)
            if have is None or have[0] != etag:
                return self._error(400, "InvalidPart", "One or more of the specified parts could "
                                   "not be found. The part may not have been uploaded, or the "
                                   "specified entity tag may not match the part's entity tag.")
            if i < len(listed) - 1 and have[1] < MIN_PART:
                return self._error(400, "EntityTooSmall", "Your proposed upload is smaller than "
                                   "the minimum allowed object size.")
            digests.append(bytes.fromhex(have[0]))
        if fault == "short-object":
            last = body.rindex(b"<Part>")
            body = body[:last] + body[body.index(b"</Part>", last) + len(b"</Part>"):]
        r = self._send_upstream(target, body)
        data = r.read()
        r.conn_.close()
        if r.status != 200 or b"<Error>" in data:
            return self._reply(r.status, data, [("Content-Type", "application/xml")])
        etag = hashlib.md5(b"".join(digests)).hexdigest() + f"-{len(digests)}"
        shown = f"&quot;{etag}&quot;"
        wrong = f"{hashlib.md5(b'other').hexdigest()}-{len(digests)}"
        if fault in ("empty-etag", "wrong-etag-head"):
            shown = ""
        elif fault == "wrong-etag":
            shown = f"&quot;{wrong}&quot;"
        data = re.sub(rb"<ETag>[^<]*</ETag>", f"<ETag>{shown}</ETag>".encode(), data)
        with self.front.lock:
            self.front.uploads.pop(uid, None)
            self.front.completed.append(uid)
            self.front.multipart_etags[(up.bucket, up.key)] = \
                wrong if fault == "wrong-etag-head" else etag
        self._reply(200, data, [("Content-Type", "application/xml")])

    def _list_uploads(self, bucket, query):
        """ListMultipartUploads: by key, then by initiation, from the markers
        on, max-uploads at most."""
        prefix = query.get("prefix", "")
        key_marker, id_marker = query.get("key-marker", ""), query.get("upload-id-marker", "")
        most = int(query.get("max-uploads", "1000"))
        with self.front.lock:
            items = sorted(((u.key, u.initiated, uid) for uid, u in self.front.uploads.items()
                            if u.bucket == bucket and u.key.startswith(prefix)))
        if key_marker:
            ids = [uid for k, _, uid in items if k == key_marker]
            if id_marker in ids:
                at = next(i for i, (k, _, uid) in enumerate(items) if uid == id_marker) + 1
                items = items[at:]
            else:
                items = [it for it in items if it[0] > key_marker]
        page, more = items[:most], len(items) > most
        xml = ['<?xml version="1.0" encoding="UTF-8"?>\n<ListMultipartUploadsResult '
               'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
               f"<Bucket>{escape(bucket)}</Bucket><Prefix>{escape(prefix)}</Prefix>"
               f"<MaxUploads>{most}</MaxUploads>"
               f"<IsTruncated>{'true' if more else 'false'}</IsTruncated>"]
        if more:
            xml.append(f"<NextKeyMarker>{escape(page[-1][0])}</NextKeyMarker>"
                       f"<NextUploadIdMarker>{escape(page[-1][2])}</NextUploadIdMarker>")
        for k, initiated, uid in page:
            xml.append(f"<Upload><Key>{escape(k)}</Key><UploadId>{escape(uid)}</UploadId>"
                       f"<Initiated>{initiated.strftime('%Y-%m-%dT%H:%M:%S.%fZ')}</Initiated>"
                       "</Upload>")
        xml.append("</ListMultipartUploadsResult>")
        self._reply(200, "".join(xml).encode(), [("Content-Type", "application/xml")])

    def _list_parts(self, up, query):
        """ListParts: the parts above part-number-marker, max-parts at most."""
        marker = int(query.get("part-number-marker", "0"))
        most = int(query.get("max-parts", "1000"))
        with self.front.lock:
            parts = sorted((n, p) for n, p in up.parts.items() if n > marker)
        page, more = parts[:most], len(parts) > most
        xml = ['<?xml version="1.0" encoding="UTF-8"?>\n<ListPartsResult '
               'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
               f"<Bucket>{escape(up.bucket)}</Bucket><Key>{escape(up.key)}</Key>"
               f"<PartNumberMarker>{marker}</PartNumberMarker><MaxParts>{most}</MaxParts>"
               f"<IsTruncated>{'true' if more else 'false'}</IsTruncated>"]
        if more:
            xml.append(f"<NextPartNumberMarker>{page[-1][0]}</NextPartNumberMarker>")
        for n, (md5, size) in page:
            xml.append(f"<Part><PartNumber>{n}</PartNumber><ETag>&quot;{md5}&quot;</ETag>"
                       f"<Size>{size}</Size></Part>")
        xml.append("</ListPartsResult>")
        self._reply(200, "".join(xml).encode(), [("Content-Type", "application/xml")])

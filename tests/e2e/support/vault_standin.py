"""A stand-in for the parts of the HashiCorp Vault HTTP API that velmor uses:
AppRole login and reads of key-value secrets (engine version 2, and
version 1 for mounts declared so), over TLS on 127.0.0.1.

It answers the way Vault documents it: the login checks the role id and the
secret id and issues a fresh random token; a read demands a valid token in
X-Vault-Token and a policy that allows the path; refusals carry Vault's
{"errors": [...]} body with Vault's status codes. Every request it got is
recorded, so that tests can tell which requests were made."""
import fnmatch
import json
import secrets
import ssl
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Request:
    """One request as the stand-in received it."""

    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path          # the raw request target, as sent
        self.headers = headers    # dict, names lower-cased
        self.body = body          # bytes

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"Request({self.method} {self.path})"


def _now():
    return time.strftime("%Y-%m-%dT%H:%M:%S.000000000Z", time.gmtime())


class VaultStandin:
    """start() serves on a free port of 127.0.0.1; url is its https address.

    role_id/secret_id: the one AppRole that may log in. readable: the glob
    patterns of API paths (without /v1/) that the role's policy lets it read.
    """

    def __init__(self, cert, key, role_id, secret_id, readable=("*",),
                 policies=("default", "velmor-read"), kv1_mounts=()):
        self.cert, self.key = str(cert), str(key)
        self.role_id, self.secret_id = role_id, secret_id
        self.readable = list(readable)
        self.policies = list(policies)
        self.kv2 = {}                   # mount -> {path: {"data":..., "version":...}}
        self.kv1 = {m: {} for m in kv1_mounts}  # mount -> {path: data}
        self.tokens = {}                # token -> accessor
        self.requests = []
        # Misbehaviour on demand. raw: "login" or "read" -> (status, body
        # bytes) answered in place of the real answer, after the usual checks
        # passed (deep, huge-number or otherwise hostile bodies). echo: refusals
        # quote the secret id or token they were given, as a careless server
        # or proxy might.
        self.raw = {}
        self.echo = False
        # unavailable: "login" or "read" -> Retry-After values (None: no
        # header; a callable: made when answering, as a date must be), each
        # answered once, in order, with 503 "Vault is sealed" before the real
        # answer, as a sealed or overloaded server does.
        self.unavailable = {}
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    # --- content -----------------------------------------------------------

    def put_secret(self, mount, path, data):
        """Writes a new version of a KV v2 secret (data: a JSON-able dict)."""
        with self._lock:
            entries = self.kv2.setdefault(mount.strip("/"), {})
            old = entries.get(path.strip("/"))
            version = (old["version"] if old else 0) + 1
            entries[path.strip("/")] = {"data": data, "version": version, "created": _now()}

    def put_kv1_secret(self, mount, path, data):
        with self._lock:
            self.kv1[mount.strip("/")][path.strip("/")] = data

    # --- what happened -----------------------------------------------------

    def requests_of(self, method=None, prefix=""):
        with self._lock:
            return [r for r in self.requests
                    if (method is None or r.method == method) and r.path.startswith(prefix)]

    def reads(self):
        return self.requests_of("GET")

    def logins(self):
        return [r for r in self.requests if r.path == "/v1/auth/approle/login"]

    # --- life --------------------------------------------------------------

    def start(self):
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            server_version = "Vault-standin"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path,
                              {k.lower(): v for k, v in self.headers.items()}, body)
                with standin._lock:
                    standin.requests.append(req)
                status, answer, *extra = standin._answer(req)
                if isinstance(answer, bytes):
                    payload = answer
                else:
                    payload = b"" if answer is None else json.dumps(answer).encode("utf-8")
                self.send_response(status)
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                for name, value in (extra[0] if extra else {}).items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_PUT = do_POST = do_DELETE = do_LIST = _serve

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"https://127.0.0.1:{self.port}"

    # --- the API -----------------------------------------------------------

    @staticmethod
    def _envelope(**kw):
        base = {"request_id": str(uuid.uuid4()), "lease_id": "", "renewable": False,
                "lease_duration": 0, "data": None, "wrap_info": None, "warnings": None,
                "auth": None, "mount_type": ""}
        base.update(kw)
        return base

    @staticmethod
    def _errors(*texts):
        return {"errors": list(texts)}

    def _answer(self, req):
        from urllib.parse import unquote, urlsplit
        target = urlsplit(req.path)
        if not target.path.startswith("/v1/"):
            return 404, None
        api_path = unquote(target.path[len("/v1/"):])
        kind = "login" if api_path == "auth/approle/login" else "read"
        with self._lock:
            waits = self.unavailable.get(kind)
            wait = waits.pop(0) if waits else False
        if wait is not False:
            if callable(wait):
                wait = wait()
            headers = {} if wait is None else {"Retry-After": str(wait)}
            return 503, self._errors("Vault is sealed"), headers
        if api_path == "auth/approle/login":
            if req.method not in ("PUT", "POST"):
                return 405, self._errors("1 error occurred:\n\t* unsupported operation\n\n")
            return self._login(req)
        if req.method == "GET":
            return self._read(req, api_path)
        return 405, self._errors("1 error occurred:\n\t* unsupported operation\n\n")

    def _login(self, req):
        try:
            body = req.json() if req.body else {}
        except ValueError as e:
            return 400, self._errors(f"failed to parse JSON input: {e}")
        if not isinstance(body, dict):
            return 400, self._errors("failed to parse JSON input: not an object")
        role_id, secret_id = body.get("role_id", ""), body.get("secret_id", "")
        if not role_id:
            return 400, self._errors("missing role_id")
        if not secret_id:
            return 400, self._errors("missing secret_id")
        if role_id != self.role_id or secret_id != self.secret_id:
            if self.echo:
                return 400, self._errors(f"invalid role or secret ID {secret_id!r}")
            return 400, self._errors("invalid role or secret ID")
        if "login" in self.raw:
            return self.raw["login"]
        token = "hvs." + secrets.token_urlsafe(18)
        accessor = secrets.token_urlsafe(18)
        with self._lock:
            self.tokens[token] = accessor
        auth = {"client_token": token, "accessor": accessor,
                "policies": list(self.policies), "token_policies": list(self.policies),
                "metadata": {"role_name": "velmor"}, "lease_duration": 2764800,
                "renewable": True, "entity_id": str(uuid.uuid4()), "token_type": "service",
                "orphan": True, "mfa_requirement": None, "num_uses": 0}
        return 200, self._envelope(auth=auth)

    def _read(self, req, api_path):
        token = req.headers.get("x-vault-token", "")
        with self._lock:
            known = token in self.tokens
        if not known or not any(fnmatch.fnmatchcase(api_path, p) for p in self.readable):
            if self.echo:
                return 403, self._errors(f"permission denied for token {token}")
            return 403, self._errors("permission denied")
        if "read" in self.raw:
            return self.raw["read"]
        mount, _, rest = api_path.partition("/")
        with self._lock:
            if mount in self.kv1:
                data = self.kv1[mount].get(rest)
                if data is None:
                    return 404, self._errors()
                return 200, self._envelope(data=data, lease_duration=2764800, mount_type="kv")
            entries = self.kv2.get(mount)
            if entries is None:
                return 404, self._errors(
                    f"no handler for route \"{api_path}\". route entry not found.")
            kind, _, path = rest.partition("/")
            if kind != "data":
                return 404, self._errors(f"no handler for route \"{api_path}\"")
            entry = entries.get(path)
            if entry is None:
                return 404, self._errors()
            metadata = {"created_time": entry["created"], "custom_metadata": None,
                        "deletion_time": "", "destroyed": False, "version": entry["version"]}
            return 200, self._envelope(data={"data": entry["data"], "metadata": metadata},
                                       mount_type="kv")

"""The campaign's plan: which fault is tried against which command, at which
point of the transfer, with which details. Every combination of a command
and a fault that makes sense is listed; a seed orders them and fills in the
details (the request hit, how far into it, how long a burst), so that run i
of seed S is always the same run and COUNT runs from a seed cover
min(COUNT, all) combinations before any comes twice."""
import random

# What velmor waits for a transfer that moves no byte (http::Request's
# stallSeconds): a stall past it must end the request, not the run's bound.
STALL_LIMIT = 600
# S3 and Nextcloud send a failed request this many times more.
S3_RETRIES = 3

# The commands under test: the request kinds a transfer makes (the points a
# fault can hit) and which of them carry a request body.
COMMANDS = {
    "s3-put": {"kinds": ["location", "put"], "upload": True},
    "s3-multipart": {"kinds": ["location", "initiate", "part", "complete", "head"],
                     "upload": True},
    # the upload is checked with a PROPFIND of its size and stored checksum
    "nc-upload": {"kinds": ["mkcol", "put", "propfind"], "upload": True},
    "nc-upload-sabre": {"kinds": ["mkcol", "put", "propfind"], "upload": True},
    "nc-download": {"kinds": ["head", "get"], "upload": False},
    # the listing of the backup folder (one PROPFIND, Depth 1) with its restore lines
    "nc-list": {"kinds": ["propfind"], "upload": False},
    # ranged GETs of an object uploaded in 8 MiB parts by another tool
    "s3-download": {"kinds": ["location", "head", "get"], "upload": False},
    "vault": {"kinds": ["login", "read"], "upload": False},
    # the objects under a prefix (two pages), then its open uploads and the
    # parts of each
    "s3-list": {"kinds": ["location", "list-objects", "list-uploads", "list-parts"],
                "upload": False},
}
WITH_BODY = {"put", "part", "complete", "login", "propfind"}
# Answers that carry a body worth breaking.
ANSWER_BODY = {"location", "initiate", "complete", "get", "login", "read", "propfind",
               "list-objects", "list-uploads", "list-parts"}
# How many requests of a kind a run makes at least (the occurrence hit is
# one of them).
OCCURRENCES = {"part": 9, "mkcol": 5}
# ... per command, where one command makes more of a kind than another.
COMMAND_OCCURRENCES = {("s3-download", "get"): 10, ("s3-list", "list-objects"): 2,
                       ("s3-list", "list-parts"): 2}

# The S3 requests that velmor sends again after passing trouble; the Vault
# login and read are sent again as many times.
S3_RETRIED = {"location", "initiate", "put", "part", "complete", "head", "get", "list-objects",
              "list-uploads", "list-parts"}
VAULT_RETRIED = {"login", "read"}
# Every Nextcloud request is sent again as many times: the folders, the
# single PUT and its check, the download's HEAD and GET, the listing.
NC_RETRIED = {"mkcol", "put", "propfind", "head", "get"}
TRANSIENT = {"cut-up", "reset-up", "cut-down", "reset-down", "half-headers", "5xx", "429",
             "slowdown", "error-200", "truncate", "stall-limit"}

FAULTS = [
    # network, made by the proxy
    "refuse", "cut-up", "reset-up", "cut-down", "reset-down", "half-headers", "stall",
    "stall-limit", "drip",
    # the server's answers
    "5xx", "429", "slowdown", "error-200", "wrong-etag", "truncate", "overlong", "wrong-length",
    "flip-byte",
    "redirect-loop", "expired-cert", "other-host",
    # a store whose list (of open uploads, or of objects) never ends
    "endless-listing", "cycling-markers",
    # the process and its disk
    "sigkill", "sigterm", "disk-full", "source-grow", "source-shrink", "source-rewrite",
    "logs-readonly",
]
# Faults that take minutes each (they wait out velmor's stall limit).
SLOW = {"stall-limit"}


def points(command, fault):
    """The request kinds of command that fault can hit; empty when the
    combination makes no sense."""
    c = COMMANDS[command]
    kinds = c["kinds"]
    s3 = command.startswith("s3")
    if fault in ("cut-up", "reset-up"):
        return [k for k in kinds if k in WITH_BODY]
    if fault in ("slowdown",):
        return kinds if s3 else []
    if fault == "error-200":
        return ["complete"] if command == "s3-multipart" else []
    if fault == "wrong-etag":
        return ["complete", "head"] if command == "s3-multipart" else []
    if fault in ("truncate", "overlong"):
        return [k for k in kinds if k in ANSWER_BODY]
    if fault == "drip":
        # a body to drip: the request's (up) or the answer's (down)
        return [k for k in kinds if k in WITH_BODY or k in ANSWER_BODY]
    if fault == "wrong-length":
        return [k for k in kinds if k in ("head", "get")]
    if fault == "flip-byte":
        # one byte of the object's body changed on the way, its length kept
        return ["get"] if command == "s3-download" else []
    if fault in ("endless-listing", "cycling-markers"):
        if command == "s3-list":
            return ["list-objects", "list-uploads"]
        return ["list-uploads"] if command == "s3-multipart" else []
    if fault == "disk-full":
        return ["get"] if command in ("nc-download", "s3-download") else []
    if fault.startswith("source-"):
        return [k for k in kinds if k in ("put", "part")] if c["upload"] else []
    if fault in ("sigkill", "sigterm"):
        return kinds
    if fault in ("refuse", "expired-cert", "other-host", "logs-readonly"):
        return ["connect"]
    return kinds


def combinations():
    return [(c, f) for f in FAULTS for c in COMMANDS if points(c, f)]


class Run:
    """One planned run: command, fault, the request kind and occurrence hit,
    where inside it (frac of the body, 0 = before its first byte), and the
    fault's own details."""

    def __init__(self, index, seed, command, fault, kind, occurrence, frac, params, data_seed):
        self.index, self.seed = index, seed
        self.command, self.fault, self.kind = command, fault, kind
        self.occurrence, self.frac, self.params = occurrence, frac, params
        self.data_seed = data_seed
        self.earlier = params.pop("earlier", False)

    @property
    def slow(self):
        return self.fault in SLOW

    def describe(self):
        extra = "".join(f" {k}={v}" for k, v in sorted(self.params.items()))
        where = "connection" if self.kind == "connect" else f"{self.kind} #{self.occurrence}"
        return (f"{self.command} × {self.fault} at {where}, {self.frac:.0%} in{extra}"
                f"{' (earlier copy)' if self.earlier else ''}")

    def must(self):
        """0 or 1 when only that exit status is right, None when both may
        be (the fault may end the run, if it ends it cleanly)."""
        s3 = self.command.startswith("s3")
        if self.fault in ("drip", "stall"):
            return 0          # only slow: nothing is broken
        if self.fault in ("endless-listing", "cycling-markers"):
            if self.command == "s3-list":
                return 1      # a listing that cannot be read whole is an error
            return 0          # the listing gives up, the file goes from its first byte
        if self.fault in ("logs-readonly", "expired-cert", "other-host", "sigterm", "disk-full",
                          "source-grow", "source-shrink", "source-rewrite"):
            return 1
        if (self.fault == "wrong-length" and self.command == "nc-download" and
                self.kind == "get" and self.params["delta"] > 0):
            # a body shorter than its length is a cut download: asked again
            return 0
        if self.fault == "wrong-length" and self.command == "s3-download" and self.kind == "get":
            # a range answered short either way is asked again
            return 0
        if self.fault == "flip-byte":
            # the bytes are checked against the object's ETag
            return 1
        if self.fault in ("wrong-etag", "wrong-length"):
            # a wrong answer about the stored or served data must not pass
            return 1
        retried = (s3 and self.kind in S3_RETRIED) or (
            self.command == "vault" and self.kind in VAULT_RETRIED) or (
            self.command.startswith("nc-") and self.kind in NC_RETRIED)
        if retried and self.fault in TRANSIENT and self.params.get("times", 1) <= S3_RETRIES:
            return 0
        return None


def plan(seed, count, quick=False, only=None, commands=None):
    """count runs from seed; quick leaves out the slow faults; only: the run
    indexes wanted (a replay); commands: only the combinations of these."""
    combos = [cf for cf in combinations() if not (quick and cf[1] in SLOW) and
              (not commands or cf[0] in commands)]
    order = random.Random(f"order:{seed}")
    order.shuffle(combos)
    runs = []
    for i in range(count):
        if only is not None and i not in only:
            continue
        command, fault = combos[i % len(combos)]
        rnd = random.Random(f"run:{seed}:{i}")
        runs.append(_detail(i, seed, command, fault, rnd))
    return runs


def _detail(i, seed, command, fault, rnd):
    kind = rnd.choice(points(command, fault))
    occurrence = 1
    most = COMMAND_OCCURRENCES.get((command, kind), OCCURRENCES.get(kind))
    if most:
        occurrence = rnd.randint(1, most)
    # before the first byte, inside, or at the very end
    frac = rnd.choice([0.0, 1.0, rnd.random(), rnd.random()])
    params = {"earlier": rnd.random() < 0.5}
    if fault in ("5xx", "429"):
        params["code"] = rnd.choice([500, 502, 503]) if fault == "5xx" else 429
        params["retry_after"] = rnd.choice([None, 1, 2])
        params["times"] = rnd.randint(1, S3_RETRIES + 1)
    elif fault == "slowdown":
        params["times"] = rnd.randint(1, S3_RETRIES + 1)
    elif fault == "stall":
        params["seconds"] = rnd.randint(2, 6)
        params["direction"] = rnd.choice(["down"] + (["up"] if kind in WITH_BODY else []))
    elif fault == "stall-limit":
        params["seconds"] = STALL_LIMIT + 60
        params["direction"] = rnd.choice(["down"] + (["up"] if kind in WITH_BODY else []))
    elif fault == "drip":
        params["direction"] = rnd.choice((["down"] if kind in ANSWER_BODY else []) +
                                         (["up"] if kind in WITH_BODY else []))
    elif fault == "wrong-length":
        params["delta"] = rnd.choice([-1, -7, 1, 4096])
    if command == "vault":
        params["secrets"] = rnd.choice(["s3", "nextcloud"])
    return Run(i, seed, command, fault, kind, occurrence, frac, params, rnd.getrandbits(32))

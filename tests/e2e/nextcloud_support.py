"""Helpers shared by the suites that run nextcloud upload and download."""
import json
import re
import socket

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
LINE = re.compile(r"^(\[[^\]]+\])\[Инфо\]" + STAMP + "(.*)$")


def lines(run, prefix="[Nextcloud]"):
    """The output log's texts under prefix (None: every prefix, as "[P] text")."""
    out = []
    for ln in (run.output_log or "").splitlines():
        m = LINE.match(ln)
        if not m:
            continue
        if prefix is None:
            out.append(f"{m.group(1)} {m.group(2)}")
        elif m.group(1) == prefix:
            out.append(m.group(2))
    return out


def error_text(run, prefix="[Nextcloud]"):
    """The error log's one entry after its prefix and time stamp."""
    log = run.error_log or ""
    m = re.match(re.escape(prefix + "[Ошибка]") + STAMP, log)
    assert m, repr(log)
    return log[m.end():]


def host():
    return socket.gethostname().upper()


def folder_chain(root, path):
    """The MKCOL addresses, level by level."""
    out, parent = [], root
    for piece in path.split("/"):
        parent = f"{parent}/{piece}"
        out.append(parent)
    return out


def write_vault_record(path, vault_server, nextcloud, secret_key="zemt_sync", use_vault=True):
    """A configuration file in the whole-record layout: the nextcloud group
    (a dict of YAML keys), useVault and the vault group."""
    out = [f"useVault: {json.dumps(use_vault)}", "nextcloud:"]
    for k, v in nextcloud.items():
        if isinstance(v, dict):
            out.append(f"  {k}:")
            out += [f"    {kk}: {json.dumps(vv)}" for kk, vv in v.items()]
        else:
            out.append(f"  {k}: {json.dumps(v)}")
    out += ["vault:", f"  url: {json.dumps(vault_server.url)}",
            f"  roleId: {json.dumps(vault_server.role_id)}",
            f"  secretId: {json.dumps(vault_server.secret_id)}",
            "  nextcloudSecrets:", '    apiKeySecrets: "secrets"',
            '    secretPath: "Internal/Services/Nextcloud"',
            f"    secretKey: {json.dumps(secret_key)}"]
    path.write_text("\n".join(out) + "\n", "utf-8")
    return path

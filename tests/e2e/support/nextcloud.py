"""What the suites that run nextcloud upload and download expect: the log
lines of the transfers, the error entry, the remote folders and a
configuration file with the vault group."""
import json

from support import logs
from support.expect import host

PREFIX = "Nextcloud"
# The lines of the transfers themselves; the commands log more around them.
TRANSFER_LINES = ("Используем файл: ", "Загрузка по URL: ", "Файл http")


def lines(run, prefix=PREFIX):
    """The output log's texts under prefix (None: every prefix, as "[P] text")."""
    pairs = logs.entries(run.output_log)
    if prefix is None:
        return [f"[{p}] {text}" for p, text in pairs]
    return [text for p, text in pairs if p == prefix]


def transfer_lines(run):
    """The output log's lines of the transfers (TRANSFER_LINES)."""
    return [text for text in lines(run) if text.startswith(TRANSFER_LINES)]


def error_text(run, prefix=PREFIX):
    """The error log's one entry after its prefix and time stamp."""
    return logs.error_text(run.error_log, prefix)


def upload_folder(dirname="DB_backups"):
    """The folder under the user's root that an upload goes into by default
    (with dirname given, into that one)."""
    return f"PLAV/Sync/velmor/{host()}/{dirname}"


def folder_chain(root, path):
    """The MKCOL addresses, level by level."""
    out, parent = [], root
    for piece in path.split("/"):
        parent = f"{parent}/{piece}"
        out.append(parent)
    return out


def lookalike_names(hostname, dead, live):
    """Names in a download folder, each with whether the next download may
    remove it: only a name made exactly as a download makes its temporary
    file, of this computer, whose process is gone."""
    def name(pid, tag, h=hostname):
        return f".velmor-{h}-{pid}-{tag}.part"
    return [
        (name(live, "0123456789abcdef"), False),          # a running download's
        (name(dead, "my_backup_copy_1"), False),          # 16 characters, no hex
        (name(dead, "0123456789ABCDEF"), False),          # upper-case hex
        (name(dead, "0123456789abcde"), False),           # 15 digits
        (name(dead, "0123456789abcdef0"), False),         # 17 digits
        (name(dead, "0123456789abcdez"), False),          # not hex
        (name(f"0{dead}", "0123456789abcdef"), False),    # a leading zero
        (name(dead, "0123456789abcdef", "other-host"), False),
        (name(dead, "0123456789abcdef") + ".bak", False),
        (name(dead, "fedcba9876543210"), True),           # the dead download's own
    ]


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

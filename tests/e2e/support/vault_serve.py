"""Runs the Vault stand-in (vault_standin.py) for scripts/demo.sh, outside
pytest:

    python3 vault_serve.py FOLDER

makes a test CA in FOLDER, starts the stand-in with one AppRole (random role
and secret ids) and one server's secret at secrets/Clients/DEMO/SRV1C, writes
the configuration file of vault server-secrets as FOLDER/vault.yaml and the
CA's path as FOLDER/ca.txt (the last file written: the demo waits for it),
then serves until it gets SIGTERM or SIGINT. The passwords of the secret are
printed nowhere; the demo shows that the program masks them."""
import json
import pathlib
import secrets
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from support.serve import publish, until_stopped  # noqa: E402
from support.tls import TestCA  # noqa: E402
from support.vault_standin import VaultStandin  # noqa: E402


def serve(folder):
    folder = pathlib.Path(folder)
    ca = TestCA(folder / "ca")
    vault = VaultStandin(ca.server_cert, ca.server_key,
                         role_id="role-" + secrets.token_hex(8),
                         secret_id="sid-" + secrets.token_hex(16))
    vault.kv2["secrets"] = {}
    vault.put_secret("secrets", "Clients/DEMO/SRV1C", {
        "VELMOR_PATH": "C:\\velmor",
        "CLUSTER_1C_USER": "cluster-admin",
        "CLUSTER_1C_PASS": secrets.token_urlsafe(12),
        "COMMON_1C_USER": "user1c",
        "COMMON_1C_USER_PASSWORD": secrets.token_urlsafe(12),
        "JENKINS_USER": "jenkins",
        "JENKINS_PASS": secrets.token_urlsafe(12),
        "MSSQL_1C_USER": "sa1c",
        "MSSQL_1C_PASS": secrets.token_urlsafe(12),
        "TEMP_SQL_FILE": "C:\\temp\\job.sql",
    })
    vault.start()
    (folder / "vault.yaml").write_text(
        f"url: {json.dumps(vault.url)}\n"
        f"roleId: {json.dumps(vault.role_id)}\n"
        f"secretId: {json.dumps(vault.secret_id)}\n"
        "serverSecrets:\n"
        "  apiKeySecrets: secrets\n"
        "  secretPath: \"Clients/%1%/%2%\"\n"
        "  serverName: SRV1C\n"
        "  jiraKey: DEMO\n", "utf-8")
    publish(folder / "ca.txt", str(ca.ca_cert))
    until_stopped()
    vault.stop()


if __name__ == "__main__":
    serve(sys.argv[1])

"""velmor.exe vault server-secrets against the Vault stand-in
(tests/e2e/support/vault_standin.py) over https://localhost through Schannel,
with the test CA given in SSL_CERT_FILE as a Windows path and the
configuration file in a Windows folder with blanks and Cyrillic letters."""
import json
import socket

import pytest

from support import logs
from support.expect import MASK

SECRET = {
    "VELMOR_PATH": "C:\\velmor",
    "CLUSTER_1C_USER": "Администратор кластера",
    "CLUSTER_1C_PASS": "Cl-пароль-4471",
    "COMMON_1C_USER": "user1c",
    "COMMON_1C_USER_PASSWORD": "Us-pass-9902",
    "JENKINS_USER": "jenkins",
    "JENKINS_PASS": "Jk-pass-1357",
    "MSSQL_1C_USER": "sa1c",
    "MSSQL_1C_PASS": "Sq-pass-8642",
    "TEMP_SQL_FILE": "C:\\temp\\job.sql",
}
PASSWORDS = ["Cl-пароль-4471", "Us-pass-9902", "Jk-pass-1357", "Sq-pass-8642"]


@pytest.fixture
def server_secrets(wine, velmor, vault_server, cas):
    """run(ca="trusted", server_name="SRV1") writes the configuration (CR LF
    line ends) into C:\\...\\Настройки velmor\\vault конфиг.yaml and runs
    vault server-secrets with it; None leaves the server name out."""
    def run(ca="trusted", server_name="SRV1"):
        url = f"https://localhost:{vault_server.port}"
        lines = [f"url: {json.dumps(url)}", f"roleId: {vault_server.role_id}",
                 f"secretId: {vault_server.secret_id}", "serverSecrets:",
                 "  apiKeySecrets: secrets", "  secretPath: Clients/%1%/%2%", "  jiraKey: ABC"]
        if server_name is not None:
            lines.append(f"  serverName: {server_name}")
        conf = wine.c_folder("Настройки velmor") / "vault конфиг.yaml"
        conf.write_bytes("\r\n".join(lines).encode("utf-8") + b"\r\n")
        r = velmor("vault", "server-secrets", "--config-file", wine.windows_path(conf),
                   env={"SSL_CERT_FILE": cas[ca]})
        r.url = url
        return r
    return run


def info_lines(run):
    return logs.texts(run.output_log, "VAULT")


def test_reads_the_server_secret(server_secrets, vault_server):
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", SECRET)
    r = server_secrets()
    assert r.status == 0, r
    assert info_lines(r) == [
        "Работаем с VAULT",
        "Получаем данные по серверу SRV1",
        f"Подключаемся к vault серверу по пути {r.url}",
        f"Вход в vault с помощью аутентификации approle методом; roleId: {vault_server.role_id}",
        "Вход в vault с помощью approle метода: УСПЕХ!",
        "Подключение к vault: УСПЕХ!",
        "Путь к секрету:secrets/data/Clients/ABC/SRV1",
        "Получение данных по серверу: УСПЕХ!",
        "Vault работает, секреты сервера были успешно получены и прочитаны",
    ]
    assert r.error_log == ""
    assert (f"server: {{C:\\velmor Администратор кластера {MASK} user1c {MASK} jenkins {MASK} "
            f"sa1c {MASK} C:\\temp\\job.sql}}\n") in r.out
    login, = vault_server.logins()
    assert login.json() == {"role_id": vault_server.role_id, "secret_id": vault_server.secret_id}
    read, = vault_server.reads()
    assert read.path == "/v1/secrets/data/Clients/ABC/SRV1"
    everything = r.everything()
    for value in [vault_server.secret_id, read.headers["x-vault-token"], *PASSWORDS]:
        assert value not in everything


def test_server_name_defaults_to_the_windows_host_name(server_secrets, vault_server):
    host = socket.gethostname().split(".")[0].upper()
    vault_server.put_secret("secrets", f"Clients/ABC/{host}", {"JENKINS_USER": "jk"})
    r = server_secrets(server_name=None)
    assert r.status == 0, r
    assert f"Получаем данные по серверу {host}" in info_lines(r)
    read, = vault_server.reads()
    assert read.path == f"/v1/secrets/data/Clients/ABC/{host}"


def test_untrusted_certificate_sends_nothing(server_secrets, vault_server):
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", SECRET)
    r = server_secrets(ca="other")
    assert r.status == 1
    assert vault_server.requests == []
    error, = r.error_log.splitlines()
    assert error.startswith("[VAULT][Ошибка]")
    assert ("Невозможно установить соединение с vault: Ошибка входа в vault: "
            "Не удалось зайти с помощью approle метода: ") in error
    assert "server:" not in r.out
    assert vault_server.secret_id not in r.everything()


def _nested(depth, inner):
    return b'{"a":' * depth + inner + b"}" * depth


@pytest.mark.parametrize("where, body, reason", [
    # 20,000 levels were enough to overflow the stack of the Windows build
    ("login", b'{"auth":' + _nested(70000, b'"x"') + b"}",
     "вложенность объектов и массивов глубже 64 уровней"),
    ("read", b'{"data":{"data":' + _nested(70000, b'"Cl-pass-4471"') + b"}}",
     "вложенность объектов и массивов глубже 64 уровней"),
    ("login", b'{"auth":{"client_token":"hvs.t","lease_duration":31337e999}}',
     "число вне допустимого диапазона (на байте "),
    ("read", b'{"data":{"data":{"JENKINS_PASS":31337e999}}}',
     "число вне допустимого диапазона (на байте "),
], ids=["deep-login", "deep-read", "huge-number-login", "huge-number-read"])
def test_hostile_answer_is_an_ordinary_error(server_secrets, vault_server, where, body, reason):
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", SECRET)
    vault_server.raw[where] = (200, body)
    r = server_secrets()
    assert r.status == 1, r
    error, = r.error_log.splitlines()
    assert error.startswith("[VAULT][Ошибка]")
    assert reason in error
    assert "Внутренняя ошибка" not in r.out + r.err
    for value in ["31337", "Cl-pass-4471", vault_server.secret_id]:
        assert value not in r.everything()


def test_echoed_token_is_masked(server_secrets, vault_server):
    vault_server.echo = True
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", SECRET)
    vault_server.readable = ["secrets/data/Clients/XYZ/*"]
    r = server_secrets()
    assert r.status == 1, r
    assert r.error_log.rstrip("\n").endswith("permission denied for token ********")
    read, = vault_server.reads()
    for value in [vault_server.secret_id, read.headers["x-vault-token"]]:
        assert value not in r.everything()

"""vault server-secrets against the Vault stand-in: AppRole login, the read of
the server's secret, the console line with masked passwords, the log lines
and the error chains."""
import email.utils
import json
import pathlib
import re
import time

import pytest

from support import logs
from support.expect import MASK, host

CONNECT = "Невозможно установить соединение с vault: "
LOGIN = CONNECT + "Ошибка входа в vault: "

FULL_SECRET = {
    "VELMOR_PATH": "C:\\velmor",
    "CLUSTER_1C_USER": "cluster-admin",
    "CLUSTER_1C_PASS": "Cl-pass-4471",
    "COMMON_1C_USER": "user1c",
    "COMMON_1C_USER_PASSWORD": "Us-pass-9902",
    "JENKINS_USER": "jenkins",
    "JENKINS_PASS": "Jk-pass-1357",
    "MSSQL_1C_USER": "sa1c",
    "MSSQL_1C_PASS": "Sq-pass-8642",
    "TEMP_SQL_FILE": "C:\\temp\\job.sql",
}
PASSWORDS = ["Cl-pass-4471", "Us-pass-9902", "Jk-pass-1357", "Sq-pass-8642"]


def write_conf(workdir, url, role_id, secret_id, secret_path="Clients/%1%/%2%",
               server_name="SRV1", jira_key="ABC", engine="secrets", name="vault.yaml"):
    """A configuration file with the Vault group at its top level; None leaves
    a key out."""
    def line(indent, key, value):
        return "" if value is None else f"{indent}{key}: {json.dumps(value)}\n"

    text = (line("", "url", url) + line("", "roleId", role_id) + line("", "secretId", secret_id)
            + "serverSecrets:\n" + line("  ", "apiKeySecrets", engine)
            + line("  ", "secretPath", secret_path) + line("  ", "serverName", server_name)
            + line("  ", "jiraKey", jira_key))
    path = workdir / name
    path.write_text(text, "utf-8")
    return path


def info_lines(run):
    return logs.texts(run.output_log, "VAULT")


def error_lines(run):
    return logs.texts(run.error_log, "VAULT", logs.ERROR)


def assert_secrets_hidden(run, *values):
    everything = run.everything()
    for v in values:
        assert v and v not in everything, f"{v!r} reached the console or a log"


def connection_lines(url, role_id):
    return [f"Подключаемся к vault серверу по пути {url}",
            f"Вход в vault с помощью аутентификации approle методом; roleId: {role_id}"]


@pytest.fixture
def server_secrets(velmor, workdir, vault_server, test_ca):
    """run(conf_path=None, **conf) writes the configuration (defaults: the
    stand-in's address and AppRole) and runs vault server-secrets with it."""
    def run(conf_path=None, extra_args=(), env=None, **conf):
        if conf_path is None:
            conf.setdefault("url", vault_server.url)
            conf.setdefault("role_id", vault_server.role_id)
            conf.setdefault("secret_id", vault_server.secret_id)
            conf_path = write_conf(workdir, **conf)
        return velmor("vault", "server-secrets", "--config-file", str(conf_path), *extra_args,
                      env=test_ca.env() if env is None else env)
    return run


def test_reads_the_server_secret(server_secrets, vault_server):
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", FULL_SECRET)
    run = server_secrets()

    assert run.status == 0, run.out
    assert info_lines(run) == [
        "Работаем с VAULT",
        "Получаем данные по серверу SRV1",
        *connection_lines(vault_server.url, vault_server.role_id),
        "Вход в vault с помощью approle метода: УСПЕХ!",
        "Подключение к vault: УСПЕХ!",
        "Путь к секрету:secrets/data/Clients/ABC/SRV1",
        "Получение данных по серверу: УСПЕХ!",
        "Vault работает, секреты сервера были успешно получены и прочитаны",
    ]
    assert run.error_log == ""
    server_line = (f"server: {{C:\\velmor cluster-admin {MASK} user1c {MASK} jenkins {MASK} "
                   f"sa1c {MASK} C:\\temp\\job.sql}}")
    console = run.out.splitlines()
    # the record line stands between the last two log lines, on the console only
    assert console[-3:] == ["Получение данных по серверу: УСПЕХ!", server_line,
                            "Vault работает, секреты сервера были успешно получены и прочитаны"]
    assert "server:" not in run.output_log

    login, = vault_server.logins()
    assert login.method == "PUT"
    assert login.json() == {"role_id": vault_server.role_id, "secret_id": vault_server.secret_id}
    read, = vault_server.reads()
    assert read.path == "/v1/secrets/data/Clients/ABC/SRV1"
    assert read.headers["x-vault-token"] in vault_server.tokens
    assert_secrets_hidden(run, vault_server.secret_id, read.headers["x-vault-token"], *PASSWORDS)


def test_busy_server_is_asked_again_when_it_says(server_secrets, vault_server):
    # A sealed or overloaded Vault answers 503 with Retry-After, in seconds or
    # as a date: the login and the read are sent again after that wait, each
    # with a line that says so.
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", FULL_SECRET)
    vault_server.unavailable = {
        "login": ["2"],
        "read": [lambda: email.utils.formatdate(time.time() + 3, usegmt=True)],
    }
    run = server_secrets()
    assert run.status == 0, run.out
    url = vault_server.url
    sealed = "код ответа 503, ошибки vault: Vault is sealed"
    lines = info_lines(run)
    assert lines[:5] == [
        "Работаем с VAULT",
        "Получаем данные по серверу SRV1",
        *connection_lines(url, vault_server.role_id),
        f"вход в vault: попытка 1 не удалась (PUT {url}/v1/auth/approle/login: {sealed}), "
        "повторяем через 2 с, как просит сервер в Retry-After (повтор 1 из 3)",
    ]
    read_retry = lines[8]
    assert re.fullmatch(
        re.escape(f"чтение секрета: попытка 1 не удалась (GET {url}/v1/secrets/data/Clients/ABC/SRV1: "
                  f"{sealed}), повторяем через ") + "[23]" +
        re.escape(" с, как просит сервер в Retry-After (повтор 1 из 3)"), read_retry), read_retry
    assert lines[5:8] == ["Вход в vault с помощью approle метода: УСПЕХ!", "Подключение к vault: УСПЕХ!",
                          "Путь к секрету:secrets/data/Clients/ABC/SRV1"]
    assert lines[9:] == ["Получение данных по серверу: УСПЕХ!",
                         "Vault работает, секреты сервера были успешно получены и прочитаны"]
    assert len(vault_server.logins()) == 2 and len(vault_server.reads()) == 2
    assert run.error_log == ""
    assert_secrets_hidden(run, vault_server.secret_id, *PASSWORDS)


@pytest.mark.parametrize("secret, shown", [
    # lower- and mixed-case keys fill the members; unknown keys are ignored
    ({"velmor_path": "D:\\v", "Cluster_1c_User": "ca", "cluster_1c_pass": "Cl-pass-4471",
      "jenkins_user": "jk", "mssql_1c_pass": "Sq-pass-8642", "UNRELATED": "x", "other": 5},
     f"{{D:\\v ca {MASK}   jk   {MASK} }}"),
    # null and empty members show as nothing, an empty password not as the mask
    ({"JENKINS_USER": "jk", "JENKINS_PASS": "", "MSSQL_1C_PASS": None, "TEMP_SQL_FILE": "t.sql"},
     "{     jk    t.sql}"),
    ({}, "{         }"),
], ids=["case-insensitive-keys", "empty-members", "empty-secret"])
def test_console_line(server_secrets, vault_server, secret, shown):
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", secret)
    run = server_secrets()
    assert run.status == 0, run.out
    assert f"server: {shown}" in run.out.splitlines()
    assert_secrets_hidden(run, vault_server.secret_id, *PASSWORDS)


def test_secret_without_versioned_data_gives_an_empty_record(server_secrets, vault_server):
    # A KV version 1 engine read through ".../data/...": the answer's data has
    # no member "data", which reads as no pairs.
    vault_server.kv1["old"] = {}
    vault_server.put_kv1_secret("old", "data/Clients/ABC/SRV1", {"JENKINS_USER": "jk"})
    run = server_secrets(engine="old")
    assert run.status == 0, run.out
    assert "server: {         }" in run.out.splitlines()


@pytest.mark.parametrize("value, kind", [
    (987654321, "число"), (True, "логическое значение"), ({"a": "b"}, "объект"),
])
def test_non_text_value_fails_decoding(server_secrets, vault_server, value, kind):
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", {"JENKINS_PASS": value})
    run = server_secrets()
    assert run.status == 1
    err, = error_lines(run)
    assert err.startswith("Невозможно разобрать JSON секрета: "), err
    assert kind in err
    assert "server:" not in run.out
    assert info_lines(run)[-1] == "Путь к секрету:secrets/data/Clients/ABC/SRV1"
    assert_secrets_hidden(run, vault_server.secret_id, "987654321")


@pytest.mark.parametrize("which", ["secret_id", "role_id", "both"])
def test_refused_login_makes_no_read(server_secrets, vault_server, which):
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", FULL_SECRET)
    wrong = {"secret_id": "sid-wrong-0a1b2c3d", "role_id": "role-wrong"}
    conf = {k: v for k, v in wrong.items() if which in (k, "both")}
    run = server_secrets(**conf)

    assert run.status == 1
    err, = error_lines(run)
    assert err.startswith(LOGIN + "Не удалось зайти с помощью approle метода: "), err
    assert "400" in err and "invalid role or secret ID" in err
    assert vault_server.reads() == []
    assert len(vault_server.logins()) == 1
    assert info_lines(run)[-1].startswith("Вход в vault с помощью аутентификации approle методом")
    assert_secrets_hidden(run, vault_server.secret_id, wrong["secret_id"])


@pytest.mark.parametrize("role_id, secret_id, reason", [
    ("", "given", "no role ID provided for login"),
    (None, "given", "no role ID provided for login"),
    ("given", "", "invalid secret ID: secret ID for AppRole must be provided with a source file, "
                  "environment variable, or plaintext string"),
    ("given", None, "invalid secret ID: secret ID for AppRole must be provided with a source "
                    "file, environment variable, or plaintext string"),
])
def test_empty_approle_ids_fail_before_any_request(server_secrets, vault_server, role_id,
                                                   secret_id, reason):
    role_id = vault_server.role_id if role_id == "given" else role_id
    secret_id = vault_server.secret_id if secret_id == "given" else secret_id
    run = server_secrets(role_id=role_id, secret_id=secret_id)
    assert run.status == 1
    assert error_lines(run) == [
        LOGIN + "Не удалось инициализировать метод approle аутентификации: " + reason]
    assert info_lines(run) == ["Работаем с VAULT", "Получаем данные по серверу SRV1",
                               *connection_lines(vault_server.url, role_id or "")]
    assert vault_server.requests == []
    assert_secrets_hidden(run, vault_server.secret_id)


@pytest.mark.parametrize("args", [
    [],
    ["--config-file", "absent.yaml"],
    ["--role-id", "r", "--secret-id", "s", "--vault-url", "https://127.0.0.1:{closed_port}"],
], ids=["no-config", "missing-file", "flags-only"])
def test_without_configuration_file(velmor, vault_server, test_ca, closed_port, args):
    args = [a.format(closed_port=closed_port) for a in args]
    # The Vault flags are placed where the grammar accepts them (after "vault").
    if args and args[0] != "--config-file":
        cmd = ["vault", *args, "server-secrets"]
    else:
        cmd = [*args, "vault", "server-secrets"]
    run = velmor(*cmd, env=test_ca.env())
    assert run.status == 1, run.out
    want = [("VAULT", "Работаем с VAULT")]
    if "absent.yaml" in args:
        want.insert(0, ("Загрузка настроек",
                        "Файл настроек absent.yaml не найден: работаем с флагами командной строки"))
    assert logs.entries(run.output_log) == want
    err, = error_lines(run)
    assert err and err in run.out
    assert vault_server.requests == []


def test_server_name_defaults_to_the_host_name(server_secrets, vault_server):
    vault_server.put_secret("secrets", f"Clients/ABC/{host()}", {"JENKINS_USER": "jk"})
    run = server_secrets(server_name=None)
    assert run.status == 0, run.out
    assert f"Получаем данные по серверу {host()}" in info_lines(run)
    assert f"Путь к секрету:secrets/data/Clients/ABC/{host()}" in info_lines(run)
    read, = vault_server.reads()
    assert read.path == f"/v1/secrets/data/Clients/ABC/{host()}"


@pytest.mark.parametrize("engine, path, vault_error", [
    ("secrets", "Clients/ABC/NOPE", ""),
    ("nosuch", "Clients/ABC/SRV1", "no handler for route"),
], ids=["missing-secret", "missing-engine"])
def test_missing_secret_names_the_path(server_secrets, vault_server, engine, path, vault_error):
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", FULL_SECRET)
    run = server_secrets(engine=engine, secret_path=path, server_name=None, jira_key=None)
    assert run.status == 1
    err, = error_lines(run)
    assert err.startswith(f"Не могу прочитать секрет: нет секрета по пути {engine}/data/{path}"), err
    assert "404" in err and vault_error in err
    assert "server:" not in run.out


def test_forbidden_read(server_secrets, vault_server):
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", FULL_SECRET)
    vault_server.readable = ["secrets/data/Clients/XYZ/*"]
    run = server_secrets()
    assert run.status == 1
    err, = error_lines(run)
    assert err.startswith("Не могу прочитать секрет: "), err
    assert "403" in err and "permission denied" in err
    assert_secrets_hidden(run, vault_server.secret_id, *PASSWORDS)


def test_path_is_sent_escaped(server_secrets, vault_server):
    # A "?" or "#" of a path template must not turn into a query or a fragment.
    vault_server.put_secret("secrets", "Clients/A?B#C/Сервер 1", {"JENKINS_USER": "jk"})
    run = server_secrets(jira_key="A?B#C", server_name="Сервер 1")
    assert run.status == 0, run.out
    assert "Путь к секрету:secrets/data/Clients/A?B#C/Сервер 1" in info_lines(run)
    read, = vault_server.reads()
    assert read.path == "/v1/secrets/data/Clients/A%3FB%23C/%D0%A1%D0%B5%D1%80%D0%B2%D0%B5%D1%80%201"


@pytest.mark.parametrize("suffix", ["/", "//"])
def test_address_with_trailing_slash(server_secrets, vault_server, suffix):
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", {"JENKINS_USER": "jk"})
    run = server_secrets(url=vault_server.url + suffix)
    assert run.status == 0, run.out
    assert [r.path for r in vault_server.requests] == ["/v1/auth/approle/login",
                                                       "/v1/secrets/data/Clients/ABC/SRV1"]


def test_untrusted_certificate_sends_nothing(server_secrets, vault_server):
    # Trusting only the system's authorities, the stand-in's certificate is
    # not trusted: the login fails in the TLS handshake, before the secret id
    # is sent.
    run = server_secrets(env={"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"})
    assert run.status == 1
    err, = error_lines(run)
    assert err.startswith(LOGIN + "Не удалось зайти с помощью approle метода: "), err
    assert vault_server.requests == []
    # an untrusted certificate stays untrusted: not asked again
    assert "повторяем через" not in (run.output_log or ""), run.output_log
    assert_secrets_hidden(run, vault_server.secret_id)


def test_unreachable_server(server_secrets, vault_server, closed_port):
    run = server_secrets(url=f"https://127.0.0.1:{closed_port}")
    assert run.status == 1
    err, = error_lines(run)
    assert err.startswith(LOGIN + "Не удалось зайти с помощью approle метода: "), err


@pytest.mark.parametrize("url", ["127.0.0.1:{closed_port}", ""])
def test_address_without_scheme_is_refused(server_secrets, vault_server, closed_port, url):
    run = server_secrets(url=url.format(closed_port=closed_port))
    assert run.status == 1
    err, = error_lines(run)
    assert err.startswith(CONNECT + "Не удалось инициализировать vault клиент: "), err
    assert vault_server.requests == []


# --- the Nextcloud password and the S3 keys, fetched as the uploads do ----------

def write_record(workdir, vault_server, nextcloud=None, s3=None):
    """A configuration file in the whole-record layout with the vault group."""
    lines = ["vault:", f"  url: {json.dumps(vault_server.url)}",
             f"  roleId: {json.dumps(vault_server.role_id)}",
             f"  secretId: {json.dumps(vault_server.secret_id)}"]
    for key, group in (("nextcloudSecrets", nextcloud), ("s3Secrets", s3)):
        if group:
            lines.append(f"  {key}:")
            lines += [f"    {k}: {json.dumps(v)}" for k, v in group.items()]
    path = workdir / "record.yaml"
    path.write_text("\n".join(lines) + "\n", "utf-8")
    return path


@pytest.fixture
def vault_probe(workdir, test_ca):
    """probe(kind, conf) runs velmor_vault_probe (built beside the program);
    returns the run and the values it printed (None after an error)."""
    from conftest import BIN, environment, run_program
    probe = pathlib.Path(BIN).parent / "velmor_vault_probe"
    if not probe.exists():
        pytest.skip(f"{probe} is not built")

    def run(kind, conf):
        result = run_program([probe, kind, conf], workdir, environment(test_ca.env()))
        m = re.search(r"^<<<\n(.*)^>>>$", result.out, re.S | re.M)
        return result, (m.group(1).splitlines() if m else None)
    return run


@pytest.fixture
def nextcloud_download(velmor, workdir, vault_server, test_ca, transfer_server):
    """run(group) runs nextcloud download with the password left to Vault
    (the record's nextcloud group, useVault, the vault group given); the
    transfer server records the credentials that the download sends."""
    def run(group):
        conf = write_record(workdir, vault_server, nextcloud=group)
        text = conf.read_text("utf-8")
        dest = workdir / "dest"
        dest.mkdir(exist_ok=True)
        conf.write_text("useVault: true\nnextcloud:\n  login: \"u\"\n  download:\n"
                        f"    url: {json.dumps(transfer_server.url('/plain/f.bak'))}\n"
                        f"    dest: {json.dumps(str(dest))}\n" + text, "utf-8")
        return velmor("nextcloud", "download", "-c", str(conf), env=test_ca.env())
    return run


@pytest.mark.parametrize("secret, key, want", [
    ({"zemt_sync": "Nc-pass-5521", "other": "x"}, None, "Nc-pass-5521"),
    ({"backup": "Nc-pass-5521"}, "backup", "Nc-pass-5521"),
    # the key is matched exactly: a spelling in another case is no match
    ({"Zemt_Sync": "Nc-pass-5521"}, None, ""),
    ({"zemt_sync": None}, None, ""),
], ids=["default-key", "own-key", "other-case", "null"])
def test_nextcloud_password(nextcloud_download, vault_server, transfer_server, secret, key, want):
    import base64
    vault_server.put_secret("secrets", "Internal/Services/Nextcloud", secret)
    group = {"apiKeySecrets": "secrets", "secretPath": "Internal/Services/Nextcloud",
             "secretKey": key or "zemt_sync"}
    run = nextcloud_download(group)
    assert run.status == 0, run.error_log
    sent = "Basic " + base64.b64encode(f"u:{want}".encode()).decode()
    assert transfer_server.seen[-1] == ("GET", "/plain/f.bak", sent)
    vault_lines = [text for prefix, text in logs.entries(run.output_log) if prefix == "VAULT"]
    assert vault_lines == [
        "Получаем данные по Nextcloud",
        *connection_lines(vault_server.url, vault_server.role_id),
        "Вход в vault с помощью approle метода: УСПЕХ!",
        "Подключение к vault: УСПЕХ!",
        "Путь к секрету:secrets/data/Internal/Services/Nextcloud",
        f"Успешное получение пароля пользователя {key or 'zemt_sync'}",
    ]
    everything = run.everything()
    assert "Nc-pass-5521" not in everything and vault_server.secret_id not in everything


@pytest.mark.parametrize("secret, want", [
    ({"AccessId": "AK-778", "SecretKey": "S3-secret-3190"}, ["AK-778", "S3-secret-3190"]),
    # a missing entry is an empty value, not an error
    ({"AccessId": "AK-778"}, ["AK-778", ""]),
], ids=["both", "no-secret-key"])
def test_s3_keys(vault_probe, vault_server, workdir, secret, want):
    vault_server.put_secret("secrets", "Internal/Services/S3/Velmor", secret)
    group = {"apiKeySecrets": "secrets", "secretPath": "Internal/Services/S3/Velmor",
             "accessId": "AccessId", "secretKey": "SecretKey"}
    run, values = vault_probe("s3", write_record(workdir, vault_server, s3=group))
    assert run.status == 0, run.err
    assert values == want
    lines = info_lines(run)
    assert lines[0] == "Получаем данные по S3"
    assert lines[-2:] == ["Путь к секрету:secrets/data/Internal/Services/S3/Velmor",
                          "Успешное получение AccessId - AccessId SecretKey"]
    written = run.output_log + run.error_log
    assert "S3-secret-3190" not in written and vault_server.secret_id not in written


def test_nextcloud_secret_errors(nextcloud_download, vault_server, transfer_server):
    path = "Internal/Services/Nextcloud"
    group = {"apiKeySecrets": "secrets", "secretPath": path}
    run = nextcloud_download(group)
    assert run.status == 1
    assert run.error_log.split(" ", 2)[2] == (
        "Не могу прочитать секрет: нет секрета по пути "
        f"secrets/data/{path} (код ответа 404)\n")
    vault_server.put_secret("secrets", path, {"zemt_sync": 97318642})
    run = nextcloud_download(group)
    assert run.status == 1
    assert run.error_log.split(" ", 2)[2].startswith("Невозможно разобрать JSON секрета: ")
    assert "97318642" not in run.everything()  # no port or id holds 8 such digits
    assert transfer_server.seen == []


@pytest.mark.parametrize("kind, path, secret", [
    ("s3", "Internal/Services/S3/Velmor", {"AccessId": "AK", "unused": [1]}),
])
def test_secret_set_errors(vault_probe, vault_server, workdir, kind, path, secret):
    group = {"apiKeySecrets": "secrets", "secretPath": path}
    conf = write_record(workdir, vault_server, **{kind: group})
    # not there: the read error comes back unchanged
    run, values = vault_probe(kind, conf)
    assert run.status == 3 and values is None
    assert run.err.strip() == ("error: Не могу прочитать секрет: нет секрета по пути "
                               f"secrets/data/{path} (код ответа 404)")
    # a value that is not text
    vault_server.put_secret("secrets", path, secret)
    run, values = vault_probe(kind, conf)
    assert run.status == 3 and values is None
    assert run.err.startswith("error: Невозможно разобрать JSON секрета: "), run.err
    assert "4242" not in run.err


# --- hostile answers ----------------------------------------------------------

def _nested(depth, inner):
    return b'{"a":' * depth + inner + b"}" * depth


@pytest.mark.parametrize("where, status, body, reason", [
    # ~70,000 levels: a recursive walk over this overflows the stack
    ("login", 200, b'{"auth":' + _nested(70000, b'"x"') + b"}",
     "ответ vault: вложенность объектов и массивов глубже 64 уровней"),
    ("read", 200, b'{"data":{"data":' + _nested(70000, b'"Cl-pass-4471"') + b"}}",
     "ответ vault: вложенность объектов и массивов глубже 64 уровней"),
    ("login", 400, b'{"errors":' + b"[" * 70000 + b"]" * 70000 + b"}", "код ответа 400"),
    ("login", 200, b'{"auth":{"client_token":"hvs.t","lease_duration":31337e999}}',
     "ответ vault: число вне допустимого диапазона (на байте "),
    ("read", 200, b'{"data":{"data":{"JENKINS_PASS":31337e999}}}',
     "ответ vault: число вне допустимого диапазона (на байте "),
], ids=["deep-login", "deep-read", "deep-errors", "huge-number-login", "huge-number-read"])
def test_hostile_answer_is_an_ordinary_error(server_secrets, vault_server, where, status, body,
                                             reason):
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", FULL_SECRET)
    vault_server.raw[where] = (status, body)
    run = server_secrets()
    assert run.status == 1, (run.status, run.err[-500:])
    err, = error_lines(run)
    chain = (LOGIN + "Не удалось зайти с помощью approle метода: " if where == "login"
             else "Не могу прочитать секрет: ")
    assert err.startswith(chain), err
    assert reason in err, err
    assert err in run.out
    assert "Внутренняя ошибка" not in run.out + run.err
    assert_secrets_hidden(run, "31337", "Cl-pass-4471", vault_server.secret_id)


def test_echoed_credentials_are_masked(server_secrets, vault_server):
    # A server that quotes the secret id or the token in its refusal: neither
    # may reach the console or a log, the rest of its message does.
    vault_server.echo = True
    run = server_secrets(secret_id="sid-wrong-5e6f7a8b")
    assert run.status == 1
    err, = error_lines(run)
    assert err.endswith("invalid role or secret ID '********'"), err
    assert_secrets_hidden(run, "sid-wrong-5e6f7a8b")

    vault_server.requests.clear()
    vault_server.put_secret("secrets", "Clients/ABC/SRV1", FULL_SECRET)
    vault_server.readable = ["secrets/data/Clients/XYZ/*"]
    run = server_secrets()
    assert run.status == 1
    err, = error_lines(run)
    assert err.endswith("permission denied for token ********"), err
    read, = vault_server.reads()
    assert_secrets_hidden(run, vault_server.secret_id, read.headers["x-vault-token"])

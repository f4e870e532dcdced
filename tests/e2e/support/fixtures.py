"""The servers of the end-to-end suites as pytest fixtures, for both
suites: each conftest imports the ones it offers. All of them listen on
127.0.0.1 only and are stopped by the fixture that started them."""
import secrets

import pytest

from support import ports


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """A certificate authority and a server certificate for 127.0.0.1/localhost."""
    from support.tls import TestCA
    return TestCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="session")
def other_ca(tmp_path_factory):
    """A second authority that signed none of the servers' certificates."""
    from support.tls import TestCA
    return TestCA(tmp_path_factory.mktemp("other-ca"))


@pytest.fixture
def vault_server(test_ca):
    """A Vault stand-in (support/vault_standin.py) with one AppRole
    (role_id/secret_id attributes, random per test) and a KV v2 engine
    "secrets"; its certificate is test_ca's."""
    from support.vault_standin import VaultStandin
    server = VaultStandin(test_ca.server_cert, test_ca.server_key,
                          role_id="role-" + secrets.token_hex(8),
                          secret_id="sid-" + secrets.token_hex(16))
    server.kv2["secrets"] = {}
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def sabre():
    """php-sabre-dav with Nextcloud's chunked upload (support/sabre.py), one
    per test file."""
    from support import sabre as _sabre
    if not _sabre.available():
        pytest.skip("php-cli with php-sabre-dav is not installed (scripts/install-deps.sh)")
    server = _sabre.Sabre().start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def apache(test_ca):
    """Apache httpd with mod_dav (support/apache.py), one per session: WebDAV
    at /remote.php/dav/files/<user>/ over HTTP and HTTPS (test_ca), basic
    authentication with apache.user / apache.password."""
    from support import apache as _apache
    if not _apache.available():
        pytest.skip("apache2 with mod_dav is not installed (scripts/install-deps.sh)")
    server = _apache.Apache(test_ca).start()
    yield server
    server.stop()


@pytest.fixture
def transfer_server():
    """The misbehaving HTTP server of support/transfer_server.py; its /plain/
    path answers HEAD and GET for any name."""
    from support.transfer_server import TransferServer
    server = TransferServer().start()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def postgres_cluster():
    """A private PostgreSQL cluster (support/postgres.py), one per test file;
    the file adds the logins it needs. Skips without PostgreSQL and its ODBC
    driver."""
    from support import postgres
    if not postgres.available():
        pytest.skip("postgresql and odbc-postgresql are not installed")
    server = postgres.Postgres().start()
    yield server
    server.stop()


@pytest.fixture
def odbc_drivers(tmp_path):
    """odbc_drivers({name: library}) writes a test-only ODBC driver list and
    returns the environment that makes unixODBC read it."""
    from support import postgres

    def make(table):
        return postgres.write_driver_list(tmp_path / "odbc", table)
    return make


@pytest.fixture
def closed_port():
    """A loopback port that refuses connections for the whole test
    (support/ports.closed_port)."""
    with ports.closed_port() as port:
        yield port

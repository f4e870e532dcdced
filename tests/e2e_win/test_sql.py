"""The Windows build's SQL client under Wine. Wine's odbc32 hands every ODBC
call to the system's unixODBC, so the Windows programs reach the same real
PostgreSQL driver (psqlodbcw.so) as the native suite, through a test-only
driver list (unixODBC's own ODBCSYSINI/ODBCINSTINI variables), against a
private PostgreSQL cluster on 127.0.0.1 (tests/e2e/support/postgres.py).

What differs from SQL Server on Windows: velmor.exe describes the server
for SQL Server's shared-memory protocol (Server=lpc:<name>), which only
SQL Server's own drivers understand, so velmor.exe itself can only be shown
to pick the driver, to fail clearly and to keep the password hidden. The
batches, the wide text and the result text of the Windows build are run by
velmor_sql_probe.exe (the same runner, given PostgreSQL's connection
description as it is)."""
import os
import pathlib

import pytest

from conftest import BUILD
from support import logs, postgres

SQL_PROBE = pathlib.Path(os.environ.get("VELMOR_SQL_PROBE") or BUILD / "velmor_sql_probe.exe")

USER = "velmor_win"
PASSWORD = "Win;pw}{7-Пароль"
DATABASE = "Бухгалтерия"

pytestmark = pytest.mark.skipif(not postgres.available(),
                                reason="postgresql and odbc-postgresql are not installed")


@pytest.fixture(scope="module")
def pg(postgres_cluster):
    postgres_cluster.add_login(USER, PASSWORD, DATABASE)
    return postgres_cluster


def quote(value):
    return "{" + value.replace("}", "}}") + "}" if any(c in value for c in ";{}") else value


def errors(r):
    return logs.texts(r.error_log, "MSSQL", logs.ERROR)


def assert_no_password(r):
    everything = r.everything()
    for secret in (PASSWORD, PASSWORD.replace("}", "}}")):
        assert secret not in everything


@pytest.fixture
def sql_probe(wine, workdir, pg, odbc_drivers):
    env = odbc_drivers({"PostgreSQL Unicode": postgres.PSQLODBC})
    conn = (f"Driver={{PostgreSQL Unicode}};Server=127.0.0.1;Port={pg.port};"
            f"Database={DATABASE};UID={USER};PWD={quote(PASSWORD)}")

    def run(script_bytes):
        path = workdir / "скрипт.sql"
        path.write_bytes(script_bytes)
        r = wine.run(SQL_PROBE, conn, wine.windows_path(path), PASSWORD, cwd=workdir, env=env)
        assert PASSWORD not in r.out + r.err
        return r
    return run


def test_batches_through_wine_odbc32(sql_probe, pg):
    pg.psql(f'CREATE TABLE IF NOT EXISTS w (i int, s text); ALTER TABLE w OWNER TO "{USER}"',
            db=DATABASE)
    script = ("\ufeffINSERT INTO w VALUES (1, 'Привет'), (2, 'мир, ё')\r\nGO\r\n"
              "SELECT s FROM w ORDER BY i\r\n")
    r = sql_probe(script.encode("utf-8"))
    assert r.status == 0, r
    assert r.answer() == "[Привет мир, ё]"


def test_error_in_second_statement_through_wine_odbc32(sql_probe):
    r = sql_probe(b"SELECT 1; SELECT 1/0\r\n")
    assert r.status == 3, r
    assert r.error().startswith("пакет 1 отклонён сервером: ")
    assert "22012" in r.error()


def test_velmor_picks_the_driver_and_fails_clearly(wine, velmor, pg, odbc_drivers):
    """PostgreSQL's driver registered under the built-in driver's name gets
    velmor.exe's shared-memory description and refuses the server name."""
    env = odbc_drivers({"SQL Server": postgres.PSQLODBC})
    r = velmor("sql", "--servername", "127.0.0.1", "--user", USER, "--sql-password", PASSWORD,
               "--database", DATABASE, "exec-query", "--query", "SELECT 1", env=env)
    assert r.status == 1, r
    errs = errors(r)
    assert len(errs) == 1 and errs[0].startswith("не удалось подключиться к серверу: "), errs
    assert "lpc:127.0.0.1" in errs[0]
    assert_no_password(r)


def test_velmor_without_driver(wine, velmor, odbc_drivers):
    env = odbc_drivers({"PostgreSQL Unicode": postgres.PSQLODBC})
    r = velmor("sql", "--user", USER, "--sql-password", PASSWORD, "exec-query", "--query",
               "SELECT 1", env=env)
    assert r.status == 1, r
    assert errors(r) == ["не найден ODBC-драйвер SQL Server: установите один из драйверов "
                         "\"ODBC Driver 18 for SQL Server\", \"ODBC Driver 17 for SQL Server\", "
                         "\"SQL Server\""]
    assert_no_password(r)

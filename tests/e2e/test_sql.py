"""sql exec-query and sql exec-file against real databases through unixODBC.

No SQL Server can run here. The program is given a test-only driver list
(odbcinst.ini through unixODBC's ODBCSYSINI/ODBCINSTINI) that registers
PostgreSQL's real ODBC driver (psqlodbcw.so) under the name "FreeTDS": on
Linux the program reaches SQL Server over TCP through FreeTDS, whose
connection keywords Server, Port, Database, UID and PWD PostgreSQL's driver
reads the same way (it ignores APP). The server is a private PostgreSQL
cluster on 127.0.0.1 (support/postgres.py).

What differs from SQL Server, and what the tests therefore do not claim:
- the SQL is PostgreSQL's (no PRINT, no T-SQL; RAISE NOTICE plays the
  informational message);
- PostgreSQL runs the statements of one request in one implicit transaction,
  so when a later statement of a batch fails the earlier ones of that batch
  are undone there (SQL Server in auto-commit mode keeps them); batches sent
  as separate requests stay committed on both;
- psqlODBC hands booleans over as characters, not as bit values (bit
  columns as true/false are tested against SQLite's driver in
  src/tools/sql/odbc_sqlite_posix_test.cpp); timestamps come as
  SQL_TYPE_TIMESTAMP and dates as SQL_TYPE_DATE, as SQL Server's datetime and
  date do.

The SQL Server connection descriptions themselves are checked as text by the
unit tests (src/tools/sql/connection_test.cpp)."""

import pytest

from support import logs, postgres
from support.expect import LOG_LINE

USER = "velmor_Админ"
# A password that needs braces in a connection description.
PASSWORD = "Pw;x}{9-Тест"
DATABASE = "Бухгалтерия"

pytestmark = pytest.mark.skipif(not postgres.available(),
                                reason="postgresql and odbc-postgresql are not installed")


@pytest.fixture(scope="module")
def pg(postgres_cluster):
    postgres_cluster.add_login(USER, PASSWORD, DATABASE)
    return postgres_cluster


@pytest.fixture
def sql(velmor, pg, odbc_drivers):
    """sql(command, *flags, password=PASSWORD) runs sql exec-query/exec-file
    against the cluster as USER on DATABASE."""
    env = odbc_drivers({"FreeTDS": postgres.PSQLODBC})

    def run(command, *flags, password=PASSWORD, user=USER, port=None):
        r = velmor("sql", "--servername", "127.0.0.1", "--port", str(port or pg.port),
                   "--user", user, "--sql-password", password, "--database", DATABASE,
                   command, *flags, env=env)
        assert_no_password(r)
        return r
    return run


def assert_no_password(r, password=PASSWORD):
    everything = r.everything()
    for secret in (password, password.replace("}", "}}")):
        assert secret not in everything, f"the password reached the console or a log: {r.out}"


def info(r):
    return logs.texts(r.output_log, "MSSQL")


def errors(r):
    return logs.texts(r.error_log, "MSSQL", logs.ERROR)


def table(pg, name, ddl, rows_sql=None):
    pg.psql(f"DROP TABLE IF EXISTS {name}; CREATE TABLE {name} ({ddl}); "
            f"ALTER TABLE {name} OWNER TO \"{USER}\"", db=DATABASE)
    if rows_sql:
        pg.psql(rows_sql, db=DATABASE)


QUERIES = [
    ("one column, rows in order", "SELECT n FROM generate_series(1, 5) n ORDER BY n", "[1 2 3 4 5]"),
    ("Cyrillic values, not quoted",
     "SELECT s FROM (VALUES (1, 'Привет'), (2, 'мир вокруг')) v(i, s) ORDER BY i",
     "[Привет мир вокруг]"),
    ("numbers in decimal", "SELECT x::numeric(10, 2) FROM (VALUES (1, 12.5), (2, 0.5), (3, -7)) v(i, x) ORDER BY i",
     "[12.50 0.50 -7.00]"),
    ("floating point", "SELECT 1.5::float8 UNION ALL SELECT 100000000::float8", "[1.5 100000000]"),
    ("a date", "SELECT '2024-02-29'::date", "[2024-02-29]"),
    ("a timestamp", "SELECT '2024-02-29 13:05:09.25'::timestamp", "[2024-02-29T13:05:09.25Z]"),
    ("no rows", "SELECT 1 WHERE false", "[]"),
    ("the last batch counts", "SELECT 1\nGO\nSELECT 'второй'\n", "[второй]"),
    ("trailing separator: empty last batch", "SELECT 1\nGO\n", "[]"),
    ("separator with blanks and tabs, CR LF", "SELECT 1\r\n \tGO\t \r\nSELECT 2\r\n", "[2]"),
    ("the first result set of a batch", "SELECT 'a'; SELECT 'b'", "[a]"),
    ("an informational message is no error",
     "DO $$ BEGIN RAISE NOTICE 'к сведению'; END $$; SELECT 5", "[5]"),
]


@pytest.mark.parametrize("name,query,want", QUERIES, ids=[q[0] for q in QUERIES])
def test_query_result(sql, name, query, want):
    r = sql("exec-query", "--query", query)
    assert r.status == 0, r.out + r.error_log
    assert info(r) == ["Работаем с MSSQL", want]
    assert r.out == f"{LOG_LINE}\nРаботаем с MSSQL\n{want}\n"
    assert r.error_log == ""


def test_update_gives_empty_result_and_is_committed(sql, pg):
    table(pg, "upd", "a int", "INSERT INTO upd VALUES (1), (2)")
    r = sql("exec-query", "--query", "UPDATE upd SET a = a * 10")
    assert r.status == 0, r.out
    assert info(r) == ["Работаем с MSSQL", "[]"]
    assert pg.psql("SELECT string_agg(a::text, ',' ORDER BY a) FROM upd", db=DATABASE) == "10,20\n"


FAILING = [
    ("two columns", "SELECT 1, 2",
     "пакет 1: строка 1 результата содержит 2 столбца(ов), а читается только один"),
    ("NULL", "SELECT x FROM (VALUES (1, 'a'), (2, NULL)) v(i, x) ORDER BY i",
     "пакет 1: значение в строке 2 результата равно NULL и не может быть прочитано как текст"),
    # The second statement of a batch fails: the run fails, not only when the
    # first one does.
    ("error in the second statement", "SELECT 1; SELECT 1/0", "пакет 1 отклонён сервером: "),
    ("error in a later batch", "SELECT 1\nGO\nSELECT * FROM nowhere\nGO\nSELECT 3",
     "пакет 2 отклонён сервером: "),
    ("lower-case go is sent as SQL", "SELECT 1\ngo\nSELECT 2", "пакет 1 отклонён сервером: "),
]


@pytest.mark.parametrize("name,query,want", FAILING, ids=[f[0] for f in FAILING])
def test_query_failure(sql, name, query, want):
    r = sql("exec-query", "--query", query)
    assert r.status == 1
    errs = errors(r)
    assert len(errs) == 1 and errs[0].startswith(want), errs
    # Only the start line is information; no result line.
    assert info(r) == ["Работаем с MSSQL"]
    assert r.out == f"{LOG_LINE}\nРаботаем с MSSQL\n{errs[0]}\n"


def test_error_in_second_statement_among_rows(sql, pg):
    """The first statement returns rows, the second fails while the server
    sends its own rows: the error still fails the run."""
    r = sql("exec-query", "--query",
            "SELECT 1; SELECT 10 / (3 - n) FROM generate_series(1, 5) n")
    assert r.status == 1
    assert "пакет 1 отклонён сервером: " in r.error_log


def test_later_batch_fails_earlier_batches_stay_committed(sql, pg, workdir):
    table(pg, "kept", "a int")
    script = workdir / "script.sql"
    script.write_text("INSERT INTO kept VALUES (1)\nGO\nINSERT INTO kept VALUES (2)\nGO\n"
                      "INSERT INTO nowhere VALUES (3)\nGO\nINSERT INTO kept VALUES (4)\n", "utf-8")
    r = sql("exec-file", "--file-path", "script.sql")
    assert r.status == 1
    errs = errors(r)
    assert len(errs) == 1
    assert errs[0].startswith("При выполнении скрипта возникла ошибка пакет 3 отклонён сервером: ")
    assert "nowhere" in errs[0]
    assert pg.psql("SELECT string_agg(a::text, ',' ORDER BY a) FROM kept", db=DATABASE) == "1,2\n"


def test_exec_file_prints_the_result_twice(sql, pg, workdir):
    table(pg, "names", "i int, s text")
    # A BOM, CR LF line ends, Cyrillic, a blank batch, a lower-case go inside
    # a string.
    script = ("\ufeffINSERT INTO names VALUES (1, 'Иван'), (2, 'go')\r\nGO\r\n\r\n  \r\nGO\r\n"
              "SELECT s FROM names ORDER BY i\r\n")
    (workdir / "скрипт.sql").write_bytes(script.encode("utf-8"))
    r = sql("exec-file", "--file-path", "скрипт.sql")
    assert r.status == 0, r.out + (r.error_log or "")
    assert r.out == f"{LOG_LINE}\nРаботаем с MSSQL\n[Иван go]\n[Иван go]\n"
    assert info(r) == ["Работаем с MSSQL", "[Иван go]"]
    assert r.error_log == ""


def test_missing_script_file(sql, workdir):
    r = sql("exec-file", "--file-path", "нет такого.sql")
    assert r.status == 1
    errs = errors(r)
    assert len(errs) == 1 and errs[0].startswith("При чтении файла нет такого.sql возникла ошибка "), errs


def test_wrong_password_masked(sql):
    r = sql("exec-query", "--query", "SELECT 1", password="Wrong;pass}")
    assert r.status == 1
    errs = errors(r)
    assert len(errs) == 1 and errs[0].startswith("не удалось подключиться к серверу: "), errs
    assert_no_password(r, "Wrong;pass}")


def test_no_driver_installed(velmor, odbc_drivers):
    env = odbc_drivers({"PostgreSQL Unicode": postgres.PSQLODBC})
    r = velmor("sql", "--user", "sa", "--sql-password", PASSWORD, "exec-query", "--query", "SELECT 1",
               env=env)
    assert r.status == 1
    assert errors(r) == ["не найден ODBC-драйвер SQL Server: установите один из драйверов "
                         "\"ODBC Driver 18 for SQL Server\", \"ODBC Driver 17 for SQL Server\", "
                         "\"FreeTDS\""]
    assert_no_password(r)


@pytest.mark.skipif(postgres.TDSODBC is None, reason="tdsodbc is not installed")
def test_freetds_nothing_listening(velmor, odbc_drivers, closed_port):
    """FreeTDS, the real driver, against a loopback port where nothing listens."""
    env = odbc_drivers({"FreeTDS": postgres.TDSODBC})
    r = velmor("sql", "--servername", "127.0.0.1", "--port", str(closed_port), "--user", "sa",
               "--sql-password", PASSWORD, "--database", "master", "exec-query", "--query",
               "SELECT 1", env=env, timeout=120)
    assert r.status == 1
    errs = errors(r)
    assert len(errs) == 1 and errs[0].startswith("не удалось подключиться к серверу: "), errs
    assert "SQLSTATE" in errs[0]
    assert_no_password(r)

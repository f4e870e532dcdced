"""Runs a private PostgreSQL cluster for scripts/demo.sh, outside pytest:

    python3 sql_serve.py FOLDER

starts the cluster of postgres.py on 127.0.0.1 with one login (a random
password) that owns the database "demo", registers PostgreSQL's ODBC driver
in a driver list of its own under the name FreeTDS (one of the names the
program looks for on Linux; no SQL Server runs here) and writes FOLDER/sql.env
(SQL_PORT, SQL_USER, SQL_PASSWORD, SQL_DATABASE and the unixODBC variables
that select that driver list, one shell assignment a line), then serves until
it gets SIGTERM or SIGINT."""
import pathlib
import secrets
import shlex
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from support import postgres  # noqa: E402
from support.serve import publish, until_stopped  # noqa: E402


def serve(folder):
    folder = pathlib.Path(folder)
    if not postgres.available():
        sys.exit("postgresql and odbc-postgresql are not installed (scripts/install-deps.sh)")
    pg = postgres.Postgres().start()
    try:
        user, password = "backup_operator", secrets.token_urlsafe(12)
        pg.add_login(user, password, "demo")
        values = postgres.write_driver_list(folder / "odbc", {"FreeTDS": postgres.PSQLODBC})
        values.update(SQL_PORT=str(pg.port), SQL_USER=user, SQL_PASSWORD=password,
                      SQL_DATABASE="demo")
        publish(folder / "sql.env", "".join(f"{k}={shlex.quote(v)}\n" for k, v in values.items()))
        until_stopped()
    finally:
        pg.stop()


if __name__ == "__main__":
    serve(sys.argv[1])

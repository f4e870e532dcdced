"""A private PostgreSQL cluster for the SQL suites: initdb and pg_ctl in a
temporary folder, listening on 127.0.0.1 only, on a port that was free a
moment before. PostgreSQL refuses to run as root, so under root (CI) the
cluster belongs to the unprivileged account "nobody".

The cluster stands in for SQL Server, which cannot run here; the ODBC driver
of PostgreSQL (odbc-postgresql) is the real driver the programs talk to. A
test-only driver list (odbcinst.ini, found through unixODBC's own ODBCSYSINI
and ODBCINSTINI variables) registers it under the name of a SQL Server
driver."""
import glob
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile

from support.ports import free_port

PG_BIN = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
ODBC_DIRS = glob.glob("/usr/lib/*-linux-gnu/odbc") + ["/usr/lib/odbc"]


def odbc_driver(name):
    """The path of a driver library of unixODBC's folder, or None."""
    for d in ODBC_DIRS:
        p = os.path.join(d, name)
        if os.path.exists(p):
            return p
    return None


PSQLODBC = odbc_driver("psqlodbcw.so")
TDSODBC = odbc_driver("libtdsodbc.so")


def available():
    return bool(PG_BIN) and PSQLODBC is not None and shutil.which("psql") is not None


def write_driver_list(folder, drivers):
    """A test-only driver list in folder: {name: library path or None}
    (None: the section without a library). Returns the environment that makes
    unixODBC read it and nothing else."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    text = ""
    for name, lib in drivers.items():
        text += f"[{name}]\n"
        if lib:
            text += f"Driver={lib}\n"
    (folder / "odbcinst.ini").write_text(text, "utf-8")
    (folder / "odbc.ini").write_text("", "utf-8")
    return {"ODBCSYSINI": str(folder), "ODBCINSTINI": "odbcinst.ini",
            "ODBCINI": str(folder / "odbc.ini"), "HOME": str(folder)}


class Postgres:
    """start() initialises and starts the cluster; psql(sql, db) runs SQL as
    its superuser; stop() stops it and removes the folder."""

    def __init__(self):
        self.bin = PG_BIN[-1]
        self.dir = tempfile.mkdtemp(prefix="velmor-pg-")
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        self.as_user = []
        if os.geteuid() == 0:
            os.chmod(self.dir, 0o755)
            nobody = pwd.getpwnam("nobody")
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
            self.as_user = ["runuser", "-u", "nobody", "--"]

    def _run(self, *cmd, input=None):
        return subprocess.run([*self.as_user, *cmd], input=input, capture_output=True, check=True,
                              cwd=self.dir, env=dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8"))

    def start(self):
        self._run(os.path.join(self.bin, "initdb"), "-D", self.data, "-U", "postgres",
                  "-E", "UTF8", "--locale=C.UTF-8", "--auth-local=trust",
                  "--auth-host=scram-sha-256")
        opts = f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 -c fsync=off"
        self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-o", opts, "-w",
                  "-l", os.path.join(self.dir, "log"), "start")
        return self

    def psql(self, sql, db="postgres"):
        """Runs SQL over the Unix socket as the superuser; returns stdout."""
        r = self._run("psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", self.dir,
                      "-p", str(self.port), "-U", "postgres", "-d", db, "-c", sql)
        return r.stdout.decode("utf-8")

    def add_login(self, user, password, database):
        """A login with a password (sent over TCP) that owns a new database."""
        def lit(s):
            return "'" + s.replace("'", "''") + "'"

        def ident(s):
            return '"' + s.replace('"', '""') + '"'
        self.psql(f"CREATE ROLE {ident(user)} LOGIN PASSWORD {lit(password)}")
        self.psql(f"CREATE DATABASE {ident(database)} OWNER {ident(user)}")

    def stop(self):
        try:
            self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w",
                      "stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

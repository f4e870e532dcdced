#!/usr/bin/env bash
# A script of 10,000 batches of one small INSERT each, run by velmor's
# sql exec-file through ODBC against a private PostgreSQL cluster on
# 127.0.0.1, beside psql -f of the same statements over TCP to the same
# server. Both send one statement per round trip. PostgreSQL's ODBC driver is
# registered under the name of the SQL Server driver that velmor looks for
# on Linux (FreeTDS) in a test-only driver list (tests/e2e/support/postgres.py).
# Several rounds each, the table emptied before every round; the best and the
# median time of each are printed with the ratios (velmor / psql; the target
# is <= 1.5).
#
# Usage: bench/sql.sh [VELMOR]
#   VELMOR  the program (default: $VELMOR_BIN, then build/velmor)
# Environment:
#   ROUNDS   rounds per program (default 5)
#   BATCHES  batches in the script (default 10000)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=${1:-${VELMOR_BIN:-$here/../build/velmor}}
[[ -x $bin ]] || { echo "velmor not found; build it or pass its path" >&2; exit 2; }

exec /usr/bin/python3 - "$bin" "${ROUNDS:-5}" "${BATCHES:-10000}" "$here/../tests/e2e" <<'PY'
import os, resource, statistics, subprocess, sys, tempfile, time
bin, rounds, batches, support = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
sys.path.insert(0, support)
from support import postgres

if not postgres.available():
    sys.exit("postgresql and odbc-postgresql are needed (scripts/install-deps.sh)")
user, password, db = "bench", "bench-Pa55", "bench"
pg = postgres.Postgres().start()
try:
    pg.add_login(user, password, db)
    pg.psql(f'CREATE TABLE t (i int, s text); ALTER TABLE t OWNER TO "{user}"', db=db)
    work = tempfile.mkdtemp(prefix="velmor-bench-sql-")
    os.chmod(work, 0o755)
    stmts = [f"INSERT INTO t VALUES ({i}, 'строка номер {i}')" for i in range(batches)]
    with open(os.path.join(work, "batches.sql"), "w", encoding="utf-8") as f:
        f.write("".join(s + "\nGO\n" for s in stmts[:-1]) + stmts[-1] + "\n")
    with open(os.path.join(work, "psql.sql"), "w", encoding="utf-8") as f:
        f.write("".join(s + ";\n" for s in stmts))
    env = dict(os.environ, **postgres.write_driver_list(os.path.join(work, "odbc"),
                                                        {"FreeTDS": postgres.PSQLODBC}))
    velmor = [bin, "sql", "--servername", "127.0.0.1", "--port", str(pg.port), "--user", user,
              "--sql-password", password, "--database", db, "exec-file", "--file-path",
              "batches.sql"]
    psql = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(pg.port),
            "-U", user, "-d", db, "-f", "psql.sql"]
    psql_env = dict(os.environ, PGPASSWORD=password)

    def once(cmd, env):
        pg.psql("TRUNCATE t", db=db)
        ru = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.monotonic()
        r = subprocess.run(cmd, cwd=work, env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        dt = time.monotonic() - t
        ru2 = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu[cmd[0]].append(ru2.ru_utime - ru.ru_utime + ru2.ru_stime - ru.ru_stime)
        if r.returncode != 0:
            sys.exit(f"{cmd[0]} failed: {r.stderr.decode()[-2000:]}")
        n = int(pg.psql("SELECT count(*) FROM t", db=db))
        if n != batches:
            sys.exit(f"{cmd[0]} inserted {n} rows, not {batches}")
        return dt

    times = {"velmor": [], "psql": []}
    cpu = {bin: [], "psql": []}
    for _ in range(rounds):
        times["psql"].append(once(psql, psql_env))
        times["velmor"].append(once(velmor, env))
    for (name, ts), c in zip(times.items(), (cpu[bin], cpu["psql"])):
        print(f"{name:7s} best {min(ts):7.3f} s  median {statistics.median(ts):7.3f} s  "
              f"client CPU median {statistics.median(c):6.3f} s  ({batches} batches, {rounds} rounds)")
    print(f"ratio velmor/psql: best {min(times['velmor']) / min(times['psql']):.2f}  "
          f"median {statistics.median(times['velmor']) / statistics.median(times['psql']):.2f}"
          "  (target <= 1.5)")
finally:
    pg.stop()
PY

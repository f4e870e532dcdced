"""What the 1C suites of both builds (tests/e2e/test_onec.py natively,
tests/e2e_win/test_onec.py under Wine) run and expect: the createdb command
lines with their secrets, the arguments that the stand-ins of 1cv8.exe and
rac.exe must get for them, and the texts of the client's log."""
CLUSTER_PASS = "Кл-пароль-7f3a"
DB_PASS = "db-P@ss 91c2"  # with a blank, and still one argument
UID = "6c2d1e5a-93c1-4a2b-9b7e-0f1d2c3b4a59"

# The log prefix of each command.
PREFIX = {"onec": "1C создание базы", "rac": "RAC создание базы"}

# What the 1cv8.exe stand-in writes into its log.
SUCCESS_LOG = "Создание информационной базы успешно завершено"
FAILURE_LOG = ("Ошибка при выполнении операции с информационной базой\n"
               "Ошибка СУБД: Cannot open database \"buh\" requested by the login.")


def createdb_args(command, *extra):
    """onec createdb or rac createdb (command "onec" or "rac") of the
    infobase buh on sql01 through the cluster srv1c, with a cluster user
    and both passwords, then extra."""
    cluster = ["--cluster-uid", UID] if command == "rac" else []
    return [command, "createdb", "--server", "srv1c", *cluster, "--cluster-user", "admin",
            "--cluster-pass", CLUSTER_PASS, "--db-name", "buh", "--db-server", "sql01",
            "--db-pass", DB_PASS, *extra]


def onec_call(log):
    """The client's arguments for createdb_args("onec"), its log at log."""
    return ["CREATEINFOBASE", "Srvr=tcp://srv1c:1541;", "SUsr=admin;", f"SPwd={CLUSTER_PASS};",
            "SQLYOffs=2000;", "SchJobDn=Y;", "Ref=buh;", "LicDstr=Y;", "DBMS=MSSQLServer;",
            "DBSrvr=sql01;", "DB=buh;", "DBUID=_1CSrvUsr1;", f"DBPwd={DB_PASS};", "CrSQLDB=Y;",
            "Locale=ru_RU", f"/Out {log}"]


# rac.exe's arguments for createdb_args("rac").
RAC_CALL = [
    "infobase", "create", "--create-database", "--license-distribution=allow", "--locale=ru",
    "--scheduled-jobs-deny=on", "--name=buh", "--db-server=sql01", "--db-name=buh",
    "--db-user=_1CSrvUsr1", f"--db-pwd={DB_PASS}", "--dbms=MSSQLServer", "srv1c:1545",
    f"--cluster={UID}", "--cluster-user=admin", f"--cluster-pwd={CLUSTER_PASS}",
    "--date-offset=2000"]


def assert_no_secrets(run):
    """Neither password anywhere on the console or in the logs."""
    everything = run.everything()
    for secret in (CLUSTER_PASS, DB_PASS):
        assert secret not in everything

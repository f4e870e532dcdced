"""onec createdb and rac createdb against stand-ins of the platform's programs
(support/onec_standin.py) installed under a test install root, with the
running cluster manager and administration service reported by the wmic
stand-in."""
import concurrent.futures
import pathlib
import re
import socket

import pytest

from support import onec_standin, wmic_standin
from support.probe import answer
from support.onec_standin import FAILURE_LOG, SUCCESS_LOG, VERSION

SYSTEM_PATH = "/usr/bin:/bin"
CLUSTER_PASS = "Кл-пароль-7f3a"
DB_PASS = "db-P@ss-91c2"
UID = "6c2d1e5a-93c1-4a2b-9b7e-0f1d2c3b4a59"
MASK = "********"


class Setup:
    def __init__(self, tmp_path, temp=None):
        self.root = tmp_path / "1cv8"
        self.platform = onec_standin.Platform(self.root)
        self.wmic = tmp_path / "wmic-bin"
        self.temp = temp or tmp_path / "temp"
        self.temp.mkdir(exist_ok=True)
        # The name under which earlier releases kept the client's log.
        self.old_log = self.temp / "onec.log"
        self.running([["rmngr.exe", str(self.platform.rmngr)], ["ras.exe", str(self.platform.ras)]])

    def running(self, table):
        wmic_standin.install(self.wmic, table)

    def env(self):
        return {"PATH": str(self.wmic) + ":" + SYSTEM_PATH, "VELMOR_TEST_ONEC_ROOT": str(self.root),
                "TMPDIR": str(self.temp)}

    def client_log(self):
        """The log file named to the client in its last call: a name of its
        own in the temporary folder."""
        last = self.platform.calls()[-1][-1]
        assert last.startswith("/Out ")
        log = pathlib.Path(last[len("/Out "):])
        assert log.parent == self.temp
        assert re.fullmatch(r"onec-[0-9a-f]{16}\.log", log.name), log
        return log


@pytest.fixture
def setup(tmp_path):
    return Setup(tmp_path)


def onec_args(*extra):
    return ["onec", "createdb", "--server", "srv1c", "--cluster-user", "admin",
            "--cluster-pass", CLUSTER_PASS, "--db-name", "buh", "--db-server", "sql01",
            "--db-pass", DB_PASS, *extra]


def rac_args(*extra):
    return ["rac", "createdb", "--server", "srv1c", "--cluster-uid", UID, "--cluster-user",
            "admin", "--cluster-pass", CLUSTER_PASS, "--db-name", "buh", "--db-server", "sql01",
            "--db-pass", DB_PASS, *extra]


LINE = re.compile(r"\[[^]]*\]\[(?:Инфо|Ошибка)\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)")


def messages(log):
    """The texts of the log's entries, prefix and time stamp cut off; lines
    that belong to a text of several lines stay with it."""
    out = []
    for line in (log or "").split("\n")[:-1]:
        m = LINE.fullmatch(line)
        if m:
            out.append(m.group(1))
        else:
            out[-1] += "\n" + line
    return out


def no_secrets(run):
    everything = run.everything()
    for secret in (CLUSTER_PASS, DB_PASS):
        assert secret not in everything


# --- onec createdb -----------------------------------------------------------

@pytest.mark.parametrize("delay", [0, 0.5])
def test_onec_creates_the_infobase(velmor, setup, delay):
    setup.platform.configure("1cv8", verdict="success", delay=delay)
    r = velmor(*onec_args(), env=setup.env())
    assert r.status == 0, r.out + r.err
    log = setup.client_log()
    assert setup.platform.calls() == [[
        "CREATEINFOBASE", "Srvr=tcp://srv1c:1541;", "SUsr=admin;", f"SPwd={CLUSTER_PASS};",
        "SQLYOffs=2000;", "SchJobDn=Y;", "Ref=buh;", "LicDstr=Y;", "DBMS=MSSQLServer;",
        "DBSrvr=sql01;", "DB=buh;", "DBUID=_1CSrvUsr1;", f"DBPwd={DB_PASS};", "CrSQLDB=Y;",
        "Locale=ru_RU", f"/Out {log}"]]
    onec = str(setup.platform.onec)
    got = messages(r.output_log)
    assert got[:6] == ["Работаем с 1C, создаём базу", "Начало создания базы",
                       "Формирование аргументов", "Запуск создания базы", f"Версия 1С: {VERSION}",
                       f"Запуск программы {onec}"]
    assert got[6] == "Ждём логи"
    assert got[8:] == [f"Лог файл {log} удалён", "База успешно создалась"]
    assert str(len(SUCCESS_LOG.encode())) in got[7]
    assert f"{onec} CREATEINFOBASE Srvr=tcp://srv1c:1541; SUsr=admin; SPwd={MASK}; " in r.out
    assert f"DBPwd={MASK}; CrSQLDB=Y; Locale=ru_RU /Out {log}\n" in r.out
    assert not log.exists()
    assert list(setup.temp.iterdir()) == []
    assert r.error_log == ""
    no_secrets(r)


def test_onec_empty_server_is_this_host_and_postgres_has_no_offset(velmor, setup):
    r = velmor("onec", "createdb", "--db-name", "buh", "--dbms", "PostgreSQL", "--jobs-unblock",
               "--db-pass", DB_PASS, env=setup.env())
    assert r.status == 0, r.out + r.err
    [call] = setup.platform.calls()
    assert call[1:3] == [f"Srvr=tcp://{socket.gethostname().upper()}:1541;", "SchJobDn=N;"]
    assert "SQLYOffs=2000;" not in call
    assert "DBMS=PostgreSQL;" in call


def test_onec_a_log_without_the_success_text_is_the_error(velmor, setup):
    # A client that repeats the connection string in its report.
    text = FAILURE_LOG + f"\nСтрока соединения: SPwd={CLUSTER_PASS}; DBPwd={DB_PASS};"
    setup.platform.configure("1cv8", verdict="failure", failure_text=text)
    r = velmor(*onec_args(), env=setup.env())
    assert r.status == 1
    masked = text.replace(CLUSTER_PASS, MASK).replace(DB_PASS, MASK)
    assert "Ошибка создания базы: " + masked in r.error_log
    log = setup.client_log()
    assert f"Лог файл {log} удалён" in messages(r.output_log)
    assert "База успешно создалась" not in r.output_log
    assert not log.exists()
    no_secrets(r)


def test_onec_a_failing_client_leaves_no_log(velmor, setup):
    # The log of a client that failed stayed behind.
    setup.platform.configure("1cv8", verdict="failure", exit=1, echo=True,
                             output="Не удалось соединиться с сервером\n")
    r = velmor(*onec_args(), env=setup.env())
    assert r.status == 1
    [error] = messages(r.error_log)
    assert error.startswith("Ошибка создания базы: \nВывод команды: ")
    assert f"SPwd={MASK};\n" in r.error_log
    assert "Не удалось соединиться с сервером\n\nОшибка: программа завершилась с кодом 1" \
        in r.error_log
    assert "Ждём логи" not in r.output_log
    log = setup.client_log()
    assert f"Лог файл {log} удалён" in messages(r.output_log)
    assert list(setup.temp.iterdir()) == []
    no_secrets(r)


# A log that an earlier run left in the temporary folder (under the
# name that runs used to share) was read as this run's result whenever the
# client wrote its own a moment after it ended.
@pytest.mark.parametrize("old,verdict,delay,status", [
    (SUCCESS_LOG, "failure", 0.5, 1),
    (SUCCESS_LOG, "failure", 0, 1),
    (FAILURE_LOG, "success", 0.5, 0),
])
def test_onec_a_log_left_by_an_earlier_run_is_not_this_runs_result(velmor, setup, old, verdict,
                                                                    delay, status):
    setup.old_log.write_text(old, encoding="utf-8")
    setup.platform.configure("1cv8", verdict=verdict, delay=delay)
    r = velmor(*onec_args(), env=setup.env())
    assert r.status == status, r.out + r.err
    if status:
        assert messages(r.error_log) == ["Ошибка создания базы: " + FAILURE_LOG]
        assert "База успешно создалась" not in r.output_log
    else:
        assert messages(r.output_log)[-1] == "База успешно создалась"
    assert not setup.client_log().exists()
    # Someone else's file stays as it was.
    assert setup.old_log.read_text(encoding="utf-8") == old


def test_onec_two_runs_at_once_each_read_their_own_log(velmor, tmp_path):
    # Two runs shared one log file, so one could take the other's
    # verdict for its own.
    temp = tmp_path / "temp"
    slow, quick = Setup(tmp_path / "slow", temp), Setup(tmp_path / "quick", temp)
    slow.platform.configure("1cv8", verdict="success", delay=1.5)
    quick.platform.configure("1cv8", verdict="failure", delay=0.3)
    work = {}
    for name in ("slow", "quick"):
        work[name] = tmp_path / name / "work"
        work[name].mkdir()
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        runs = {name: pool.submit(velmor, *onec_args(), env=s.env(), cwd=work[name])
                for name, s in (("slow", slow), ("quick", quick))}
        slow_run, quick_run = runs["slow"].result(), runs["quick"].result()
    assert slow_run.status == 0, slow_run.out + slow_run.err
    assert messages(slow_run.output_log)[-1] == "База успешно создалась"
    assert quick_run.status == 1
    assert messages(quick_run.error_log) == ["Ошибка создания базы: " + FAILURE_LOG]
    assert slow.client_log() != quick.client_log()
    assert list(temp.iterdir()) == []


@pytest.mark.parametrize("table,message", [
    ([["ras.exe", "C:\\x\\ras.exe"]], "Ошибка: процесс rmngr.exe не найден"),
    ([["rmngr.exe", "/opt/1cv8/8.3.9.2170/bin/rmngr.exe"]],
     "Не удалось определить версию 1С по пути /opt/1cv8/8.3.9.2170/bin/rmngr.exe"),
])
def test_onec_without_a_usable_cluster_manager_nothing_runs(velmor, setup, table, message):
    setup.running(table)
    r = velmor(*onec_args(), env=setup.env())
    assert r.status == 1
    assert message in r.error_log
    assert setup.platform.calls() == []


def test_onec_a_version_without_its_client(velmor, setup, tmp_path):
    other = onec_standin.Platform(tmp_path / "elsewhere", "8.3.24.1467")
    setup.running([["rmngr.exe", str(other.rmngr)]])
    r = velmor(*onec_args(), env=setup.env())
    assert r.status == 1
    missing = setup.root / "8.3.24.1467" / "bin" / "1cv8.exe"
    assert f"Ошибка создания базы: Не могу найти 1С по пути {missing}" in r.error_log
    assert setup.platform.calls() == [] and other.calls() == []


# --- rac createdb ------------------------------------------------------------

def test_rac_creates_the_infobase_with_the_client_beside_the_service(velmor, setup):
    setup.platform.configure("rac", cluster=UID)
    r = velmor(*rac_args(), env=setup.env())
    assert r.status == 0, r.out + r.err
    assert setup.platform.calls() == [[
        "infobase", "create", "--create-database", "--license-distribution=allow",
        "--locale=ru", "--scheduled-jobs-deny=on", "--name=buh", "--db-server=sql01",
        "--db-name=buh", "--db-user=_1CSrvUsr1", f"--db-pwd={DB_PASS}", "--dbms=MSSQLServer",
        "srv1c:1545", f"--cluster={UID}", "--cluster-user=admin",
        f"--cluster-pwd={CLUSTER_PASS}", "--date-offset=2000"]]
    # Nothing is logged after the client's start.
    assert messages(r.output_log) == [
        "Работаем с RAC, создаём базу 1С", "Начало создания базы", "Формирование аргументов",
        "Запуск создания базы", f"Запуск программы {setup.platform.rac}"]
    assert f"--db-pwd={MASK} --dbms=MSSQLServer srv1c:1545 --cluster={UID} " \
           f"--cluster-user=admin --cluster-pwd={MASK} --date-offset=2000\n" in r.out
    assert r.error_log == ""
    no_secrets(r)


def test_rac_with_a_version_needs_no_service(velmor, setup):
    setup.running([])
    r = velmor("rac", "createdb", "--ver", VERSION, "--cluster-uid", UID, "--db-name", "buh",
               "--dbms", "PostgreSQL", "--jobs-unblock", "--db-pass", DB_PASS, env=setup.env())
    assert r.status == 0, r.out + r.err
    [call] = setup.platform.calls()
    assert call[5] == "--scheduled-jobs-deny=off"
    assert call[12:] == [f"{socket.gethostname().upper()}:1545", f"--cluster={UID}"]


def test_rac_a_version_without_its_client(velmor, setup):
    r = velmor(*rac_args("--ver", "8.3.20.2180"), env=setup.env())
    assert r.status == 1
    path = setup.root / "8.3.20.2180" / "bin" / "rac.exe"
    assert f"Ошибка создания базы: Не найден файл rac.exe по пути {path}" in r.error_log
    assert "Начало создания базы" not in r.output_log
    assert setup.platform.calls() == []


def test_rac_without_a_running_service(velmor, setup):
    setup.running([["rmngr.exe", str(setup.platform.rmngr)]])
    r = velmor(*rac_args(), env=setup.env())
    assert r.status == 1
    assert "Ошибка создания базы: Возможно не запущена и/или не установлена служба RAS" \
        in r.error_log
    assert setup.platform.calls() == []


@pytest.mark.parametrize("settings,tail", [
    ({"fail": "Ошибка соединения с сервером администрирования", "echo": True},
     "Ошибка соединения с сервером администрирования\n\nОшибка: программа завершилась с кодом 1"),
    ({"cluster": "00000000-0000-0000-0000-000000000000"},
     f"Кластер с идентификатором {UID} не найден\n\nОшибка: программа завершилась с кодом 255"),
    ({"nomarker": "infobase created\n"}, "infobase created\n\nОшибка: \n"),
])
def test_rac_failures_carry_the_output(velmor, setup, settings, tail):
    setup.platform.configure("rac", **settings)
    r = velmor(*rac_args(), env=setup.env())
    assert r.status == 1
    assert "Ошибка создания базы: Вывод команды: " in r.error_log
    assert tail in r.error_log + "\n"
    if settings.get("echo"):
        assert f"--cluster-pwd={MASK}\n" in r.error_log
    no_secrets(r)


# --- both --------------------------------------------------------------------

@pytest.mark.parametrize("command", ["onec", "rac"])
@pytest.mark.parametrize("dbms", ["mssqlserver", "Postgresql", ""])
def test_dbms_must_be_spelled_exactly(velmor, setup, command, dbms):
    args = onec_args if command == "onec" else rac_args
    r = velmor(*args("--dbms", dbms), env=setup.env())
    assert r.status == 1
    assert messages(r.error_log) == ["Неправильно указан параметр dbms"]
    assert setup.platform.calls() == []
    assert not (setup.wmic / "calls.txt").exists()


@pytest.mark.parametrize("command", ["onec", "rac"])
def test_a_config_file_without_dbms_is_refused(velmor, setup, workdir, command):
    group = "onec" if command == "onec" else "rac"
    (workdir / "c.yaml").write_text(
        f"{group}:\n  clusterUID: {UID}\n  createdb:\n    dbname: buh\n    dbpass: x\n",
        encoding="utf-8")
    r = velmor(*(onec_args if command == "onec" else rac_args)("-c", "c.yaml"), env=setup.env())
    assert r.status == 1
    assert messages(r.error_log) == ["Неправильно указан параметр dbms"]
    assert setup.platform.calls() == []


# --- the running platform ------------------------------------------------------

@pytest.mark.parametrize("path,version,folder", [
    ("/opt/1cv8/8.3.22.1709/bin/rmngr.exe", "8.3.22.1709", "/opt/1cv8/8.3.22.1709/bin"),
    ("/srv/1cv8//8.3.24.14670/bin/rmngr", "8.3.24.1467", "/srv/1cv8/8.3.24.14670/bin"),
])
def test_version_and_folder_of_the_running_cluster_manager(probe, setup, path, version, folder):
    setup.running([["ragent.exe", "/x/8.3.99.9999/ragent.exe"], ["rmngr.exe", path],
                   ["rmngr.exe", "/opt/1cv8/8.3.20.2180/bin/rmngr.exe"]])
    for command, want, line in (("onec-version", version, f"Версия 1С: {version}"),
                                ("onec-folder", folder, f"Папка 1С: {folder}")):
        r = probe(command, env=setup.env())
        assert r.status == 0, r.err
        assert answer(r) == want
        assert messages(r.output_log) == [line]


@pytest.mark.parametrize("command", ["onec-version", "onec-folder"])
def test_no_running_cluster_manager_ends_the_run(probe, setup, command):
    setup.running([["ras.exe", str(setup.platform.ras)]])
    r = probe(command, env=setup.env())
    assert r.status == 1
    [error] = messages(r.error_log)
    assert error.startswith("Ошибка: процесс rmngr.exe не найден")
    assert answer(r) is None

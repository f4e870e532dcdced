"""onec createdb and rac createdb natively, with the running cluster manager
and administration service reported by the wmic stand-in. The POSIX build
keeps the platform under /opt/1cv8, which the suite leaves alone: here rac
runs beside the service that wmic reports (the stand-ins of tests/tools), and the
cases that need the client under the install root (onec createdb's runs, rac
with --ver) are unit tests with a fake host (src/tools/onec/onec_test.cpp,
src/tools/rac/rac_test.cpp) and run for real under Wine
(tests/e2e_win/test_onec.py)."""
import re

import pytest

from support import standins
from support.probe import answer

SYSTEM_PATH = "/usr/bin:/bin"
# Where the POSIX build looks for the platform's versions.
INSTALL_ROOT = "/opt/1cv8"
CLUSTER_PASS = "Кл-пароль-7f3a"
DB_PASS = "db-P@ss-91c2"
UID = "6c2d1e5a-93c1-4a2b-9b7e-0f1d2c3b4a59"
MASK = "********"


class Setup:
    def __init__(self, tmp_path, temp=None):
        self.root = tmp_path / "1cv8"
        self.platform = standins.Platform(self.root)
        self.wmic = tmp_path / "wmic-bin"
        standins.wmic(self.wmic, [])
        self.temp = temp or tmp_path / "temp"
        self.temp.mkdir(exist_ok=True)
        self.running([["rmngr.exe", str(self.platform.rmngr)], ["ras.exe", str(self.platform.ras)]])

    def running(self, table):
        standins.processes(self.wmic, table)

    def env(self):
        return {"PATH": str(self.wmic) + ":" + SYSTEM_PATH, "TMPDIR": str(self.temp)}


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
    other = standins.Platform(tmp_path / "elsewhere", "8.3.24.1467")
    setup.running([["rmngr.exe", str(other.rmngr)]])
    r = velmor(*onec_args(), env=setup.env())
    assert r.status == 1
    missing = f"{INSTALL_ROOT}/8.3.24.1467/bin/1cv8.exe"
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


def test_rac_a_version_without_its_client(velmor, setup):
    r = velmor(*rac_args("--ver", "8.3.20.2180"), env=setup.env())
    assert r.status == 1
    path = f"{INSTALL_ROOT}/8.3.20.2180/bin/rac.exe"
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
    ({"fail": "Ошибка соединения с сервером администрирования", "echo": 1},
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

"""onec createdb and rac createdb natively, with the cluster manager and the
administration service running (stand-ins of tests/tools, each test's
program among them alone: support/running.py). The POSIX build keeps the
platform under /opt/1cv8, which the suite leaves alone: here rac runs beside
the running service, and
the cases that need the client under the install root (onec createdb's runs,
rac with --ver) are unit tests with a fake host (src/tools/onec/onec_test.cpp,
src/tools/rac/rac_test.cpp) and run for real under Wine
(tests/e2e_win/test_onec.py)."""
import pytest

from support import logs, standins
from support.expect import MASK
from support.onec import PREFIX, RAC_CALL, UID, assert_no_secrets, createdb_args
from support.probe import answer

SYSTEM_PATH = "/usr/bin:/bin"
# Where the POSIX build looks for the platform's versions.
INSTALL_ROOT = "/opt/1cv8"


class Setup:
    """The platform's stand-ins in a temporary folder, the one that runs and
    another version; running lists the stand-ins that run (at first the
    platform's rmngr.exe and ras.exe)."""

    def __init__(self, tmp_path):
        self.root = tmp_path
        self.platform = standins.Platform(tmp_path / "1cv8")
        self.other = standins.Platform(tmp_path / "elsewhere", "8.3.24.1467")
        self.temp = tmp_path / "temp"
        self.temp.mkdir()
        self.running = [self.platform.rmngr, self.platform.ras]

    def service(self, *parts):
        """A stand-in that keeps running, placed at root/<parts>."""
        return standins.install("service", self.root.joinpath(*parts))

    def env(self):
        return {"PATH": SYSTEM_PATH, "TMPDIR": str(self.temp)}

    def run(self, velmor, *args):
        return velmor(*args, env=self.env(), running=self.running)

    def nothing_ran(self):
        return self.platform.calls() == [] and self.other.calls() == []


@pytest.fixture
def setup(tmp_path):
    return Setup(tmp_path)


# --- runs that end before a client starts ------------------------------------------

# command, extra arguments, the processes running (None: the platform's
# rmngr.exe and ras.exe), the start of the error, whether the command had
# logged its start ("Начало создания базы": rac looks for its client first).
@pytest.mark.parametrize("command,extra,running,error,started", [
    pytest.param("onec", [], lambda s: [s.platform.ras],
                 "Ошибка: процесс rmngr.exe не найден среди запущенных процессов", True,
                 id="onec-no-cluster-manager"),
    pytest.param("onec", [], lambda s: [s.service("opt", "1cv8", "8.3.9.2170", "bin", "rmngr.exe")],
                 "Не удалось определить версию 1С по пути {root}/opt/1cv8/8.3.9.2170/bin/rmngr.exe",
                 True, id="onec-no-version"),
    # The client of the running version is looked for under the install root,
    # not beside the cluster manager.
    pytest.param("onec", [], lambda s: [s.other.rmngr],
                 f"Ошибка создания базы: Не могу найти 1С по пути {INSTALL_ROOT}/8.3.24.1467/bin/"
                 "1cv8.exe", True, id="onec-version-without-client"),
    pytest.param("rac", ["--ver", "8.3.20.2180"], None,
                 f"Ошибка создания базы: Не найден файл rac.exe по пути {INSTALL_ROOT}/8.3.20.2180/"
                 "bin/rac.exe", False, id="rac-version-without-client"),
    pytest.param("rac", [], lambda s: [s.platform.rmngr],
                 "Ошибка создания базы: Возможно не запущена и/или не установлена служба RAS",
                 False, id="rac-no-service"),
])
def test_refused_before_a_client_runs(velmor, setup, command, extra, running, error, started):
    if running:
        setup.running = running(setup)
    r = setup.run(velmor, *createdb_args(command, *extra))
    assert r.status == 1
    [text] = logs.messages(r.error_log, PREFIX[command], logs.ERROR)
    assert text.startswith(error.format(root=setup.root)), text
    logged = logs.texts(r.output_log, PREFIX[command])
    assert ("Начало создания базы" in logged) == started
    assert not any(t.startswith("Запуск программы") for t in logged)
    assert setup.nothing_ran()


@pytest.mark.parametrize("command", ["onec", "rac"])
@pytest.mark.parametrize("dbms", ["mssqlserver", "Postgresql", ""])
def test_dbms_must_be_spelled_exactly(velmor, setup, command, dbms):
    r = setup.run(velmor, *createdb_args(command, "--dbms", dbms))
    assert r.status == 1
    assert logs.texts(r.error_log, PREFIX[command], logs.ERROR) == [
        "Неправильно указан параметр dbms"]
    assert setup.nothing_ran()


@pytest.mark.parametrize("command", ["onec", "rac"])
def test_a_config_file_without_dbms_is_refused(velmor, setup, workdir, command):
    (workdir / "c.yaml").write_text(
        f"{command}:\n  clusterUID: {UID}\n  createdb:\n    dbname: buh\n    dbpass: x\n",
        encoding="utf-8")
    r = setup.run(velmor, *createdb_args(command, "-c", "c.yaml"))
    assert r.status == 1
    assert logs.texts(r.error_log, PREFIX[command], logs.ERROR) == [
        "Неправильно указан параметр dbms"]
    assert setup.nothing_ran()


# --- rac createdb ------------------------------------------------------------

def test_rac_creates_the_infobase_with_the_client_beside_the_service(velmor, setup):
    setup.platform.configure("rac", cluster=UID)
    r = setup.run(velmor, *createdb_args("rac"))
    assert r.status == 0, r.out + r.err
    assert setup.platform.calls() == [RAC_CALL]
    # Nothing is logged after the client's start.
    assert logs.texts(r.output_log, PREFIX["rac"]) == [
        "Работаем с RAC, создаём базу 1С", "Начало создания базы", "Формирование аргументов",
        "Запуск создания базы", f"Запуск программы {setup.platform.rac}"]
    assert f"--db-pwd={MASK} --dbms=MSSQLServer srv1c:1545 --cluster={UID} " \
           f"--cluster-user=admin --cluster-pwd={MASK} --date-offset=2000\n" in r.out
    assert r.error_log == ""
    assert_no_secrets(r)


@pytest.mark.parametrize("settings,tail", [
    ({"fail": "Ошибка соединения с сервером администрирования", "echo": 1},
     "Ошибка соединения с сервером администрирования\n\nОшибка: программа завершилась с кодом 1"),
    ({"cluster": "00000000-0000-0000-0000-000000000000"},
     f"Кластер с идентификатором {UID} не найден\n\nОшибка: программа завершилась с кодом 255"),
    ({"nomarker": "infobase created\n"}, "infobase created\n\nОшибка: "),
])
def test_rac_failures_carry_the_output(velmor, setup, settings, tail):
    setup.platform.configure("rac", **settings)
    r = setup.run(velmor, *createdb_args("rac"))
    assert r.status == 1
    [error] = logs.messages(r.error_log, PREFIX["rac"], logs.ERROR)
    assert error.startswith("Ошибка создания базы: Вывод команды: ")
    assert error.endswith(tail)
    if settings.get("echo"):
        assert f"--cluster-pwd={MASK}\n" in error
    assert_no_secrets(r)


# --- the running platform ------------------------------------------------------

@pytest.mark.parametrize("parts,version,folder", [
    (("opt", "1cv8", "8.3.22.1709", "bin"), "8.3.22.1709", "opt/1cv8/8.3.22.1709/bin"),
    (("srv", "1cv8", "8.3.24.14670", "bin"), "8.3.24.1467", "srv/1cv8/8.3.24.14670/bin"),
])
@pytest.mark.parametrize("command", ["onec-version", "onec-folder"])
def test_version_and_folder_of_the_running_cluster_manager(probe, setup, command, parts, version,
                                                           folder):
    setup.running = [setup.service("x", "8.3.99.9999", "ragent.exe"),
                     setup.service(*parts, "rmngr.exe"),
                     setup.service("opt", "1cv8", "8.3.20.2180", "bin", "rmngr.exe")]
    folder = f"{setup.root}/{folder}"
    want, line = {"onec-version": (version, f"Версия 1С: {version}"),
                  "onec-folder": (folder, f"Папка 1С: {folder}")}[command]
    r = setup.run(probe, command)
    assert r.status == 0, r.err
    assert answer(r) == want
    assert logs.texts(r.output_log, "Проба") == [line]


@pytest.mark.parametrize("command", ["onec-version", "onec-folder"])
def test_no_running_cluster_manager_ends_the_run(probe, setup, command):
    setup.running = [setup.platform.ras]
    r = setup.run(probe, command)
    assert r.status == 1
    assert logs.texts(r.error_log, "Проба", logs.ERROR) == [
        "Ошибка: процесс rmngr.exe не найден среди запущенных процессов"]
    assert answer(r) is None

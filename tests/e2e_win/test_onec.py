"""onec createdb and rac createdb of the Windows build, with stand-ins of
1cv8.exe and rac.exe (tests/tools) at their real place,
C:\\Program Files\\1cv8\\<version>\\bin, inside the Wine prefix, beside the
stand-ins of the cluster manager and the administration service, which run
from there while a test needs them."""
import random
import re
import shutil

import pytest

from conftest import MASK, ONEC_STANDIN, RAC_STANDIN
from support import logs
from support import standins as standin_files
from support.onec import (DB_PASS, FAILURE_LOG, PREFIX, RAC_CALL, SUCCESS_LOG, UID,
                          assert_no_secrets, createdb_args, onec_call)


def messages(log, command="onec", kind=logs.INFO):
    """The texts of a createdb log (command "onec" or "rac")."""
    return logs.messages(log, PREFIX[command], kind)


@pytest.fixture(scope="module")
def temp_log(wine, tmp_path_factory):
    """The log file under the name that earlier releases shared, in the
    Windows temporary folder: (Windows path, Unix path)."""
    from conftest import PROBE
    r = wine.run(PROBE, "temp-dir", cwd=tmp_path_factory.mktemp("temp-dir"))
    assert r.status == 0, r
    path = r.answer().rstrip("\\") + "\\onec.log"
    return path, wine.unix_path(path)


def client_log(platform, wine, temp_log):
    """The log named to the client in its last call: (Windows path, Unix
    path), a name of its own beside the old shared one."""
    last = platform.calls()[-1][-1]
    assert last.startswith("/Out ")
    path = last[len("/Out "):]
    folder, _, name = path.rpartition("\\")
    assert folder == temp_log[0].rpartition("\\")[0]
    assert re.fullmatch(r"onec-[0-9a-f]{16}\.log", name), path
    return path, wine.unix_path(path)


class Platform:
    """A platform version installed at C:\\Program Files\\1cv8\\<version>\\bin
    with both stand-ins; the version is new for each test, since several
    suites may share the prefix."""

    def __init__(self, wine, version):
        self.version = version
        self.folder = wine.drive_c / "Program Files" / "1cv8" / version
        self.bin = self.folder / "bin"
        self.bin.mkdir(parents=True)
        shutil.copy2(ONEC_STANDIN, self.bin / "1cv8.exe")
        shutil.copy2(RAC_STANDIN, self.bin / "rac.exe")
        self.win_bin = f"C:\\Program Files\\1cv8\\{version}\\bin"

    def configure(self, program, **settings):
        standin_files.configure(self.bin, program, **settings)

    def calls(self):
        return standin_files.calls(self.bin)


def new_version():
    return f"8.3.{random.randint(10, 99)}.{random.randint(1000, 9999)}"


@pytest.fixture
def platform(wine, temp_log):
    p = Platform(wine, new_version())
    temp_log[1].unlink(missing_ok=True)
    yield p
    shutil.rmtree(p.folder, ignore_errors=True)
    temp_log[1].unlink(missing_ok=True)


@pytest.fixture
def running(platform, processes):
    """running(paths) starts the 1C server's processes from the Windows
    paths (a stand-in is placed where none lies); by default rmngr.exe and
    ras.exe of the test's platform. velmor then finds those and no other."""

    def make(paths=None):
        if paths is None:
            paths = [platform.win_bin + "\\rmngr.exe", platform.win_bin + "\\ras.exe"]
        processes(*paths)
    return make


@pytest.mark.parametrize("delay", [0, 700])
def test_onec_creates_the_infobase(velmor, wine, platform, running, temp_log, delay):
    platform.configure("1cv8", verdict="success", delay=delay)
    running()
    r = velmor(*createdb_args("onec"))
    assert r.status == 0, r
    log, unix_log = client_log(platform, wine, temp_log)
    assert platform.calls() == [onec_call(log)]
    got = messages(r.output_log)
    assert got[4:7] == [f"Версия 1С: {platform.version}",
                        f"Запуск программы {platform.win_bin}\\1cv8.exe", "Ждём логи"]
    assert got[8:] == [f"Лог файл {log} удалён", "База успешно создалась"]
    assert str(len(SUCCESS_LOG.encode())) in got[7]
    assert not unix_log.exists()
    assert r.error_log == ""
    assert_no_secrets(r)


def test_onec_a_log_without_the_success_text_is_the_error(velmor, wine, platform, running,
                                                          temp_log):
    text = f"Ошибка СУБД: нет доступа\nСтрока: DBPwd={DB_PASS};"
    platform.configure("1cv8", verdict="failure", failure_text=text)
    running()
    r = velmor(*createdb_args("onec"))
    assert r.status == 1
    assert messages(r.error_log, kind=logs.ERROR) == [
        "Ошибка создания базы: " + text.replace(DB_PASS, MASK)]
    assert not client_log(platform, wine, temp_log)[1].exists()
    assert_no_secrets(r)


def test_onec_a_failing_client_leaves_no_log(velmor, wine, platform, running, temp_log):
    # The log of a client that failed stayed behind.
    platform.configure("1cv8", verdict="failure", exit=3, echo=1)
    running()
    r = velmor(*createdb_args("onec"))
    assert r.status == 1
    log, unix_log = client_log(platform, wine, temp_log)
    [error] = messages(r.error_log, kind=logs.ERROR)
    assert error.startswith("Ошибка создания базы: \nВывод команды: CREATEINFOBASE\n")
    assert error.endswith(f"\nDBPwd={MASK};\nCrSQLDB=Y;\nLocale=ru_RU\n/Out {log}\n\n"
                          "Ошибка: программа завершилась с кодом 3")
    assert f"Лог файл {log} удалён" in messages(r.output_log)
    assert not unix_log.exists()
    assert_no_secrets(r)


# A log that an earlier run left in the temporary folder (under the
# name that runs used to share) was read as this run's result whenever the
# client wrote its own a moment after it ended.
@pytest.mark.parametrize("old,verdict,delay,status", [
    (SUCCESS_LOG, "failure", 700, 1),
    (SUCCESS_LOG, "failure", 0, 1),
    (FAILURE_LOG, "success", 700, 0),
])
def test_onec_a_log_left_by_an_earlier_run_is_not_this_runs_result(
        velmor, wine, platform, running, temp_log, old, verdict, delay, status):
    temp_log[1].write_text(old, encoding="utf-8")
    platform.configure("1cv8", verdict=verdict, delay=delay)
    running()
    r = velmor(*createdb_args("onec"))
    assert r.status == status, r
    if status:
        assert messages(r.error_log, kind=logs.ERROR) == ["Ошибка создания базы: " + FAILURE_LOG]
        assert "База успешно создалась" not in r.output_log
    else:
        assert messages(r.output_log)[-1] == "База успешно создалась"
    assert not client_log(platform, wine, temp_log)[1].exists()
    assert temp_log[1].read_text(encoding="utf-8") == old  # someone else's, left alone


def test_onec_a_version_without_its_client(velmor, platform, running):
    other = new_version()
    running([f"C:\\Program Files (x86)\\1cv8\\{other}\\bin\\rmngr.exe"])
    r = velmor(*createdb_args("onec"))
    assert r.status == 1
    assert messages(r.error_log, kind=logs.ERROR) == [
        f"Ошибка создания базы: Не могу найти 1С по пути C:\\Program Files\\1cv8\\{other}\\bin\\1cv8.exe"]
    assert platform.calls() == []


def test_rac_with_the_client_beside_the_service(velmor, platform, running):
    platform.configure("rac", cluster=UID)
    running()
    r = velmor(*createdb_args("rac"))
    assert r.status == 0, r
    assert platform.calls() == [RAC_CALL]
    assert messages(r.output_log, "rac")[-1] == f"Запуск программы {platform.win_bin}\\rac.exe"
    assert_no_secrets(r)


def test_rac_with_a_version(velmor, platform, running):
    running([])
    r = velmor(*createdb_args("rac", "--ver", platform.version, "--dbms", "PostgreSQL"))
    assert r.status == 0, r
    [call] = platform.calls()
    assert "--dbms=PostgreSQL" in call and "--date-offset=2000" not in call
    missing = new_version()
    r = velmor(*createdb_args("rac", "--ver", missing))
    assert r.status == 1
    assert messages(r.error_log, "rac", logs.ERROR) == [
        f"Ошибка создания базы: Не найден файл rac.exe по пути C:\\Program Files\\1cv8\\{missing}\\bin\\rac.exe"]


@pytest.mark.parametrize("settings,tail", [
    ({"fail": "Ошибка соединения с сервером администрирования", "echo": 1},
     "Ошибка соединения с сервером администрирования\n\nОшибка: программа завершилась с кодом 1"),
    ({"nomarker": "infobase created\n"}, "infobase created\n\nОшибка: "),
])
def test_rac_failures_carry_the_output(velmor, platform, running, settings, tail):
    platform.configure("rac", **settings)
    running()
    r = velmor(*createdb_args("rac"))
    assert r.status == 1
    [error] = messages(r.error_log, "rac", logs.ERROR)
    assert error.startswith("Ошибка создания базы: Вывод команды: ")
    assert error.endswith(tail)
    assert_no_secrets(r)


@pytest.mark.parametrize("command", ["onec", "rac"])
def test_dbms_must_be_spelled_exactly(velmor, platform, running, command):
    running()
    r = velmor(*createdb_args(command, "--dbms", "mssqlserver"))
    assert r.status == 1
    assert messages(r.error_log, command, logs.ERROR) == ["Неправильно указан параметр dbms"]
    assert platform.calls() == []


# Versions of their own: other suites place platforms in the shared prefix too.
OTHER = new_version()


@pytest.mark.parametrize("started,version,folder", [
    (f"C:\\Program Files\\1cv8\\{OTHER}\\bin", OTHER, f"C:\\Program Files\\1cv8\\{OTHER}\\bin"),
    (f"C:\\Program Files (x86)\\1cv8\\{OTHER}7\\bin", OTHER,
     f"C:\\Program Files (x86)\\1cv8\\{OTHER}7\\bin"),
])
def test_version_and_folder_of_the_running_cluster_manager(probe, running, started, version,
                                                           folder):
    running([started + "\\rmngr.exe"])
    for command, want in (("onec-version", version), ("onec-folder", folder)):
        r = probe(command)
        assert r.status == 0, r
        assert r.answer() == want

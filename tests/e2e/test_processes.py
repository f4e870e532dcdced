"""Child programs and the host, driven through velmor_probe: the process lookup
in the system's process list, the runner's child environment and PATH search,
the host name and the temporary folder."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from support.probe import PROBE, answer, error, script
from support import running, standins
from support.run import run as run_program

SYSTEM_PATH = "/usr/bin:/bin"
RMNGR = ("1cv8", "8.3.24.1467", "bin", "rmngr.exe")
RMNGR_OLD = ("1cv8", "8.3.22.1709", "bin", "RMNGR.EXE")
RMNGR_RU = ("Программы", "1С Предприятие", "8.3.20.2180", "bin", "rmngr.exe")
RAGENT = ("1cv8", "ragent.exe")


@pytest.fixture
def server(tmp_path):
    """server(*parts) places the stand-in of a process that keeps running at
    tmp_path/server/<parts>; the probe is run among those it is given."""
    return lambda *parts: standins.install("service", tmp_path.joinpath("server", *parts))


# --- the process lookup ------------------------------------------------------------

@pytest.mark.parametrize("layout,name,found", [
    ([RMNGR], "rmngr.exe", 0),
    ([RAGENT, RMNGR, RMNGR_OLD], "rmngr.exe", 1),   # the first listed; letter case aside
    ([RMNGR_RU], "RMNGR.exe", 0),
])
def test_process_path_is_the_first_listed_process(probe, server, layout, name, found):
    paths = [server(*parts) for parts in layout]
    r = probe("process-path", name, running=paths)
    assert r.status == 0, r
    assert answer(r) == str(paths[found])
    assert r.error_log == ""


@pytest.mark.parametrize("layout,name", [
    ([], "rmngr.exe"),
    ([RAGENT, ("1cv8", "bin", "rmngr.exe.old")], "rmngr.exe"),
    ([RMNGR], "x' or name='rmngr.exe"),                  # the name is compared whole
])
def test_no_such_process_is_an_error_left_to_the_caller(probe, server, layout, name):
    r = probe("process-path", name, running=[server(*parts) for parts in layout])
    assert r.status == 3
    assert error(r) == f"процесс {name} не найден среди запущенных процессов"
    assert r.error_log == ""


def test_a_process_of_another_account_asks_for_administrator_rights(server):
    # The service runs as root; the lookup as an account without the right
    # to read where its executable lies.
    if not running.as_root():
        pytest.skip("needs root to run the lookup as another account")
    rmngr = server(*RMNGR)
    work = tempfile.mkdtemp(prefix="velmor-nobody-")
    os.chmod(work, 0o777)
    try:
        r = run_program(running.among([rmngr], [
            "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            PROBE, "process-path", "rmngr.exe"]), work)
        assert r.status == 1, r
        [line] = r.error_log.splitlines()
        assert line.startswith("[Проба][Ошибка]")
        message = line.split(" ", 2)[2]
        assert re.fullmatch(r"При поиске процесса rmngr\.exe произошла ошибка: нет прав прочитать "
                            r"путь к исполняемому файлу процесса \(PID \d+\): readlink "
                            r"/proc/\d+/exe: Permission denied\. Запустите velmor от имени "
                            r"администратора", message), message
        assert message + "\n" in r.out
        assert answer(r) is None
    finally:
        shutil.rmtree(work)


# --- the child program's surroundings (POSIX) --------------------------------

def test_the_child_gets_empty_input_the_pipe_only_and_default_sigpipe(probe, workdir):
    # ls, not a loop over readlink: a command substitution opens a pipe itself.
    child = script(workdir / "env.sh", r'''
ls -l /proc/$$/fd
grep '^SigIgn:' /proc/$$/status
''')
    r = probe("run", str(child))
    assert r.status == 0, r.err
    fds = {}
    sigign = None
    for line in answer(r).splitlines():
        if " -> " in line:
            left, target = line.split(" -> ", 1)
            fds[int(left.split()[-1])] = target
        elif line.startswith("SigIgn:"):
            sigign = int(line.split()[1], 16)
    assert fds[0] == "/dev/null"
    assert fds[1].startswith("pipe:") and fds[2] == fds[1]
    leaked = {n: t for n, t in fds.items() if n > 2 and t.startswith("pipe:")}
    assert leaked == {}, "pipe ends leaked into the child"
    assert sigign is not None and not sigign & (1 << (13 - 1)), "SIGPIPE ignored in the child"


def test_many_interleaved_writes_keep_their_order(probe, workdir):
    child = script(workdir / "chatty.sh", '''
i=0
while [ $i -lt 300 ]; do echo "out $i"; echo "err $i" >&2; i=$((i+1)); done
exit 4
''')
    r = probe("run", str(child))
    assert r.status == 3
    assert "4" in error(r)
    want = "".join("out %d\nerr %d\n" % (i, i) for i in range(300))
    assert answer(r) == want


def test_a_child_killed_by_a_signal_is_an_error(probe, workdir):
    child = script(workdir / "dies.sh", 'echo before\nkill -9 $$\n')
    r = probe("run", str(child))
    assert r.status == 3
    assert "9" in error(r)
    assert answer(r).startswith("before")


def test_bare_names_are_found_through_absolute_path_folders_only(probe, workdir, tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    script(first / "tool", "echo wrong\n", executable=False)   # not runnable: passed over
    script(second / "tool", 'echo "found $1"\n')
    script(workdir / "local", "echo from the current folder\n")
    path = ":.:%s:%s:%s" % (first, second, SYSTEM_PATH)

    r = probe("run", " tool ", "--", "a b", env={"PATH": path})
    assert r.status == 0, r.err
    assert answer(r) == "found a b\n"
    assert r.out.splitlines()[1:3] == ["Запуск программы tool", "%s a b" % (second / "tool")]
    assert "Запуск программы tool\n" in r.output_log

    r = probe("run", "local", env={"PATH": path})
    assert r.status == 3
    assert "local" in error(r) and "PATH" in error(r)
    assert "from the current folder" not in r.out


def test_secrets_stay_off_the_console_and_the_logs(probe, workdir):
    child = script(workdir / "argv.sh", 'for a in "$@"; do echo "[$a]"; done\n')
    secret = "Pa ss;w0rd"
    r = probe("run", str(child), "--hide", secret, "--", "/P", secret, "Pwd=%s;" % secret)
    assert r.status == 0, r.err
    console = r.out.split("<<<")[0]
    assert secret not in console
    assert "%s /P ******** Pwd=********;" % child in console
    assert secret not in r.output_log and "/P" not in r.output_log
    assert answer(r) == "[/P]\n[%s]\n[Pwd=%s;]\n" % (secret, secret)


# --- the host ----------------------------------------------------------------

def test_host_name_is_upper_case(probe):
    r = probe("hostname")
    assert r.status == 0
    assert answer(r) == subprocess.run(["hostname"], capture_output=True, text=True)\
        .stdout.strip().upper()


def test_lower_case_host_name_comes_back_upper_case(probe):
    from support.probe import PROBE
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare")
    proc = subprocess.run([unshare, "--uts", "sh", "-c", 'hostname "$1" && exec "$2" hostname',
                           "sh", "srv-1c.example", PROBE], capture_output=True, text=True)
    if proc.returncode != 0 and "hostname" not in proc.stdout:
        pytest.skip("cannot make a host name namespace here: " + proc.stderr.strip())
    assert proc.returncode == 0, proc.stderr
    assert "<<<\nSRV-1C.EXAMPLE\n>>>" in proc.stdout


def test_is_administrator_is_false_off_windows(probe):
    r = probe("is-administrator")
    assert r.status == 0
    assert answer(r) == "false"


@pytest.mark.parametrize("tmpdir,want", [
    (None, "/tmp"),
    ("", "/tmp"),
    ("/var/tmp/", "/var/tmp"),
    ("/srv/scratch//", "/srv/scratch"),
    ("/", "/"),
])
def test_temp_dir(probe, tmpdir, want):
    env = {k: v for k, v in os.environ.items() if k != "TMPDIR"}
    if tmpdir is not None:
        env["TMPDIR"] = tmpdir
    from support.probe import PROBE
    proc = subprocess.run([PROBE, "temp-dir"], env=env, capture_output=True, text=True)
    assert proc.returncode == 0
    assert proc.stdout == "<<<\n%s\n>>>\n" % want

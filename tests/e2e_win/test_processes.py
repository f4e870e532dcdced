"""Child programs of the Windows build: RunProgram's CreateProcessW command
line read back by real Windows children, the PATH search with PATHEXT, the
merged output and the exit status, the masked console line; ProcessPath
in the process list with stand-ins that keep running from their paths (and
Wine's own wmic switched off), and the administrator check through a net
stand-in found first on the PATH."""
import pytest

from conftest import ECHO_ARGS, MASK, NET_STANDIN, PROBE

ARGUMENT_LISTS = [
    ["plain", "two words", ""],
    ['say "hi"', '"', '""', "ends with quote\"", 'a\\"b', 'a\\\\"b'],
    ["trailing\\", "blank and trailing\\", "double trailing\\\\", "\\", "\\\\server\\share\\"],
    ["Привет, мир", "путь\\к файлу", "ё"],
    ["tab\there", "line\nfeed", "%PATH%", "^&|<>()", "*?", "--flag=value with blank"],
    ["/P\"pass word\"", "/Out\"C:\\Temp\\out file.txt\"", "Srvr=\"srv\";Ref=\"база\";"],
]


def children(wine):
    """The two children: velmor_probe splits its command line with
    CommandLineToArgvW, echo_args with the C runtime."""
    return [(wine.windows_path(PROBE), ["child-args"]), (wine.windows_path(ECHO_ARGS), [])]


@pytest.mark.parametrize("args", ARGUMENT_LISTS)
def test_every_argument_reaches_the_child_as_given(wine, probe, args):
    for child, lead in children(wine):
        r = probe("run", child, "--", *lead, *args)
        assert r.status == 0, r
        assert r.answer() == "".join(f"[{a}]\n" for a in args), child
        # The console line: the resolved program and the arguments as they are.
        assert r.out.splitlines()[2] == " ".join([child, *lead, *args]).split("\n")[0]
        assert r.output_log.endswith(f" Запуск программы {child}\n")


@pytest.mark.parametrize("status", [0, 7, 255])
def test_merged_output_in_order_and_the_exit_status(wine, probe, status):
    r = probe("run", wine.windows_path(PROBE), "--", "child-streams", str(status))
    assert r.answer() == "out 1\nerr 1\nout 2\nerr 2\n"
    if status == 0:
        assert r.status == 0 and r.error() is None
    else:
        assert r.status == 3
        assert r.error() == f"программа завершилась с кодом {status}"
    assert r.error_log == ""


def test_child_input_is_empty(wine, probe):
    r = probe("run", wine.windows_path(PROBE), "--", "child-stdin")
    assert r.status == 0, r
    assert r.answer() == "stdin 0\n"


def test_hidden_values_stay_off_the_console_and_the_logs(wine, probe):
    secret = "Пароль 42"
    child = wine.windows_path(ECHO_ARGS)
    r = probe("run", child, "--hide", secret, "--hide", "", "--",
              "/N", "admin", f'/P"{secret}"', f"Pwd={secret};Srvr=srv")
    assert r.status == 0, r
    assert r.out.splitlines()[2] == f'{child} /N admin /P"{MASK}" Pwd={MASK};Srvr=srv'
    # The child itself got the value; only what velmor prints hides it.
    assert r.answer() == f'[/N]\n[admin]\n[/P"{secret}"]\n[Pwd={secret};Srvr=srv]\n'
    assert secret not in r.output_log + r.error_log + r.err
    assert secret not in r.out.replace(r.answer(), "")


@pytest.fixture
def tools(wine):
    """echo_args.exe in a folder with blanks and Cyrillic letters on C:."""
    folder = wine.c_folder("Мои утилиты 1С")
    (folder / "echo_args.exe").write_bytes(ECHO_ARGS.read_bytes())
    return folder


@pytest.mark.parametrize("winepath,program,found", [
    ("{dir}", "echo_args", "{dir}\\echo_args.exe"),
    ('"{dir}"', "echo_args", "{dir}\\echo_args.exe"),          # a PATH entry in quotes
    # The name is trimmed; the extension is matched without regard to case.
    ("C:\\nothing;{dir}\\", " echo_args.EXE \r", "{dir}\\echo_args.EXE"),
    ("", "{dir}\\echo_args", "{dir}\\echo_args.exe"),          # a path without its extension
    ("", "{dir}/echo_args.exe", "{dir}/echo_args.exe"),
])
def test_programs_are_found_with_the_windows_search(wine, probe, tools, winepath, program, found):
    folder = wine.windows_path(tools)
    env = {"WINEPATH": winepath.format(dir=folder)} if winepath else None
    r = probe("run", program.format(dir=folder), "--", "x y", env=env)
    assert r.status == 0, r
    assert r.answer() == "[x y]\n"
    assert r.out.splitlines()[2] == found.format(dir=folder) + " x y"


def test_the_working_folder_is_not_searched(wine, probe, tools):
    r = probe("run", "echo_args", "--", "x", cwd=tools)
    assert r.status == 3
    assert r.error() == 'программа "echo_args" не найдена в PATH'
    assert r.out.splitlines()[2] == "echo_args x"


# --- the process lookup ------------------------------------------------------------

@pytest.fixture
def places(wine):
    """Windows paths of a server's processes, in folders of this test's own:
    (name, Windows path) for rmngr.exe of two versions, one of them spelled
    in capitals, ragent.exe, and rmngr.exe in a folder with Cyrillic letters
    and blanks on D:."""
    c = wine.windows_path(wine.c_folder("Program Files"))
    d = wine.windows_path(wine.d_folder("Программы"))
    return {"rmngr": f"{c}\\1cv8\\8.3.24.1467\\bin\\rmngr.exe",
            "RMNGR": f"{c}\\1cv8\\8.3.22.1709\\bin\\RMNGR.EXE",
            "ragent": f"{c}\\1cv8\\ragent.exe",
            "ru": f"{d}\\1С Предприятие\\8.3.20.2180\\bin\\rmngr.exe"}


@pytest.mark.parametrize("started,name,found", [
    (["rmngr"], "rmngr.exe", "rmngr"),
    (["ragent", "rmngr", "RMNGR"], "rmngr.exe", "rmngr"),   # the first listed; letter case aside
    (["ru"], "RMNGR.exe", "ru"),
])
def test_process_path_is_the_first_listed_process(probe, processes, places, started, name, found):
    processes(*(places[p] for p in started))
    r = probe("process-path", name)
    assert r.status == 0, r
    assert r.answer() == places[found]
    assert r.error_log == "" and r.output_log == ""


@pytest.mark.parametrize("started", [[], ["ragent"]])
def test_no_such_process_is_an_error_left_to_the_caller(probe, processes, places, started):
    processes(*(places[p] for p in started))
    r = probe("process-path", "rmngr.exe")
    assert r.status == 3
    assert r.error() == "процесс rmngr.exe не найден среди запущенных процессов"
    assert r.error_log == ""


def test_wine_has_no_wmic_here(wine, workdir):
    # What every test of the suite relies on: a lookup that still asked wmic
    # would fail.
    r = wine.run("wmic", "process", "where", "name='wineserver.exe'", "get", "executablepath",
                 cwd=workdir)
    assert r.status != 0, r
    assert "ExecutablePath" not in r.out


# --- net session ---------------------------------------------------------------

@pytest.mark.parametrize("admin", [True, False])
def test_is_administrator_asks_net_session(wine, probe, standins, admin):
    folder = standins(NET_STANDIN)
    if admin:
        (folder / "admin").write_bytes(b"")
    r = probe("is-administrator", env={"WINEPATH": wine.windows_path(folder)})
    assert r.status == 0, r
    assert r.answer() == ("true" if admin else "false")
    call, = (folder / "calls.txt").read_text("utf-8").splitlines()
    assert call.endswith(" session")
    assert "Access is denied" not in r.out + r.err

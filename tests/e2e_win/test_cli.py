"""velmor.exe as a Windows user runs it: the program's name in command-line
errors, arguments taken from the Unicode command line, UTF-8 on the console
and in the logs, the logs in the working folder, the configuration file
given as a Windows path."""
import pytest

from support.expect import LOG_LINE


@pytest.mark.parametrize("args,stderr", [
    (["--bogus"], "velmor.exe: error: unknown flag --bogus\n"),
    (["publication"], "velmor.exe: error: missing flags: --db=STRING\n"),
    (["--login", "x", "nextcloud", "upload"], "velmor.exe: error: unknown flag --login\n"),
    # Cyrillic words come back intact: they were read from the Unicode command line.
    (["--база"], "velmor.exe: error: unknown flag --база\n"),
    (["sql", "--port", "Пять тысяч", "exec-query", "--query", "q"],
     'velmor.exe: error: --port: expected a valid 64 bit int but got "Пять тысяч"\n'),
])
def test_command_line_errors(velmor, args, stderr):
    r = velmor(*args)
    assert r.status == 1
    assert r.err == stderr
    assert r.out == ""  # a refused command line is no run: the logs stay as they were


def test_help_names_the_program_as_started(velmor):
    r = velmor("s-3", "upload", "--help")
    assert r.status == 0 and r.err == ""
    assert "Использование: velmor.exe s-3 upload [флаги]" in r.out


@pytest.mark.parametrize("args", [
    ["plain"],
    ["Привет, мир", "ёжик"],
    ["with blank", "", "tab\there", 'quote"inside', "trailing\\", "trail blank\\",
     'a\\\\"b', "\\\\server\\share\\", "%PATH%", "^&|<>"],
])
def test_arguments_arrive_as_given(probe, args):
    # velmor_probe splits its Unicode command line as the program does.
    r = probe("child-args", *args)
    assert r.status == 0
    assert r.out == "".join(f"[{a}]\n" for a in args)


def test_console_and_logs_are_utf8_with_line_feeds(velmor):
    # Without a configuration file the command fails: both logs get a line.
    r = velmor("vault", "server-secrets")
    assert r.status == 1
    for data in (r.out_bytes, r.log_bytes("output.log"), r.log_bytes("error.log")):
        assert not data.startswith(b"\xef\xbb\xbf")
        assert b"\r" not in data
        data.decode("utf-8")
    assert r.out.startswith(LOG_LINE + "\nРаботаем с VAULT\n")
    assert r.output_log.startswith("[VAULT][Инфо]")
    assert r.output_log.endswith(" Работаем с VAULT\n")
    assert r.error_log.startswith("[VAULT][Ошибка]")


@pytest.mark.parametrize("drive", ["C", "D"])
def test_logs_are_made_in_the_working_folder(wine, velmor, drive):
    folder = (wine.c_folder if drive == "C" else wine.d_folder)("Рабочая папка 1")
    stale = folder / "logs"
    stale.mkdir()
    (stale / "output.log").write_text("old\n")
    r = velmor("vault", "s-3-secrets", cwd=folder)
    assert r.status == 0
    assert r.out.startswith(LOG_LINE + "\n")
    assert (folder / "logs" / "output.log").read_bytes() == b""
    assert (folder / "logs" / "error.log").read_bytes() == b""
    assert (folder / "logs" / "output.1.log").read_bytes() == b"old\n"
    assert sorted(p.name for p in folder.iterdir()) == ["logs"]


@pytest.mark.parametrize("spelling", ["backslashes", "slashes", "relative"])
def test_configuration_file_as_a_windows_path(wine, velmor, spelling):
    folder = wine.c_folder("Настройки и конфигурация")
    # Saved as Notepad does: byte-order mark, CR LF.
    (folder / "конф файл.yaml").write_bytes(
        "\ufeffpublication:\r\n  db: из файла\r\n".encode("utf-8"))
    path = wine.windows_path(folder / "конф файл.yaml")
    assert path.startswith("C:\\")
    cwd = None
    if spelling == "slashes":
        path = path.replace("\\", "/")
    elif spelling == "relative":
        cwd = folder.parent / "другая папка"
        cwd.mkdir()
        path = "..\\" + folder.name + "\\конф файл.yaml"
    r = velmor("vault", "s-3-secrets", "-c", path, cwd=cwd)
    assert r.status == 0, r
    assert f"Глобальные настройки из файла {path} загружены\n" in r.out
    assert "vault s-3-secrets не команда, а раздел настроек" in r.out


def test_configuration_file_that_does_not_decode_names_the_windows_path(wine, velmor):
    folder = wine.c_folder("Папка с ошибкой")
    (folder / "bad.yaml").write_bytes(b"sql:\r\n  port: word\r\n")
    path = wine.windows_path(folder / "bad.yaml")
    r = velmor("vault", "s-3-secrets", "-c", path)
    assert r.status == 1
    # The path stands in double quotes with its backslashes escaped.
    quoted = path.replace("\\", "\\\\")
    assert f'в файле "{quoted}": yaml: строка 2, столбец 9' in r.error_log
    assert r.error_log.startswith("[Загрузка настроек][Ошибка]")


def test_missing_configuration_file_at_a_windows_path_is_named(wine, velmor):
    path = wine.windows_path(wine.c_folder("Пусто")) + "\\нет такого.yaml"
    r = velmor("vault", "s-3-secrets", "-c", path)
    assert r.status == 0
    assert "vault s-3-secrets не команда, а раздел настроек" in r.out
    warning = f"Файл настроек {path} не найден: работаем с флагами командной строки"
    assert r.out.count(warning + "\n") == 1, r.out
    assert r.output_log.endswith(" " + warning + "\n"), r.output_log


def test_flags_beside_a_configuration_file_are_named(wine, velmor):
    folder = wine.c_folder("Задание")
    (folder / "job.yaml").write_bytes(b"s3:\r\n  url: host:1\r\n  bucket: b\r\n")
    path = wine.windows_path(folder / "job.yaml")
    r = velmor("s-3", "download", "-c", path, "--object", "a/b.bak", "--dest", "C:\\")
    assert r.status == 1, r
    assert ("Флаги командной строки, указанные вместе с файлом настроек, не применены: "
            f"--object, --dest (все настройки берутся из файла {path})") in r.output_log


@pytest.mark.parametrize("kind", ["folder", "device"])
def test_configuration_that_is_no_regular_file_is_refused(wine, velmor, kind):
    # A folder or a device (NUL) is refused with the read error, never read.
    path = wine.windows_path(wine.c_folder("Настройки-папка")) if kind == "folder" else "NUL"
    r = velmor("vault", "s-3-secrets", "-c", path, timeout=60)
    assert r.status == 1, r
    line = f"read {path}: не является обычным файлом"
    assert r.out.splitlines()[-1] == line
    assert r.error_log.startswith("[Загрузка настроек][Ошибка]")
    assert r.error_log.endswith(" " + line + "\n")


@pytest.mark.parametrize("content, fragment", [
    (b"extra:\r\n  a: 1\r\n  a: 2\r\n", 'yaml: строка 3, столбец 3: ключ "a" уже задан в строке 2'),
    (None, "файл больше 1048576 байт"),
], ids=["key-twice-in-an-ignored-mapping", "too-big"])
def test_configuration_rules_hold_under_windows(wine, velmor, content, fragment):
    folder = wine.c_folder("Правила")
    (folder / "conf.yaml").write_bytes(content or b"# " + b"x" * (1 << 20) + b"\r\n")
    r = velmor("vault", "s-3-secrets", "-c", wine.windows_path(folder / "conf.yaml"))
    assert r.status == 1, r
    assert fragment in r.error_log


def test_system_messages_come_in_the_systems_language(wine, velmor):
    """A Windows error's text is asked in the display language of the system:
    Russian under a Russian Wine, English under an English one."""
    # an ASCII path: the host has no Russian locale to turn arguments into Unicode
    path = wine.windows_path(wine.c_folder("no-file")) + "\\vault.yaml"
    for lang, text in (("ru_RU.UTF-8", "Файл не найден"), ("C.UTF-8", "File not found")):
        r = velmor("vault", "server-secrets", "-c", path, env={"LANG": lang, "LC_ALL": lang})
        assert r.status == 1, r
        assert r.error_log.endswith(f" open {path}: {text}\n"), r.error_log

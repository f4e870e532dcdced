"""The program as a user runs it: logs, exit statuses, what goes where, the
configuration file."""
import os
import random

import pytest

from support.expect import LOG_LINE


def stale_logs(workdir):
    logs = workdir / "logs"
    logs.mkdir(exist_ok=True)
    (logs / "output.log").write_text("old output\n")
    (logs / "error.log").write_text("old error\n")


@pytest.mark.parametrize("args", [
    ["--help"],
    ["s-3", "upload", "--help"],
    ["nextclod"],
    [],
    ["--version"],
    ["s-3", "download", "--help"],
])
def test_help_version_and_refused_lines_leave_the_logs_alone(velmor, workdir, args):
    # A look at the help in the task's folder must not wipe the error of the
    # failed night, nor push it out of the kept logs.
    stale_logs(workdir)
    r = velmor(*args)
    assert LOG_LINE not in r.out
    assert r.output_log == "old output\n"
    assert r.error_log == "old error\n"
    assert sorted(p.name for p in (workdir / "logs").iterdir()) == ["error.log", "output.log"]


def test_every_run_empties_the_logs_first(velmor, workdir):
    stale_logs(workdir)
    r = velmor("vault", "s-3-secrets")
    assert r.out.startswith(LOG_LINE + "\n")
    assert r.output_log == ""
    assert r.error_log == ""
    # The run before keeps its pair.
    assert r.log("output.1.log") == "old output\n"
    assert r.log("error.1.log") == "old error\n"


@pytest.mark.parametrize("args,status,stdout_has,stderr", [
    (["vault", "s-3-secrets"], 0,
     "vault s-3-secrets не команда, а раздел настроек (Получение из vault AccessId и SecretKey "
     "(параметры --access-id --secret-key) для обмена через S3): их читают команды s-3 upload, "
     "s-3 list и s-3 download, когда секреты берутся из Vault (--use-vault), из файла настроек, "
     "раздел vault.s3Secrets. Настройки раздела: velmor vault s-3-secrets --help\n", ""),
    (["vault", "nextcloud-secrets"], 0,
     "vault nextcloud-secrets не команда, а раздел настроек (Получение из vault пароля "
     "пользователя (параметр --secret-key) для обмена через Nextcloud): их читают команды "
     "nextcloud upload, nextcloud list и nextcloud download, когда секреты берутся из Vault (--use-vault), из "
     "файла настроек, раздел vault.nextcloudSecrets. Настройки раздела: velmor vault "
     "nextcloud-secrets --help\n", ""),
    (["s-3", "upload", "--help"], 0, "Использование: velmor s-3 upload [флаги]", ""),
    (["publication", "-h"], 0, "--db=STRING", ""),
    (["-v"], 0, "Версия программы: 0.0.1\n", ""),
    ([], 1, "", 'velmor: error: expected one of "nextcloud",  "s-3",  "publication",  "rac",'
                '  "onec",  ...\n'),
    (["publication"], 1, "", "velmor: error: missing flags: --db=STRING\n"),
    (["--login", "x", "nextcloud", "upload"], 1, "", "velmor: error: unknown flag --login\n"),
    (["sql", "--port", "abc", "exec-query", "--query", "q"], 1, "",
     'velmor: error: --port: expected a valid 64 bit int but got "abc"\n'),
])
def test_statuses_and_streams(velmor, args, status, stdout_has, stderr):
    r = velmor(*args)
    assert r.status == status
    assert stdout_has in r.out
    assert r.err == stderr
    if status == 1:
        assert r.out == ""  # a refused command line is no run: no logs
    if args[:1] == ["vault"]:
        assert "не найдена" not in r.out
        assert r.output_log == "" and r.error_log == ""


def test_help_is_on_stdout_only(velmor):
    r = velmor("--help")
    assert r.status == 0 and r.err == ""
    for leaf in ("nextcloud upload", "s-3 upload", "publication", "rac createdb", "sql exec-query",
                 "vault server-secrets"):
        assert leaf in r.out


def test_config_file_replaces_the_command_line(velmor, workdir):
    (workdir / "conf.yaml").write_text(
        "publication:\n  db: from-file\n")
    r = velmor("vault", "s-3-secrets", "-c", "conf.yaml")
    assert r.status == 0, r.out + r.err
    assert "Глобальные настройки из файла conf.yaml загружены\n" in r.out
    assert "vault s-3-secrets не команда, а раздел настроек" in r.out
    assert r.output_log == "" and r.error_log == ""


def test_required_flags_are_checked_before_the_file(velmor, workdir):
    (workdir / "conf.yaml").write_text("publication:\n  db: from-file\n")
    r = velmor("publication", "-c", "conf.yaml")
    assert r.status == 1
    assert r.err == "velmor: error: missing flags: --db=STRING\n"


def test_missing_config_file_is_named_and_the_line_stays(velmor, workdir):
    """A -c file that is not there: one warning line, and the command line's
    values in force (here the download's flags, so that the run goes as far
    as the secret key)."""
    r = velmor("s-3", "download", "-c", "nothing-here.yaml", "--object", "a/b.bak",
               "--dest", str(workdir))
    assert r.status == 1
    warning = "Файл настроек nothing-here.yaml не найден: работаем с флагами командной строки"
    (line,) = [x for x in r.output_log.splitlines() if "nothing-here" in x]
    assert line.startswith("[Загрузка настроек][Инфо]") and line.endswith(" " + warning), line
    assert r.out.count(warning + "\n") == 1
    assert "Не указан SecretKey для S3" in r.error_log
    assert "--object" not in r.error_log


@pytest.mark.parametrize("flags, dropped", [
    (["--object", "a/b.bak", "--dest", "."], "--object, --dest"),
    (["--dest", ".", "--object", "a/b.bak", "--url", "host:1", "--use-vault"],
     "--dest, --object, --use-vault"),
], ids=["download-flags", "with-a-flag-the-file-also-sets"])
def test_flags_beside_a_config_file_are_named_as_dropped(velmor, workdir, flags, dropped):
    """The file replaces the whole record; the flags it dropped are named in one
    line before the command says what it misses. A flag whose value the file
    gives too (--url here) is not named."""
    (workdir / "job.yaml").write_text("s3:\n  url: host:1\n  bucket: b\n", "utf-8")
    r = velmor("s-3", "download", "-c", "job.yaml", *flags)
    assert r.status == 1
    warning = ("Флаги командной строки, указанные вместе с файлом настроек, не применены: "
               f"{dropped} (все настройки берутся из файла job.yaml)")
    lines = r.output_log.splitlines()
    assert len(lines) == 1 and lines[0].startswith("[Загрузка настроек][Инфо]"), r.output_log
    assert lines[0].endswith(" " + warning), lines[0]
    assert r.out.index(warning) < r.out.index("Для получения данных из s3 должны быть заполнены")


# A mistyped key is ignored, yet named first in output.log and on the console,
# with the key it was meant to be; its value, a password here, is not shown.
# The Vault layout of vault server-secrets is read twice, named once.
@pytest.mark.parametrize("args,content,warnings", [
    (["nextcloud", "upload"],
     "nextcloud:\n  url: https://127.0.0.1:{port}\n  login: backup\n  password: {secret}\n"
     "  upload:\n    Dir: {dir}\n",
     ['Неизвестный ключ "Dir" в строке 6 файла настроек пропущен, возможно, имелся в виду "dir"']),
    (["s-3", "upload"],
     "s3:\n  url: 127.0.0.1:{port}\n  bucket: b\n  accessId: a\n  secretKey: k\n"
     "  upload:\n    dirscan: {dir}\n    pasword: {secret}\n",
     ['Неизвестный ключ "dirscan" в строке 7 файла настроек пропущен, возможно, имелся в виду '
      '"dirScan"',
      'Неизвестный ключ "pasword" в строке 8 файла настроек пропущен']),
    (["vault", "server-secrets"],
     "url: https://127.0.0.1:{port}\nroleId: role\nsecretid: {secret}\nserverSecrets:\n"
     "  secretPath: a/b\n",
     ['Неизвестный ключ "secretid" в строке 3 файла настроек пропущен, возможно, имелся в виду '
      '"secretId"']),
], ids=["nextcloud-Dir", "s3-dirscan", "vault-layout"])
def test_unknown_keys_are_named_first(velmor, workdir, closed_port, args, content, warnings):
    secret = "Unread-" + os.urandom(6).hex()
    (workdir / "backups").mkdir()
    (workdir / "conf.yaml").write_text(
        content.format(port=closed_port, secret=secret, dir=workdir / "backups"), "utf-8")
    r = velmor(*args, "-c", "conf.yaml")
    lines = r.output_log.splitlines()
    assert r.output_log.count("Неизвестный ключ") == len(warnings), r.output_log
    for line, warning in zip(lines, warnings):
        assert line.startswith("[Загрузка настроек][Инфо]"), r.output_log
        assert line.endswith(" " + warning), r.output_log
        assert r.out.count(warning + "\n") == 1
        assert r.out.index("Глобальные настройки из файла conf.yaml загружены") < r.out.index(warning)
    assert secret not in r.everything()


@pytest.mark.parametrize("content,fragment", [
    (b"sql:\n  port: word\n", 'в файле "bad.yaml": yaml: строка 2, столбец 9'),
    (b"nextcloud:\n  login: \"open\n", 'в файле "bad.yaml": yaml: строка'),
    (b"a: 1\na: 2\n", 'в файле "bad.yaml": yaml: строка 2, столбец 1: ключ "a" уже задан'),
    (b"login: \xc3\x28\n", 'в файле "bad.yaml": yaml:'),
    (bytes(random.Random(7).getrandbits(8) for _ in range(20000)), 'в файле "bad.yaml": yaml:'),
    (b"[" * 50000, 'в файле "bad.yaml": yaml:'),
    # the rule holds in a mapping that the settings ignore, too
    (b"extra:\n  a: 1\n  a: 2\n", 'в файле "bad.yaml": yaml: строка 3, столбец 3: ключ "a" уже задан'),
    # a settings file is a few kilobytes: beyond 1 MiB it is not read
    (None, "read bad.yaml: файл больше 1048576 байт"),
], ids=["word-for-port", "open-quote", "key-twice", "bad-utf8", "noise", "deep", "key-twice-ignored",
        "too-big"])
def test_config_file_that_does_not_decode(velmor, workdir, content, fragment):
    if content is None:
        content = b"# " + b"x" * (1 << 20) + b"\n"
    (workdir / "bad.yaml").write_bytes(content)
    r = velmor("vault", "s-3-secrets", "-c", "bad.yaml")
    assert r.status == 1
    assert fragment in r.out
    assert r.error_log.startswith("[Загрузка настроек][Ошибка]")
    assert fragment in r.error_log
    assert r.output_log == ""
    assert r.err == ""


def test_config_file_that_cannot_be_read(velmor, workdir):
    (workdir / "dir.yaml").mkdir()
    r = velmor("vault", "s-3-secrets", "-c", "dir.yaml")
    assert r.status == 1
    assert r.error_log.startswith("[Загрузка настроек][Ошибка]")
    assert "dir.yaml" in r.error_log


def test_huge_yaml_line(velmor, workdir):
    head = b"rac:\n  server: "
    (workdir / "big.yaml").write_bytes(head + b"x" * ((1 << 20) - len(head) - 1) + b"\n")
    r = velmor("vault", "s-3-secrets", "-c", "big.yaml")
    assert r.status == 0
    assert "Глобальные настройки из файла big.yaml загружены" in r.out


@pytest.mark.parametrize("args", [
    ["\xff\xfe"],
    ["--" + "x" * 100000],
    ["-c"],
    ["vault", "server-secrets", "--secret-id"],
    ["--=", "-", "--", "---"],
])
def test_garbage_command_lines_end_cleanly(velmor, args):
    args = [a.encode("utf-8", "surrogateescape") if isinstance(a, str) else a for a in args]
    r = velmor(*args)
    assert r.status == 1
    assert r.err.startswith("velmor: error: ")
    assert r.err.count("\n") == 1


@pytest.mark.skipif(os.geteuid() == 0, reason="root can write into a read-only folder")
def test_unwritable_log_folder_ends_the_run(velmor, workdir):
    logs = workdir / "logs"
    logs.mkdir()
    logs.chmod(0o500)
    try:
        r = velmor("vault", "s-3-secrets")
    finally:
        logs.chmod(0o700)
    assert r.status == 1
    assert r.out.count("\n") == 1, r.out  # the one failure line, nothing of the command


def test_log_path_that_is_a_file_ends_the_run(velmor, workdir):
    (workdir / "logs").write_text("not a folder")
    r = velmor("vault", "s-3-secrets")
    assert r.status == 1
    assert r.out.count("\n") == 1, r.out
    assert "logs" in r.out + r.err
    # Help needs no logs.
    assert velmor("--help").status == 0


def test_readme_example_loads(velmor, workdir):
    import pathlib
    import re
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text("utf-8")
    example = re.search(r"```yaml\n(.*?)```", readme, re.S).group(1)
    (workdir / "example.yaml").write_text(example, "utf-8")
    r = velmor("vault", "s-3-secrets", "-c", "example.yaml")
    assert r.status == 0, r.out
    assert "Глобальные настройки из файла example.yaml загружены" in r.out
    assert "Неизвестный ключ" not in r.out  # every key of the example is read


# --- hostile surroundings -----------------------------------------------------

@pytest.mark.parametrize("kind", ["fifo", "device", "folder"])
def test_configuration_that_is_no_regular_file_is_refused(velmor, workdir, kind):
    # A named pipe nobody writes to would block the run for ever, a device
    # could feed it without end: refused with the read error, unopened.
    if kind == "fifo":
        path = workdir / "conf.fifo"
        os.mkfifo(path)
    elif kind == "device":
        path = "/dev/zero"
    else:
        path = workdir / "conf.d"
        path.mkdir()
    r = velmor("-c", str(path), "vault", "s-3-secrets", timeout=20)
    assert r.status == 1, r.out
    line = f"read {path}: не является обычным файлом"
    assert r.out.splitlines()[-1] == line
    assert r.error_log.startswith("[Загрузка настроек][Ошибка]")
    assert r.error_log.endswith(" " + line + "\n")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("full", [("output.log",), ("error.log",), ("output.log", "error.log")])
def test_full_disk_under_the_logs_hides_no_message(velmor, workdir, full):
    # A log file on a full disk: every message still reaches the console,
    # the run ends as it would have (here: with the read error of the
    # configuration), and standard error says once that the log is not
    # written.
    logs = workdir / "logs"
    logs.mkdir()
    for name in full:
        (logs / name).symlink_to("/dev/full")
    r = velmor("-c", "", "vault", "server-secrets")
    assert r.status == 1
    assert r.out.splitlines()[1:] == ["Работаем с VAULT", "open : No such file or directory"]
    told = [ln for ln in r.err.splitlines() if "Журнал не записывается" in ln]
    assert len(told) == 1, r.err
    assert told[0].endswith(": No space left on device"), told
    assert r.err.count("\n") == 1
    if "error.log" not in full:
        assert r.error_log.endswith(" open : No such file or directory\n")


def test_closed_reader_is_no_signal(workdir):
    # Standard output is a pipe whose reader is gone: the writes fail, the
    # run goes on and ends with its own status instead of SIGPIPE.
    import subprocess
    from conftest import BIN
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run([BIN, "--help"], cwd=workdir, stdin=subprocess.DEVNULL,
                              stdout=write_end, stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(write_end)
    assert proc.returncode == 0, proc.returncode

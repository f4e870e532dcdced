"""File helpers of the Windows build through velmor_probe.exe: the newest file
of a tree with drive letters, backslashes and Cyrillic names, the existence,
size and content checks on Windows paths, the text search, and the
temporary folder that GetTempPathW gives."""
import os
import random
import shutil

import pytest

from conftest import PROBE

T0 = 1_700_000_000


def touch(path, seconds, data=b"x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (seconds, seconds + 0.5))
    return path


@pytest.fixture
def backups(wine):
    """The same tree on C: and D: (the folder "Бэкапы 1С"): the newest file
    in a subfolder, a tie of two names in another folder, a folder holding
    only a folder."""
    roots = {}
    for drive, make in (("C", wine.c_folder), ("D", wine.d_folder)):
        root = make("Бэкапы 1С")
        touch(root / "a.bak", T0)
        touch(root / "z" / "новая база.bak", T0 + 60)
        touch(root / "z" / "старая.bak", T0 - 60)
        # Equal seconds: the first name in byte order wins ("B" before "a"),
        # not the first one that a case-blind listing gives.
        touch(root / "tie" / "a.bak", T0)
        touch(root / "tie" / "B.bak", T0)
        (root / "only" / "folders" / "inside").mkdir(parents=True)
        roots[drive] = wine.windows_path(root)
    return roots


@pytest.mark.parametrize("drive", ["C", "D"])
@pytest.mark.parametrize("spelling,want", [
    ("{root}", "{root}\\z\\новая база.bak"),
    ("{slashed}", "{root}\\z\\новая база.bak"),              # D:/backups style
    ("{slashed}/", "{root}\\z\\новая база.bak"),
    ("{root}\\\\.\\tie\\", "{root}\\tie\\B.bak"),           # doubled separators and "." cleaned
    ("{slashed}/tie", "{root}\\tie\\B.bak"),
    ("{slashed}/z/старая.bak", "{root}\\z\\старая.bak"),    # a file is its own result
    ("{root}\\only", ""),
])
def test_latest_file_gives_windows_paths(probe, backups, drive, spelling, want):
    root = backups[drive]
    slashed = root.replace("\\", "/")
    r = probe("latest", spelling.format(root=root, slashed=slashed))
    assert r.status == 0, r
    assert r.answer() == want.format(root=root)


def test_latest_file_relative_to_the_working_folder(wine, probe):
    root = wine.d_folder("work")
    touch(root / "backups" / "sub" / "f.bak", T0)
    r = probe("latest", "backups/", cwd=root)
    assert r.status == 0, r
    assert r.answer() == "backups\\sub\\f.bak"


def test_latest_file_of_a_missing_folder(wine, probe):
    root = wine.windows_path(wine.d_folder("есть")) + "\\нет такой"
    r = probe("latest", root.replace("\\", "/"))
    assert r.status == 3
    assert r.answer() is None
    assert r.error().startswith(f"lstat {root}: ")


def model_latest(start):
    """The walk as it is meant to be: names in byte order of their UTF-8
    text, ties to the first met, times at or before the epoch never chosen."""
    best, best_time = "", 0

    def visit(path):
        nonlocal best, best_time
        if os.path.isdir(path):
            for name in sorted(os.listdir(path), key=os.fsencode):
                visit(os.path.join(path, name))
        elif int(os.stat(path).st_mtime // 1) > best_time:
            best, best_time = path, int(os.stat(path).st_mtime // 1)

    visit(start)
    return best


@pytest.mark.parametrize("seed", range(3))
def test_latest_file_matches_the_walk_on_random_trees(wine, probe, seed):
    # Names that differ only in letter case cannot share a Windows folder.
    names = ["a", "B", "z", "я", "Ё", "A b", "a.bak", "_x", "~", "ц"]
    times = [-5, 0, 1, T0, T0 + 1]
    rng = random.Random(seed)
    root = wine.d_folder("дерево")
    folders = [root]
    for _ in range(300):
        path = rng.choice(folders) / (rng.choice(names) + str(rng.randrange(20)))
        if path.exists():
            continue
        if rng.random() < 0.15:
            path.mkdir()
            folders.append(path)
        else:
            touch(path, rng.choice(times))
    r = probe("latest", wine.windows_path(root))
    assert r.status == 0, r
    want = model_latest(str(root))
    assert want, "the tree holds a file newer than the epoch"
    assert r.answer() == wine.windows_path(want)


# --- existence, size, content --------------------------------------------------

@pytest.fixture
def files(wine):
    folder = wine.c_folder("Папка с файлами")
    touch(folder / "отчёт 2024.txt", T0, "\r\n\t значение с пробелами \r\n\r\n".encode("utf-8"))
    touch(folder / "пустые строки.txt", T0, b"\r\n\r\n\r\n")
    return wine.windows_path(folder)


@pytest.mark.parametrize("args,status,want", [
    (["exists", "{f}\\отчёт 2024.txt"], 0, "true"),
    (["exists", " {f}\\отчёт 2024.txt\t"], 0, "true"),          # trimmed first
    (["exists", "{f}/отчёт 2024.txt"], 0, "true"),
    (["exists", "{f}"], 0, "true"),
    (["exists", "{f}\\нет.txt"], 3, "false"),
    (["size", "{f}\\отчёт 2024.txt"], 0, str(len("\r\n\t значение с пробелами \r\n\r\n".encode()))),
    (["size", " {f}\\отчёт 2024.txt"], 3, "0"),                 # used untrimmed: no such name
    (["content", "{f}\\отчёт 2024.txt"], 0, "значение с пробелами"),
    (["content", "{f}/пустые строки.txt"], 0, ""),
    (["content", " {f}\\отчёт 2024.txt"], 3, None),
    (["content", "{f}\\нет.txt"], 3, None),
])
def test_existence_size_and_content(probe, files, args, status, want):
    r = probe(args[0], args[1].format(f=files))
    assert r.status == status, r
    assert r.answer() == want
    if status:
        assert files in r.error()


def test_find_after_string_in_a_windows_text_file(wine, probe):
    folder = wine.c_folder("Apache 2.4 (x64)")
    conf = folder / "httpd.conf"
    conf.write_bytes(b'# comment\r\nServerRoot "C:/Apache24"\r\n'
                     b'  DocumentRoot "C:/Apache24/htdocs \xd1\x81\xd0\xb0\xd0\xb9\xd1\x82"  \r\n')
    r = probe("find-after", wine.windows_path(conf), "DocumentRoot ")
    assert r.status == 0, r
    assert r.answer() == '"C:/Apache24/htdocs сайт"'

    missing = wine.windows_path(folder) + "\\нет.conf"
    r = probe("find-after", missing, "DocumentRoot ")
    assert r.status == 1
    assert r.error_log.startswith("[Проба][Ошибка]")
    assert f"Ошибка открытия файла: open {missing}: " in r.error_log


@pytest.mark.parametrize("tmp,want", [
    ("C:\\Временные файлы\\", "C:\\Временные файлы"),
    ("C:/Временные файлы", "C:\\Временные файлы"),
    ("D:\\", "D:\\"),
])
def test_temp_dir_comes_from_the_system(wine, workdir, tmp, want):
    # GetTempPathW reads TMP from the environment of the Windows process; cmd
    # sets it for the probe. Under Wine the folder must exist to be taken.
    wine.unix_path(want).mkdir(parents=True, exist_ok=True)
    # cmd takes the program's path unquoted: a copy in a folder without blanks.
    probe = wine.c_folder("probe") / "velmor_probe.exe"
    shutil.copy(PROBE, probe)
    r = wine.run("cmd", "/c", f"set TMP={tmp}&& {wine.windows_path(probe)} temp-dir",
                 cwd=workdir)
    assert r.status == 0, r
    assert r.answer() == want


def test_temp_dir_of_the_account(wine, probe):
    r = probe("temp-dir")
    assert r.status == 0
    temp = r.answer()
    assert temp[1:3] == ":\\" and not temp.endswith("\\")
    assert wine.unix_path(temp).is_dir()

"""File helpers driven through velmor_probe: the newest file of a tree checked
against a model of the walk on random trees, and the text search's failures as
a whole run reports them."""
import os
import random

import pytest

from support.probe import answer, error


def model_latest(start):
    """The walk as it is meant to be: names in byte order, links not followed,
    ties to the first met, times at or before the epoch never chosen."""
    best, best_time = "", 0

    def visit(path):
        nonlocal best, best_time
        st = os.lstat(path)
        if os.path.isdir(path) and not os.path.islink(path):
            for name in sorted(os.listdir(path), key=os.fsencode):
                visit(os.path.join(path, name))
        elif int(st.st_mtime // 1) > best_time:
            best, best_time = path, int(st.st_mtime // 1)

    visit(start)
    return best


TIMES = [-5, 0, 1, 1_600_000_000, 1_700_000_000, 1_700_000_001]


def random_tree(root, rng, entries=400):
    """Folders, files and links under root with few distinct seconds, so ties
    are common, some at or before the epoch; links get times of their own."""
    names = ["a", "B", "b", "z", "Z", "я", "A b", "a.bak", "_x", "ё", "~"]
    folders, files = [root], []
    for _ in range(entries):
        parent = rng.choice(folders)
        path = parent / (rng.choice(names) + str(rng.randrange(30)))
        if os.path.lexists(path):
            continue
        kind = rng.random()
        if kind < 0.15:
            path.mkdir()
            folders.append(path)
            continue
        t = rng.choice(TIMES)
        if kind < 0.25 and files:
            # A link to a folder (never descended) or to a file (its own time counts).
            os.symlink(rng.choice(folders + files), path)
            os.utime(path, (t, t + rng.random() * 0.9), follow_symlinks=False)
            continue
        path.write_bytes(b"x")
        os.utime(path, (t, t + rng.random() * 0.9))
        files.append(path)


@pytest.mark.parametrize("seed", range(6))
def test_latest_file_matches_the_walk_on_random_trees(probe, tmp_path, seed):
    root = tmp_path / "backups"
    root.mkdir()
    random_tree(root, random.Random(seed))
    r = probe("latest", str(root))
    assert r.status == 0, r.err
    assert answer(r) == model_latest(str(root))


def test_latest_file_of_a_missing_folder(probe, tmp_path):
    r = probe("latest", str(tmp_path / "missing"))
    assert r.status == 3
    assert str(tmp_path / "missing") in error(r)
    assert answer(r) is None


def test_find_after_string_cannot_open_the_file(probe, workdir):
    missing = workdir / "httpd.conf"
    r = probe("find-after", str(missing), "DocumentRoot ")
    assert r.status == 1
    line = r.error_log.splitlines()[0]
    assert line.startswith("[Проба][Ошибка]")
    assert line.endswith("Ошибка открытия файла: open %s: No such file or directory" % missing)
    assert r.output_log == ""


def test_find_after_string_on_a_folder_is_an_error(probe, workdir):
    # A folder is no configuration file: refused when opened, not read as
    # one that holds nothing.
    r = probe("find-after", str(workdir), "DocumentRoot ")
    assert r.status == 1
    assert "не обычный файл" in r.error_log

"""The publication command natively: web server detection against a real
Apache and a small header server (through velmor_probe, which calls the
detection directly), and the administrator check, which nobody passes on
Debian, so that velmor stops before anything runs.

The publication's flows (the web server's configuration, webinst, the
restart and their failures) are unit tests with a fake host
(src/tools/publication/publication_test.cpp) and run for real under Wine
(tests/e2e_win/test_publication.py), where the administrator check passes."""
import re
import time

import pytest

from support import logs, standins
from support import publication as pub
from support.probe import answer, error

SYSTEM_PATH = "/usr/bin:/bin"
PREFIX = "Публикация"


def lines(log, kind=logs.INFO):
    """The texts of a log of the publication."""
    return logs.texts(log, PREFIX, kind)


@pytest.fixture(scope="module")
def headers():
    server = pub.HeaderServer().start()
    second = pub.HeaderServer().start()
    yield server, second
    server.stop()
    second.stop()


# --- detection -----------------------------------------------------------------

def test_real_apache_is_apache24(probe, apache):
    url = apache.base()
    r = probe("web-server", url)
    assert r.status == 0, r
    assert answer(r) == "apache24"
    text = lines(r.output_log)
    assert text[:2] == [f"Используемый адрес сервера {url}", f"Получили ответ сервера {url}"]
    assert re.fullmatch(rf"По адресу {re.escape(url)} используется web сервер Apache/2\.4\.\d+ "
                        r"\(Debian\).*", text[2]), text
    # Apache writes the request's line after the answer has gone out.
    deadline = time.monotonic() + 10
    while not any(line.startswith("HEAD / ") for line in apache.log_lines()):
        assert time.monotonic() < deadline, apache.log_lines()
        time.sleep(0.05)


@pytest.mark.parametrize("path,kind", [
    ("/server/200/Microsoft-IIS/10.0", "iis"),
    ("/server/200/nginx/1.24.0", "nginx/1.24.0"),
    ("/server/200/Apache", "Apache"),
    ("/server/200/Apache/2.2.34%20(Win32)", "apache22"),
    ("/server/403/Apache/2.4.58%20(Win64)", "apache24"),
    ("/server/500/Microsoft-IIS/8.5", "iis"),
])
def test_header_decides_whatever_the_status(probe, headers, path, kind):
    r = probe("web-server", headers[0].url(path))
    assert r.status == 0, r
    assert answer(r) == kind
    assert headers[0].requests[-1] == ("HEAD", path)


def test_after_a_redirect_the_final_answer_decides(probe, headers):
    first, second = headers
    url = first.url(f"/redirect/{second.port}/server/200/Microsoft-IIS/10.0")
    r = probe("web-server", url)
    assert r.status == 0, r
    assert answer(r) == "iis"
    assert second.requests[-1] == ("HEAD", "/server/200/Microsoft-IIS/10.0")
    assert lines(r.output_log)[2] == f"По адресу {url} используется web сервер Microsoft-IIS/10.0"


def test_no_server_header_is_an_error(probe, headers):
    url = headers[0].url("/server/200/-")
    r = probe("web-server", url)
    assert r.status == 3
    assert error(r) == (f"Не удалось определить веб-сервер по адресу {url}: в ответе нет "
                        "заголовка Server. Укажите его параметром --webserver")


def test_refused_connection(probe, closed_port):
    url = f"http://127.0.0.1:{closed_port}"
    r = probe("web-server", url)
    assert r.status == 3
    text = lines(r.output_log)
    assert text[:2] == [f"Используемый адрес сервера {url}", f"Получили ответ сервера {url}"]
    assert text[2].startswith(f"Ошибка HEAD {url}: ")
    assert error(r).startswith(
        f"Возможно не найден или не запущен вэб сервер по адресу {url} Ошибка: HEAD {url}: ")


# --- the administrator check -------------------------------------------------------

class Machine:
    """A server laid out in a temporary folder: the platform's publication
    tool and its running cluster manager, IIS's restart program on the
    PATH."""

    def __init__(self, root):
        self.bin = root / "1cv8" / "8.3.22.1709" / "bin"
        self.webinst = standins.install("webinst", self.bin / "webinst.exe")
        self.rmngr = standins.install("service", self.bin / "rmngr.exe")
        self.path_dir = root / "path"
        self.iisreset = standins.install("iisreset", self.path_dir / "iisreset")

    def env(self):
        return {"PATH": f"{self.path_dir}:{SYSTEM_PATH}"}


@pytest.fixture
def machine(tmp_path):
    return Machine(tmp_path / "server")


def test_not_an_administrator_first_and_nothing_run(velmor, machine):
    r = velmor("publication", "--db", "buh", "--webserver", "iis", env=machine.env(),
               running=[machine.rmngr])
    assert r.status == 1
    assert lines(r.error_log, logs.ERROR) == ["Нужны права администратора"]
    assert lines(r.output_log) == []
    assert standins.lines(machine.bin) == [] and standins.lines(machine.path_dir) == []

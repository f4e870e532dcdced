"""The publication command: web server detection against a real Apache and a
small header server, and the publication on Apache and IIS through honest
stand-ins for webinst, httpd, iisreset and wmic.

On Debian nobody counts as an administrator, so velmor itself stops at its
rights check; velmor_publication_probe runs what follows that check, as the
handler does, with the IIS configuration at the test's path."""
import os
import pathlib
import re
import subprocess
import time

import pytest

from conftest import Run
from support import publication as pub
from support import wmic_standin
from support.probe import answer, error

HERE = pathlib.Path(__file__).resolve()
PUB_PROBE = os.environ.get("VELMOR_PUBLICATION_PROBE") or str(
    pathlib.Path(os.environ.get("VELMOR_BIN") or HERE.parents[2] / "build" / "velmor")
    .with_name("velmor_publication_probe"))
SYSTEM_PATH = "/usr/bin:/bin"
LINE = re.compile(r"^\[Публикация\]\[(Инфо|Ошибка)\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def lines(log):
    """The texts of a log's lines (continuation lines joined)."""
    out = []
    for line in (log or "").splitlines():
        m = LINE.match(line)
        if m:
            out.append(m.group(2))
        elif out:
            out[-1] += "\n" + line
    return out


@pytest.fixture
def pub_probe(workdir):
    if not os.path.exists(PUB_PROBE):
        pytest.skip("velmor_publication_probe is not built")

    def run(*args, env=None):
        proc = subprocess.run([PUB_PROBE, *args], cwd=workdir, env={**os.environ, **(env or {})},
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        return Run(proc, workdir)

    return run


@pytest.fixture(scope="module")
def headers():
    server = pub.HeaderServer().start()
    second = pub.HeaderServer().start()
    yield server, second
    server.stop()
    second.stop()


# --- detection -----------------------------------------------------------------

def test_real_apache_is_apache24(pub_probe, apache):
    url = apache.base()
    r = pub_probe("detect", url)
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
def test_header_decides_whatever_the_status(pub_probe, headers, path, kind):
    r = pub_probe("detect", headers[0].url(path))
    assert r.status == 0, r
    assert answer(r) == kind
    assert headers[0].requests[-1] == ("HEAD", path)


def test_after_a_redirect_the_final_answer_decides(pub_probe, headers):
    first, second = headers
    url = first.url(f"/redirect/{second.port}/server/200/Microsoft-IIS/10.0")
    r = pub_probe("detect", url)
    assert r.status == 0, r
    assert answer(r) == "iis"
    assert second.requests[-1] == ("HEAD", "/server/200/Microsoft-IIS/10.0")
    assert lines(r.output_log)[2] == f"По адресу {url} используется web сервер Microsoft-IIS/10.0"


def test_no_server_header_is_an_error(pub_probe, headers):
    url = headers[0].url("/server/200/-")
    r = pub_probe("detect", url)
    assert r.status == 3
    assert error(r) == (f"Не удалось определить веб-сервер по адресу {url}: в ответе нет "
                        "заголовка Server. Укажите его параметром --webserver")


def test_refused_connection(pub_probe):
    url = f"http://127.0.0.1:{pub.refused_port()}"
    r = pub_probe("detect", url)
    assert r.status == 3
    text = lines(r.output_log)
    assert text[:2] == [f"Используемый адрес сервера {url}", f"Получили ответ сервера {url}"]
    assert text[2].startswith(f"Ошибка HEAD {url}: ")
    assert error(r).startswith(
        f"Возможно не найден или не запущен вэб сервер по адресу {url} Ошибка: HEAD {url}: ")


# --- publication ------------------------------------------------------------------

class Machine:
    """A server laid out in a temporary folder: the 1C platform, Apache, the
    IIS configuration, the programs on the PATH and the running processes
    that wmic reports."""

    def __init__(self, root, workdir):
        self.root = root
        self.workdir = workdir
        self.bin = root / "1cv8" / "8.3.22.1709" / "bin"
        self.webinst = pub.install_webinst(self.bin / "webinst.exe")
        self.apache = root / "Apache24"
        self.httpd = pub.install_httpd(self.apache / "bin" / "httpd.exe")
        self.httpd_conf = self.apache / "conf" / "httpd.conf"
        self.httpd_conf.parent.mkdir()
        self.httpd_conf.write_text(pub.APACHE_CONF.replace("c:/Apache24", str(self.apache)))
        self.path_dir = root / "path"
        self.iisreset = pub.install_iisreset(self.path_dir / "iisreset")
        self.wmic_dir = root / "wmic"
        self.processes([["rmngr.exe", str(self.bin / "rmngr.exe")],
                        ["httpd.exe", str(self.httpd)]])
        self.wwwroot = root / "inetpub" / "wwwroot"
        self.iis_conf = root / "applicationHost.config"
        self.iis_conf.write_text(pub.IIS_CONF.replace("%SystemDrive%\\inetpub\\wwwroot",
                                                      str(self.wwwroot)))
        self.template = workdir / "config" / "templates" / "default.vrd"
        self.template.parent.mkdir(parents=True)
        self.template.write_text("<point/>\n")

    def processes(self, table):
        wmic_standin.install(self.wmic_dir, table)

    def env(self):
        return {"PATH": f"{self.wmic_dir}:{self.path_dir}:{SYSTEM_PATH}"}


@pytest.fixture
def machine(tmp_path, workdir):
    return Machine(tmp_path / "server", workdir)


@pytest.fixture
def publish(pub_probe, machine):
    def run(*flags):
        return pub_probe(str(machine.iis_conf), "publication", "--db", "buh", *flags,
                         env=machine.env())
    return run


def apache_lines(m, start, mode_lines, restart=True):
    folder = f"{m.apache}/htdocs/buh"
    return [start, f"Папка 1С: {m.bin}", f"Путь до программы публикации 1С: {m.webinst}",
            f"Путь до бинариника apache: {m.httpd}", f"Папка apache: {m.apache}",
            f'srvroot: "{m.apache}"', f"Папка публикаций apache: {folder}", *mode_lines,
            f"Запуск программы {m.webinst}"] + (
        ["Выполняю перезапуск apache", f"Запуск программы {m.httpd}",
         "Перезапуск apache выполнен"] if restart else [])


def test_publish_and_remove_on_apache(publish, machine):
    m = machine
    folder = f"{m.apache}/htdocs/buh"
    r = publish("--webserver", "apache24", "--host-url", "http://srv1c:8080/x")
    assert r.status == 0, r
    assert lines(r.output_log) == apache_lines(m, "Публикуем базу 1С на Windows", [])
    assert pub.calls(m.webinst) == [[
        "-publish", "-apache24", "-wsdir", "buh", "-dir", folder,
        "-connstr", 'Srvr="srv1c:1541";Ref="buh";', "-descriptor", "./config/templates/default.vrd",
        "-confpath", str(m.httpd_conf)]]
    assert pub.calls(m.httpd) == [["-k", "restart"]]
    assert (pathlib.Path(folder) / "default.vrd").exists()
    assert f'Alias "/buh" "{folder}/"' in m.httpd_conf.read_text()
    assert r.error_log == ""

    r = publish("--webserver", "apache24", "--remove")
    assert r.status == 0, r
    assert lines(r.output_log) == apache_lines(m, "Удаляем публикацию базы 1С на Windows", [])
    assert pub.calls(m.webinst)[1] == ["-delete", "-apache24", "-wsdir", "buh", "-dir", folder,
                                      "-confpath", str(m.httpd_conf)]
    assert pub.calls(m.httpd) == [["-k", "restart"]] * 2
    assert not (pathlib.Path(folder) / "default.vrd").exists()
    assert "Alias" not in m.httpd_conf.read_text()


def iis_lines(m, start, restart=True):
    return [start, f"Папка 1С: {m.bin}", f"Путь до программы публикации 1С: {m.webinst}",
            f"Папка публикаций IIS: {m.wwwroot}/buh", "Публикация через IIS",
            f"Запуск программы {m.webinst}"] + (
        ["Выполняю перезапуск IIS", "Запуск программы iisreset", "Перезапуск IIS выполнен"]
        if restart else [])


def test_publish_and_remove_on_iis(publish, machine):
    m = machine
    folder = f"{m.wwwroot}/buh"
    r = publish("--webserver", "iis", "--cluster-port", "1641")
    assert r.status == 0, r
    assert lines(r.output_log) == iis_lines(m, "Публикуем базу 1С на Windows")
    assert pub.calls(m.webinst) == [[
        "-publish", "-iis", "-wsdir", "buh", "-dir", folder,
        "-connstr", 'Srvr="localhost:1641";Ref="buh";',
        "-descriptor", "./config/templates/default.vrd"]]
    assert pub.calls(m.iisreset) == [["/restart"]]
    assert (pathlib.Path(folder) / "default.vrd").exists()

    r = publish("--webserver", "iis", "--remove")
    assert r.status == 0, r
    assert lines(r.output_log) == iis_lines(m, "Удаляем публикацию базы 1С на Windows")
    assert pub.calls(m.webinst)[1] == ["-delete", "-iis", "-wsdir", "buh", "-dir", folder,
                                      "-confpath", ""]
    assert pub.calls(m.iisreset) == [["/restart"]] * 2


@pytest.mark.parametrize("header,kind", [("Apache/2.4.58 (Win64)", "apache24"),
                                         ("Microsoft-IIS/10.0", "iis")])
def test_detected_kind_is_used(publish, machine, headers, header, kind):
    url = headers[0].url("/server/200/" + header.replace(" ", "%20"))
    r = publish("--host-url", url)
    assert r.status == 0, r
    text = lines(r.output_log)
    assert text[:6] == ["Публикуем базу 1С на Windows", f"Используемый адрес сервера {url}",
                        f"Получили ответ сервера {url}",
                        f"По адресу {url} используется web сервер {header}", f"URL: {url}",
                        f"Предполагаемый webserver: {kind}"]
    call = pub.calls(machine.webinst)[0]
    assert call[:2] == ["-publish", "-" + kind]
    assert call[7] == 'Srvr="127.0.0.1:1541";Ref="buh";'


def test_public_dir_is_used_unchanged(publish, machine, tmp_path):
    given = str(tmp_path / "sites" / "buh-web")
    for kind in ("apache24", "iis"):
        r = publish("--webserver", kind, "--public-dir", given)
        assert r.status == 0, r
        assert not any(t.startswith("Папка публикаций") for t in lines(r.output_log))
        assert pub.calls(machine.webinst)[-1][5] == given


def test_missing_template(publish, machine):
    machine.template.unlink()
    for kind in ("apache22", "iis"):
        r = publish("--webserver", kind)
        assert r.status == 0, r
        assert ("Файл ./config/templates/default.vrd не существует. Используем стандартный файл "
                "публикации 1С, при необходимости замените самостоятельно") in lines(r.output_log)
        assert "-descriptor" not in pub.calls(machine.webinst)[-1]
    # A removal never consults the template.
    r = publish("--webserver", "iis", "--remove")
    assert not any(t.startswith("Файл ") for t in lines(r.output_log))


@pytest.mark.parametrize("flags,kind", [(["--webserver", "nginx"], "nginx"),
                                        (["--host-url", "DETECT"], "Apache")])
def test_unsupported_kind_fails_with_nothing_run(publish, machine, headers, flags, kind):
    flags = [headers[0].url("/server/200/Apache") if f == "DETECT" else f for f in flags]
    r = publish(*flags)
    assert r.status == 1
    message = (f'Веб-сервер "{kind}" не поддерживается: публикация возможна на apache2, apache22, '
               "apache24, iis. Укажите вид веб-сервера параметром --webserver")
    assert lines(r.error_log) == [message]
    assert r.out.rstrip("\n").endswith(message)
    assert not any(t.startswith("Папка 1С") for t in lines(r.output_log))
    assert pub.calls(machine.webinst) == []


@pytest.mark.parametrize("kind", ["apache24", "iis"])
def test_webinst_failing(publish, machine, kind):
    pub.fail(machine.webinst, "Публикация не выполнена: нет доступа к каталогу")
    r = publish("--webserver", kind)
    assert r.status == 1
    assert lines(r.error_log) == [
        "Вывод команды: Публикация не выполнена: нет доступа к каталогу\n\n"
        "Ошибка: программа завершилась с кодом 5"]
    assert pub.calls(machine.httpd) == [] and pub.calls(machine.iisreset) == []


@pytest.mark.parametrize("kind", ["apache24", "iis"])
def test_restart_failing_leaves_the_publication(publish, machine, kind):
    restart = machine.httpd if kind == "apache24" else machine.iisreset
    pub.fail(restart, "Access is denied.")
    r = publish("--webserver", kind)
    assert r.status == 1
    name = "apache" if kind == "apache24" else "IIS"
    assert lines(r.error_log) == [
        f"Вывод команды: Access is denied.\n\nОшибка перезапуска {name}: "
        "программа завершилась с кодом 5"]
    folder = (f"{machine.apache}/htdocs/buh" if kind == "apache24" else f"{machine.wwwroot}/buh")
    assert (pathlib.Path(folder) / "default.vrd").exists()
    assert len(pub.calls(machine.webinst)) == 1


def test_missing_configuration_files(publish, machine):
    machine.httpd_conf.unlink()
    r = publish("--webserver", "apache24")
    assert r.status == 1
    assert lines(r.error_log) == [
        f"Конфиг файл apache не найден по пути {machine.httpd_conf} Попробуйте указать вручную "
        "через параметры запуска программы"]
    machine.iis_conf.unlink()
    # Even with the folder given, IIS needs its configuration.
    r = publish("--webserver", "iis", "--public-dir", "/srv/x")
    assert r.status == 1
    assert lines(r.error_log) == [
        f"Конфиг файл IIS не найден по пути {machine.iis_conf} Не могу определить папку для "
        "создания публикаций"]
    assert pub.calls(machine.webinst) == []


def test_missing_webinst_and_httpd_not_running(publish, machine):
    machine.processes([["rmngr.exe", str(machine.bin / "rmngr.exe")]])
    r = publish("--webserver", "apache24")
    assert r.status == 1
    assert lines(r.error_log)[0].startswith("Ошибка: процесс httpd.exe не найден")
    machine.webinst.unlink()
    r = publish("--webserver", "iis")
    assert lines(r.error_log) == [
        f"Программа для публикации не найдена по пути {machine.webinst} Проверьте установку"]


# A configuration whose public folder the search missed had webinst
# publish into the root of the current drive ("\buh"), and the run ended 0.
NO_FOLDER = "Не могу определить папку для публикаций: "
LONG_LINE = "# " + "x" * 70000 + "\n"


@pytest.mark.parametrize("conf,folder,error", [
    ('documentroot "APACHE/htdocs"\n', "APACHE/htdocs/buh", None),
    ('DOCUMENTROOT APACHE/htdocs\n', "APACHE/htdocs/buh", None),
    ('DocumentRoot\t"APACHE/htdocs"\n', "APACHE/htdocs/buh", None),
    ("\tDocumentRoot \t 'APACHE/my site'\r\n", "APACHE/my site/buh", None),
    (LONG_LINE + 'DocumentRoot "APACHE/htdocs"\n', "APACHE/htdocs/buh", None),
    ("define\tSRVROOT 'APACHE'\n" + LONG_LINE + 'documentroot\t"${SRVROOT}/htdocs"\n',
     "APACHE/htdocs/buh", None),
    ('Listen 80\n# DocumentRoot "APACHE/htdocs"\n', None,
     "в конфиг файле apache CONF нет директивы DocumentRoot. Укажите папку параметром "
     "--public-dir"),
    (LONG_LINE + 'DocumentRoot "${SRVROOT}/htdocs"\n', None,
     'в конфиг файле apache CONF нет директивы Define SRVROOT, на которую ссылается '
     'DocumentRoot "${SRVROOT}/htdocs". Укажите папку параметром --public-dir'),
], ids=["lower-case", "upper-case-unquoted", "tab", "tabs-single-quotes", "after-long-line",
        "define-with-tab", "no-document-root", "no-define"])
@pytest.mark.parametrize("mode", [[], ["--remove"]])
def test_apache_public_folder_as_httpd_reads_it(publish, machine, conf, folder, error, mode):
    m = machine
    m.httpd_conf.write_text(conf.replace("APACHE", str(m.apache)), encoding="utf-8")
    r = publish("--webserver", "apache24", *mode)
    if error:
        assert r.status == 1
        assert lines(r.error_log) == [NO_FOLDER + error.replace("CONF", str(m.httpd_conf))]
        assert pub.calls(m.webinst) == [] and pub.calls(m.httpd) == []
        assert not any(t.startswith("Папка публикаций") for t in lines(r.output_log))
        return
    assert r.status == 0, r
    folder = folder.replace("APACHE", str(m.apache))
    assert f"Папка публикаций apache: {folder}" in lines(r.output_log)
    assert pub.calls(m.webinst)[0][4:6] == ["-dir", folder]


@pytest.mark.parametrize("conf,folder", [
    ('<virtualDirectory path="/" physicalPath="WWW" userName="svc1c" password="x" />', "WWW/buh"),
    ("<virtualDirectory physicalPath='WWW' path='/'>", "WWW/buh"),
    ("<!-- " + "x" * 70000 + ' -->\n<virtualDirectory path="/" physicalPath="WWW" />', "WWW/buh"),
    ('<virtualDirectoryDefaults path="/" physicalPath="/elsewhere" />\n'
     '<virtualDirectory path="/app" physicalPath="/app" />', None),
    ("<sites />", None),
], ids=["user-name-after", "reordered-single-quotes", "after-long-line", "no-root", "none"])
def test_iis_public_folder_is_the_attribute_value(publish, machine, conf, folder):
    m = machine
    m.iis_conf.write_text(IIS_WRAP.replace("BODY", conf.replace("WWW", str(m.wwwroot))),
                          encoding="utf-8")
    r = publish("--webserver", "iis")
    if folder is None:
        assert r.status == 1
        assert lines(r.error_log) == [
            f"{NO_FOLDER}в конфиг файле IIS {m.iis_conf} нет папки корневого виртуального каталога "
            '(virtualDirectory path="/" physicalPath). Укажите папку параметром --public-dir']
        assert pub.calls(m.webinst) == [] and pub.calls(m.iisreset) == []
        return
    assert r.status == 0, r
    folder = folder.replace("WWW", str(m.wwwroot))
    assert f"Папка публикаций IIS: {folder}" in lines(r.output_log)
    assert pub.calls(m.webinst)[0][4:6] == ["-dir", folder]


IIS_WRAP = """<?xml version="1.0" encoding="UTF-8"?>
<configuration>
    <system.applicationHost>
        <sites>
            <site name="Default Web Site" id="1">
                <application path="/">
                    BODY
                </application>
            </site>
        </sites>
    </system.applicationHost>
</configuration>
"""


def test_not_an_administrator_first_and_nothing_run(velmor, machine):
    r = velmor("publication", "--db", "buh", "--webserver", "iis", env=machine.env())
    assert r.status == 1
    assert lines(r.error_log) == ["Нужны права администратора"]
    assert lines(r.output_log) == []
    assert pub.calls(machine.webinst) == [] and pub.calls(machine.iisreset) == []

"""velmor.exe publication under Wine, with the stand-ins where Windows has the
real programs: webinst.exe in the running platform's bin folder beside the
running cluster manager rmngr.exe, Apache's httpd.exe (running) and
httpd.conf under C:\\Apache24, IIS's applicationHost.config under
C:\\Windows\\System32\\inetsrv\\config, and iisreset.exe and net.exe on the
PATH."""
import os
import pathlib
import random
import shutil

import pytest

from conftest import NET_STANDIN, Processes
from support import logs
from support import publication as pub
from support import standins as standin_files

STANDINS = pathlib.Path(os.environ.get("VELMOR_STANDINS") or NET_STANDIN.parent)
WEBINST = STANDINS / "webinst.exe"
HTTPD = STANDINS / "httpd.exe"
IISRESET = STANDINS / "iisreset.exe"

# A version of its own: other suites place platforms in the shared prefix too.
VERSION = f"8.3.27.{random.randint(1000, 9999)}"
BIN = f"C:\\Program Files\\1cv8\\{VERSION}\\bin"


def lines(log, kind=logs.INFO):
    """The texts of a log of the publication; an error's text may span lines."""
    return logs.messages(log, "Публикация", kind)


class Server:
    """The Windows server inside the prefix; everything it placed goes away
    after the test."""

    def __init__(self, wine, standins, workdir):
        self.wine = wine
        c = wine.drive_c
        self.placed = [c / "Program Files" / "1cv8" / VERSION, c / "Apache24",
                       c / "Windows" / "System32" / "inetsrv", c / "inetpub"]
        for p in self.placed:
            shutil.rmtree(p, ignore_errors=True)
        self.bin = wine.unix_path(BIN)
        self.bin.mkdir(parents=True)
        shutil.copy2(WEBINST, self.bin / "webinst.exe")
        self.apache = c / "Apache24"
        (self.apache / "bin").mkdir(parents=True)
        (self.apache / "htdocs").mkdir()
        (self.apache / "conf").mkdir()
        shutil.copy2(HTTPD, self.apache / "bin" / "httpd.exe")
        self.httpd_conf = self.apache / "conf" / "httpd.conf"
        self.httpd_conf.write_text(pub.APACHE_CONF, encoding="utf-8")
        self.iis_conf = c / "Windows" / "System32" / "inetsrv" / "config" / "applicationHost.config"
        self.iis_conf.parent.mkdir(parents=True)
        self.iis_conf.write_text(pub.IIS_CONF, encoding="utf-8")
        (c / "inetpub" / "wwwroot").mkdir(parents=True)
        self.path = standins(NET_STANDIN, IISRESET)
        (self.path / "admin").write_bytes(b"")
        template = workdir / "config" / "templates" / "default.vrd"
        template.parent.mkdir(parents=True)
        template.write_text("<point/>\n")

    def env(self):
        return {"WINEPATH": self.wine.windows_path(self.path)}

    def remove(self):
        for p in self.placed:
            shutil.rmtree(p, ignore_errors=True)


@pytest.fixture
def server(wine, standins, workdir):
    running = Processes(wine)
    s = Server(wine, standins, workdir)
    running.start(f"{BIN}\\rmngr.exe", "C:\\Apache24\\bin\\httpd.exe")
    yield s
    running.stop_all()
    s.remove()


def test_apache_publish_and_remove(velmor, server):
    folder = "c:\\Apache24\\htdocs\\buh"
    conf = "C:\\Apache24\\conf\\httpd.conf"
    common = [f"Папка 1С: {BIN}", f"Путь до программы публикации 1С: {BIN}\\webinst.exe",
              "Путь до бинариника apache: C:\\Apache24\\bin\\httpd.exe", "Папка apache: C:\\Apache24",
              'srvroot: "c:/Apache24"', f"Папка публикаций apache: {folder}",
              f"Запуск программы {BIN}\\webinst.exe", "Выполняю перезапуск apache",
              "Запуск программы C:\\Apache24\\bin\\httpd.exe", "Перезапуск apache выполнен"]
    r = velmor("publication", "--db", "buh", "--webserver", "apache24", "--host-url",
               "http://srv1c:8080", env=server.env())
    assert r.status == 0, r
    assert lines(r.output_log) == ["Публикуем базу 1С на Windows", *common]
    assert standin_files.lines(server.bin) == [
        f'[-publish][-apache24][-wsdir][buh][-dir][{folder}][-connstr][Srvr="srv1c:1541";'
        f'Ref="buh";][-descriptor][./config/templates/default.vrd][-confpath][{conf}]']
    assert standin_files.lines(server.apache / "bin") == ["[-k][restart]"]
    assert (server.apache / "htdocs" / "buh" / "default.vrd").exists()
    assert 'Alias "/buh"' in server.httpd_conf.read_text()
    assert r.error_log == ""

    r = velmor("publication", "--db", "buh", "--webserver", "apache24", "--remove",
               env=server.env())
    assert r.status == 0, r
    assert lines(r.output_log) == ["Удаляем публикацию базы 1С на Windows", *common]
    assert standin_files.lines(server.bin)[1] == (
        f"[-delete][-apache24][-wsdir][buh][-dir][{folder}][-confpath][{conf}]")
    assert not (server.apache / "htdocs" / "buh" / "default.vrd").exists()
    assert "Alias" not in server.httpd_conf.read_text()


@pytest.fixture
def headers():
    s = pub.HeaderServer().start()
    yield s
    s.stop()


def test_iis_detected_publish_and_remove(velmor, server, headers):
    url = headers.url("/server/200/Microsoft-IIS/10.0")
    folder = "C:\\inetpub\\wwwroot\\buh"
    r = velmor("publication", "--db", "buh", "--host-url", url, env=server.env())
    assert r.status == 0, r
    assert lines(r.output_log) == [
        "Публикуем базу 1С на Windows", f"Используемый адрес сервера {url}",
        f"Получили ответ сервера {url}", f"По адресу {url} используется web сервер Microsoft-IIS/10.0",
        f"URL: {url}", "Предполагаемый webserver: iis", f"Папка 1С: {BIN}",
        f"Путь до программы публикации 1С: {BIN}\\webinst.exe", f"Папка публикаций IIS: {folder}",
        "Публикация через IIS", f"Запуск программы {BIN}\\webinst.exe", "Выполняю перезапуск IIS",
        "Запуск программы iisreset", "Перезапуск IIS выполнен"]
    assert standin_files.lines(server.bin) == [
        f'[-publish][-iis][-wsdir][buh][-dir][{folder}][-connstr][Srvr="127.0.0.1:1541";'
        'Ref="buh";][-descriptor][./config/templates/default.vrd]']
    assert standin_files.lines(server.path)[-1] == "[/restart]"
    assert (server.wine.drive_c / "inetpub" / "wwwroot" / "buh" / "default.vrd").exists()

    r = velmor("publication", "--db", "buh", "--webserver", "iis", "--remove", env=server.env())
    assert r.status == 0, r
    assert standin_files.lines(server.bin)[1] == f"[-delete][-iis][-wsdir][buh][-dir][{folder}][-confpath][]"
    assert "Перезапуск IIS выполнен" in lines(r.output_log)
    assert not (server.wine.drive_c / "inetpub" / "wwwroot" / "buh" / "default.vrd").exists()


def test_restart_failing_leaves_the_publication(velmor, server):
    (server.apache / "bin" / "fail").write_text("Access is denied.")
    r = velmor("publication", "--db", "buh", "--webserver", "apache24", env=server.env())
    assert r.status == 1
    assert lines(r.error_log, logs.ERROR) == [
        "Вывод команды: Access is denied.\n\nОшибка перезапуска apache: "
        "программа завершилась с кодом 5"]
    assert (server.apache / "htdocs" / "buh" / "default.vrd").exists()


# A configuration whose public folder the search missed had webinst
# publish into the root of the current drive ("\buh"), and the run ended 0.
NO_FOLDER = "Не могу определить папку для публикаций: "
LONG_LINE = "# " + "x" * 70000 + "\n"


@pytest.mark.parametrize("conf,folder,error", [
    ('documentroot\t"c:/Apache24/htdocs"\n', "c:\\Apache24\\htdocs\\buh", None),
    ("Define\tSRVROOT 'c:/Apache24'\r\n" + LONG_LINE + 'DOCUMENTROOT "${SRVROOT}/htdocs"\r\n',
     "c:\\Apache24\\htdocs\\buh", None),
    ('Listen 80\n', None, "в конфиг файле apache C:\\Apache24\\conf\\httpd.conf нет директивы "
     "DocumentRoot. Укажите папку параметром --public-dir"),
    (LONG_LINE + 'DocumentRoot "c:/Apache24/htdocs"\n', "c:\\Apache24\\htdocs\\buh", None),
], ids=["lower-case-tab", "define-after-long-line", "none", "after-long-line"])
def test_apache_public_folder_as_httpd_reads_it(velmor, server, conf, folder, error):
    server.httpd_conf.write_text(conf, encoding="utf-8")
    r = velmor("publication", "--db", "buh", "--webserver", "apache24", env=server.env())
    if error:
        assert r.status == 1
        assert lines(r.error_log, logs.ERROR) == [NO_FOLDER + error]
        assert standin_files.lines(server.bin) == [] and standin_files.lines(server.apache / "bin") == []
        return
    assert r.status == 0, r
    assert f"Папка публикаций apache: {folder}" in lines(r.output_log)
    assert standin_files.lines(server.bin)[0].startswith(f"[-publish][-apache24][-wsdir][buh][-dir][{folder}]")


@pytest.mark.parametrize("conf,folder", [
    ('<virtualDirectory path="/" physicalPath="C:\\inetpub\\wwwroot" userName="svc1c" />',
     "C:\\inetpub\\wwwroot\\buh"),
    ('<virtualDirectory path="/app" physicalPath="C:\\inetpub\\app" />', None),
], ids=["user-name-after", "no-root"])
def test_iis_public_folder_is_the_attribute_value(velmor, server, conf, folder):
    server.iis_conf.write_text(pub.IIS_CONF.replace(
        '<virtualDirectory path="/" physicalPath="%SystemDrive%\\inetpub\\wwwroot" />', conf),
        encoding="utf-8")
    r = velmor("publication", "--db", "buh", "--webserver", "iis", env=server.env())
    if folder is None:
        assert r.status == 1
        assert lines(r.error_log, logs.ERROR) == [
            f"{NO_FOLDER}в конфиг файле IIS C:\\Windows\\System32\\inetsrv\\config\\"
            'applicationHost.config нет папки корневого виртуального каталога (virtualDirectory '
            'path="/" physicalPath). Укажите папку параметром --public-dir']
        assert standin_files.lines(server.bin) == []
        return
    assert r.status == 0, r
    assert f"Папка публикаций IIS: {folder}" in lines(r.output_log)
    assert standin_files.lines(server.bin)[0].startswith(f"[-publish][-iis][-wsdir][buh][-dir][{folder}]")


def test_not_an_administrator_first_and_nothing_run(velmor, server):
    (server.path / "admin").unlink()
    r = velmor("publication", "--db", "buh", "--webserver", "iis", env=server.env())
    assert r.status == 1
    assert lines(r.error_log, logs.ERROR) == ["Нужны права администратора"]
    assert lines(r.output_log) == []
    assert standin_files.lines(server.bin) == []
    # Only net was asked: iisreset did not run.
    assert not any(c.startswith("[") for c in standin_files.lines(server.path))

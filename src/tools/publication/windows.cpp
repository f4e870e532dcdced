// The publication of an infobase through webinst.exe on Apache or IIS.
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "http/http_client.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/onec_install.h"
#include "logger/logger.h"
#include "tools/publication/publication.h"

namespace velmor::publication {

namespace {

// Carries one publication or removal from settings to a restarted web server. The public entry
// point settles the server kind, asking the site itself if none is configured, then forms the
// connection string and locates webinst.exe. The Apache or IIS branch next finds the server's
// configuration and the target folder, runs webinst and restarts the server. Each step returns its
// error at once, so a restart happens only after webinst has succeeded. This logger is shared by
// all the steps.
const logger::Logger log{logPrefix};

// Whether the publication template is there; when it is not, the tool's
// standard settings are used and the user is told so.
bool templateExists(const std::string& pubTemplate) {
    if (PathExist(pubTemplate).value) return true;
    log.Info(Sprintf("Файл %s не существует. Используем стандартный файл публикации 1С, "
                              "при необходимости замените самостоятельно",
                              pubTemplate));
    return false;
}

// The whole text of a web server's configuration file, lines of any length.
Result<std::string> readConfig(const std::string& path) {
    Result<std::string> text = GetFileContent(path);
    if (text.err) return {{}, Errorf("Ошибка открытия файла: %w", text.err)};
    return text;
}

// The Apache publication folder from httpd.conf. A configuration that names
// none is an error: an empty folder would have webinst publish into the root
// of the current drive.
Result<std::string> apacheFolderFromConfig(const std::string& confPath, const std::string& db,
                                           PathStyle style) {
    Result<std::string> conf = readConfig(confPath);
    if (conf.err) return conf;
    // The first DocumentRoot in the text decides, even if later sections, such as virtual hosts,
    // name others. An empty quoted argument counts as none.
    const std::optional<ApacheDirective> root = FindApacheDirective(conf.value, "DocumentRoot");
    if (!root || root->args.empty() || root->args[0].empty())
        return {{}, Errorf("Не могу определить папку для публикаций: в конфиг файле apache %s нет "
                           "директивы DocumentRoot. Укажите папку параметром --public-dir",
                           confPath)};
    std::string srvroot;
    // httpd expands ${SRVROOT} itself, but the parsed argument still holds it literally, so its
    // value is looked up in the same file. With Define SRVROOT "c:/Apache24", args[0] is the name
    // SRVROOT and args[1] is c:/Apache24, hence the need for two arguments. Without the reference
    // srvroot stays empty and no Define is required.
    if (root->args[0].find("${SRVROOT}") != std::string::npos) {
        const std::optional<ApacheDirective> define =
            FindApacheDirective(conf.value, "Define", "SRVROOT");
        if (!define || define->args.size() < 2 || define->args[1].empty())
            return {{}, Errorf("Не могу определить папку для публикаций: в конфиг файле apache %s "
                               "нет директивы Define SRVROOT, на которую ссылается DocumentRoot "
                               "%s. Укажите папку параметром --public-dir",
                               confPath, root->written[0])};
        srvroot = define->args[1];
        // The written form is logged, so quotes from the file show up here, while srvroot holds
        // the word without them.
        log.Info("srvroot: " + define->written[1]);
    }
    return {ApachePublicDir(root->args[0], srvroot, db, style), {}};
}

// The IIS publication folder from applicationHost.config; none is an error,
// as on Apache.
Result<std::string> iisFolderFromConfig(const std::string& confPath, const std::string& db,
                                        PathStyle style) {
    Result<std::string> conf = readConfig(confPath);
    if (conf.err) return conf;
    const std::optional<std::string> physical = IISRootPhysicalPath(conf.value);
    // A root directory with an empty physicalPath is refused just like a missing one, so
    // IISPublicDir is never given an empty base.
    if (!physical || physical->empty())
        return {{}, Errorf("Не могу определить папку для публикаций: в конфиг файле IIS %s нет "
                           "папки корневого виртуального каталога (virtualDirectory path=\"/\" "
                           "physicalPath). Укажите папку параметром --public-dir",
                           confPath)};
    return {IISPublicDir(*physical, db, style), {}};
}

// On failure the program's output goes into the message ahead of the wrapped error, since
// webinst's own explanation would otherwise be lost to the caller. On success the output is
// dropped here.
Error runWebinst(Host& host, const std::string& webinst, const std::vector<std::string>& args) {
    Result<std::string> out = RunProgram(host, log, webinst, args, {});
    if (out.err) return Errorf("Вывод команды: %s\nОшибка: %w", out.value, out.err);
    return {};
}

// Works from the running httpd.exe: its path leads to the Apache folder, that folder to the
// configuration file, and the same path is used again for the restart. Apache therefore has to be
// found as a process even when the publication folder is given in the settings.
Error apachePub(Host& host, const config::Publication& pub, bool deletePublic,
                const std::string& webServer, const std::string& conString,
                const std::string& webinst) {
    const PathStyle style = host.Style();
    Result<std::string> found = ProcessPath(host, "httpd.exe");
    // An error that stands alone is passed on unchanged; any other gets the general prefix and
    // stays wrapped inside the new one.
    if (found.err.standsAlone()) return found.err;
    if (found.err) return Errorf("Ошибка: %w", found.err);
    const std::string httpdPath = found.value;
    log.Info("Путь до бинариника apache: " + httpdPath);
    const std::string apacheDir = ApacheFolder(httpdPath, style);
    log.Info("Папка apache: " + apacheDir);

    const std::string confPath = ApacheConfigPath(apacheDir, style);
    // Checked even when PublicDir is set, because webinst receives this path as -confpath both
    // when publishing and when removing.
    if (!PathExist(confPath).value)
        return Errorf("Конфиг файл apache не найден по пути %s Попробуйте указать вручную через "
                      "параметры запуска программы",
                      confPath);

    std::string publicDir = pub.PublicDir;
    // A folder from the settings wins, and the configuration is then not read for one. The derived
    // folder also depends on pub.Db, so a removal without PublicDir arrives at the folder used for
    // publishing only while the base name and the configuration stay the same.
    if (publicDir.empty()) {
        Result<std::string> folder = apacheFolderFromConfig(confPath, pub.Db, style);
        if (folder.err) return folder.err;
        publicDir = folder.value;
        log.Info("Папка публикаций apache: " + publicDir);
    }

    // The order of the operands matters: on removal the template is not looked up, so the user
    // gets no message about a standard file being used.
    const bool withTemplate = !deletePublic && templateExists(pub.PublicFile);
    const std::vector<std::string> args = WebinstArgs(deletePublic, webServer, pub.Db, publicDir,
                                                  conString, confPath, pub.PublicFile, withTemplate);
    if (Error err = runWebinst(host, webinst, args)) return err;
    return RestartApache(host, httpdPath);
}

// Takes the same steps as the Apache branch, but the configuration path comes from the host and no
// running process is looked for. The file must exist even if PublicDir is set.
Error iisPub(Host& host, const config::Publication& pub, bool deletePublic,
             const std::string& conString, const std::string& webinst) {
    const PathStyle style = host.Style();
    const std::string iisConfig = host.IISConfigPath();
    if (!PathExist(iisConfig).value)
        return Errorf("Конфиг файл IIS не найден по пути %s Не могу определить папку для создания "
                      "публикаций",
                      iisConfig);
    std::string publicDir = pub.PublicDir;
    if (publicDir.empty()) {
        Result<std::string> folder = iisFolderFromConfig(iisConfig, pub.Db, style);
        if (folder.err) return folder.err;
        publicDir = folder.value;
        log.Info("Папка публикаций IIS: " + publicDir);
    }
    const bool withTemplate = !deletePublic && templateExists(pub.PublicFile);
    const std::vector<std::string> args =
        WebinstArgs(deletePublic, "iis", pub.Db, publicDir, conString, "", pub.PublicFile, withTemplate);
    log.Info("Публикация через IIS");
    if (Error err = runWebinst(host, webinst, args)) return err;
    return RestartIIS(host);
}

}  // namespace

// Supplies a default HTTP client that lives until the publication ends; the other overload lets
// the caller provide its own.
Error WindowsPub(Host& host, const config::Publication& pub) {
    http::Client client;
    return WindowsPub(host, pub, client);
}

// The client is used only when no server kind is configured. Everything up to the choice of branch
// merely gathers and checks values, so an unsupported server or a missing webinst.exe stops the
// run before anything is published or restarted.
Error WindowsPub(Host& host, const config::Publication& pub, http::Client& client) {
    const bool deletePublic = pub.Remove;
    std::string webServer = pub.Webserver;
    if (webServer.empty()) {
        // The kind becomes webinst's switch later on: a header "Apache/2.4.57 (Win64)" gives
        // "apache24" and so "-apache24". A header that matches no known marker comes back whole,
        // as "nginx" would, and is refused by the check below.
        Result<std::string> kind = CheckWebServer(pub.HostURL, client, log);
        if (kind.err) return kind.err;
        log.Info("URL: " + pub.HostURL);
        log.Info("Предполагаемый webserver: " + kind.value);
        webServer = kind.value;
    }
    // Anything else would end the run having published nothing, which a
    // scheduler would take for a successful publication.
    const bool apache = webServer.find("apache") != std::string::npos;
    if (!apache && webServer != "iis")
        return Errorf("Веб-сервер %q не поддерживается: публикация возможна на %s. Укажите вид "
                      "веб-сервера параметром --webserver",
                      webServer, kSupportedKinds);

    // The cluster is addressed by the host name of the site, with its own port from ClusterPort;
    // the port in HostURL is discarded. An empty HostURL, possible when the kind is configured,
    // gives localhost. Host "web", port 1541 and base "demo" make Srvr="web:1541";Ref="demo";.
    const std::string conString = ConnectionString(HostText(pub.HostURL), pub.ClusterPort, pub.Db);

    Result<std::string> oneCFolder = Get1CFolder(host, log);
    if (oneCFolder.err) return oneCFolder.err;
    const std::string webinst = WebinstPath(oneCFolder.value, host.Style());
    if (!PathExist(webinst).value)
        return Errorf("Программа для публикации не найдена по пути %s Проверьте установку", webinst);
    log.Info("Путь до программы публикации 1С: " + webinst);

    if (apache) return apachePub(host, pub, deletePublic, webServer, conString, webinst);
    return iisPub(host, pub, deletePublic, conString, webinst);
}

}  // namespace velmor::publication

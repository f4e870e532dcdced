// Apache httpd: its folder and configuration, the publication folder that
// its DocumentRoot gives, and its restart.
#include <string>

#include "base/strings.h"
#include "tools/common/processes.h"
#include "logger/logger.h"
#include "tools/publication/publication.h"

namespace velmor::publication {

std::string ApacheFolder(std::string_view httpdPath, PathStyle style) {
    // The inner call drops the program's name and the outer one its folder:
    // C:\Apache24\bin\httpd.exe gives C:\Apache24\bin, then C:\Apache24.
    return ParentFolder(ParentFolder(httpdPath, style), style);
}

std::string ApacheConfigPath(const std::string& apacheDir, PathStyle style) {
    return JoinPath(JoinPath(apacheDir, "conf", style), "httpd.conf", style);
}

std::string ApachePublicDir(std::string documentRoot, const std::string& srvroot,
                            const std::string& db, PathStyle style) {
    ReplaceAll(documentRoot, "${SRVROOT}", srvroot);
    // Quotes go after the substitution because srvroot may bring its own: "${SRVROOT}/htdocs" with
    // "c:/Apache24" becomes ""c:/Apache24"/htdocs" and only then c:/Apache24/htdocs.
    ReplaceAll(documentRoot, "\"", "");
    documentRoot = ReplacePathSeparator(documentRoot, style);
    return documentRoot + PathSeparator(style) + db;
}

Error RestartApache(Host& host, const std::string& httpdPath) {
    const logger::Logger log{logPrefix};
    log.Info("Выполняю перезапуск apache");
    Result<std::string> out = RunProgram(host, log, httpdPath, {"-k", "restart"}, {});
    // The output is used even on failure, so the user sees what httpd printed ahead of the wrapped
    // cause.
    if (out.err)
        return Errorf("Вывод команды: %s\nОшибка перезапуска apache: %w", out.value, out.err);
    log.Info("Перезапуск apache выполнен");
    return {};
}

}  // namespace velmor::publication

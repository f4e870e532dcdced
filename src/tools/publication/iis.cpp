// IIS: the publication folder that its root virtual directory gives, and its
// restart.
#include <string>

#include "base/strings.h"
#include "tools/common/processes.h"
#include "logger/logger.h"
#include "tools/publication/publication.h"

namespace velmor::publication {

std::string IISPublicDir(std::string physicalPath, const std::string& db, PathStyle style) {
    // The path may arrive with the end of its XML element attached: %SystemDrive%\inetpub\wwwroot"
    // /> and buh give C:\inetpub\wwwroot\buh. Separators already inside the path stay as they are.
    ReplaceAll(physicalPath, "\" />", "");
    ReplaceAll(physicalPath, "%SystemDrive%", "C:");
    return physicalPath + PathSeparator(style) + db;
}

Error RestartIIS(Host& host) {
    const logger::Logger log{logPrefix};
    log.Info("Выполняю перезапуск IIS");
    Result<std::string> out = RunProgram(host, log, "iisreset", {"/restart"}, {});
    // A failure returns before the closing log line, with the program's output ahead of the
    // wrapped cause.
    if (out.err) return Errorf("Вывод команды: %s\nОшибка перезапуска IIS: %w", out.value, out.err);
    log.Info("Перезапуск IIS выполнен");
    return {};
}

}  // namespace velmor::publication

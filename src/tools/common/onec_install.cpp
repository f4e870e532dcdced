#include "tools/common/onec_install.h"

#include <regex>

#include "base/error.h"
#include "base/strings.h"

namespace velmor {

namespace {

// The executable path of the running cluster manager. Not finding it is told
// as "Ошибка: <why>", on its own like the lookup's failures.
Result<std::string> rmngrPath(Host& host) {
    Result<std::string> path = ProcessPath(host, "rmngr.exe");
    if (path.err && !path.err.standsAlone()) return {{}, Errorf("Ошибка: %w", path.err).Alone()};
    return path;
}

}  // namespace

std::string OneCVersionFromPath(std::string_view path) {
    // Installed versions are named like 8.3.22.1709: four numbers, eleven
    // characters for every version the cluster manager of this era reports.
    static const std::regex version("([0-9\\.]){11}");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(path.begin(), path.end(), m, version)) return "";
    return m.str(0);
}

std::string OneCFolderFromPath(std::string_view rawPath, PathStyle style) {
    const std::string path = TrimSpace(rawPath);
    const size_t vol = VolumeNameLength(path, style);
    size_t end = path.size();
    while (end > vol && !IsPathSeparator(path[end - 1], style)) --end;
    std::string dir = CleanPath(std::string_view(path).substr(vol, end - vol), style);
    // A UNC share alone is its own folder, as is a drive root.
    if (dir == "." && vol > 2) return ReplacePathSeparator(path.substr(0, vol), style);
    return ReplacePathSeparator(path.substr(0, vol), style) + dir;
}

std::string OneCProgramPath(std::string_view root, std::string_view version,
                            std::string_view program, PathStyle style) {
    const char sep = PathSeparator(style);
    std::string path(root);
    path += sep;
    path += version;
    path += sep;
    path += "bin";
    path += sep;
    path += program;
    return path;
}

std::string OneCProgramPath(Host& host, std::string_view version, std::string_view program) {
    return OneCProgramPath(host.OneCInstallRoot(), version, program, host.Style());
}

Result<std::string> Get1CVersionWindows(Host& host, const logger::Logger& log) {
    Result<std::string> path = rmngrPath(host);
    if (path.err) return path;
    const std::string version = OneCVersionFromPath(path.value);
    // Without a version the client's path cannot be formed; saying so here
    // names the real cause instead of a missing file under an empty folder.
    if (version.empty())
        return {{}, Errorf("Не удалось определить версию 1С по пути %s", TrimSpace(path.value))
                        .Alone()};
    log.Info("Версия 1С: " + version);
    return {version, {}};
}

Result<std::string> Get1CFolder(Host& host, const logger::Logger& log) {
    Result<std::string> path = rmngrPath(host);
    if (path.err) return path;
    const std::string folder = OneCFolderFromPath(path.value, host.Style());
    log.Info("Папка 1С: " + folder);
    return {folder, {}};
}

}  // namespace velmor

#include "tools/common/onec.h"

#include <regex>

#include "base/error.h"
#include "base/platform.h"
#include "base/strings.h"
#include "tools/common/processes.h"
#include "logger/logger.h"

namespace velmor {

namespace {

PathStyle nativeStyle() { return platform::WindowsPaths() ? PathStyle::Windows : PathStyle::Posix; }

// The executable path of the running cluster manager; a failed lookup is
// logged as an error, which ends the run.
std::string rmngrPath(const std::string& logPrefix) {
    Result<std::string> path = ProcessPath("rmngr.exe", logPrefix);
    if (path.err) logger::Fatal("Ошибка: " + path.err.text(), logPrefix);
    return path.value;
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

std::string OneCProgramPath(std::string_view version, std::string_view program) {
    return OneCProgramPath(platform::OneCInstallRoot(), version, program, nativeStyle());
}

std::string Get1CVersionWindows(const std::string& logPrefix) {
    const std::string path = rmngrPath(logPrefix);
    const std::string version = OneCVersionFromPath(path);
    // Without a version the client's path cannot be formed; saying so here
    // names the real cause instead of a missing file under an empty folder.
    if (version.empty())
        logger::Fatal(Sprintf("Не удалось определить версию 1С по пути %s", TrimSpace(path)), logPrefix);
    logger::LogOutput("Версия 1С: " + version, logPrefix);
    return version;
}

std::string Get1CFolder(const std::string& logPrefix) {
    const std::string folder = OneCFolderFromPath(rmngrPath(logPrefix), nativeStyle());
    logger::LogOutput("Папка 1С: " + folder, logPrefix);
    return folder;
}

}  // namespace velmor

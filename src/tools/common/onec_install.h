// The 1C:Enterprise platform that the 1C server on this machine runs: its
// version and its bin folder, both read from the executable path of the
// running cluster manager rmngr.exe.
#pragma once

#include <string>
#include <string_view>

#include "base/path_rules.h"
#include "logger/logger.h"
#include "tools/common/host.h"
#include "tools/common/processes.h"

namespace velmor {

// Where the platform installs its versions on Windows, and the same layout
// in the POSIX build.
inline constexpr const char* kOneCInstallRoot = "C:\\Program Files\\1cv8";
inline constexpr const char* kOneCInstallRootPosix = "/opt/1cv8";

// The platform version, for example 8.3.22.1709, of the running rmngr.exe,
// logged as "Версия 1С: <version>". Every call looks the process up afresh.
// Every failure stands alone: the lookup's own (ProcessPath), "Ошибка: <why>"
// when no cluster manager runs, or a path that holds no version.
Result<std::string> Get1CVersionWindows(Host& host, const logger::Logger& log);

// The folder that holds the running rmngr.exe, for example
// C:\Program Files\1cv8\8.3.22.1709\bin, logged as "Папка 1С: <folder>".
// A failed lookup stands alone as above.
Result<std::string> Get1CFolder(Host& host, const logger::Logger& log);

// The version in an executable path: the leftmost run of eleven characters
// that are each a decimal digit or a point (a longer run gives its first
// eleven). Empty when the path holds no such run.
std::string OneCVersionFromPath(std::string_view path);

// The folder of an executable path: the path without its last element,
// cleaned (no doubled or trailing separators, Windows: forward slashes turned
// into backslashes); "." when the path has no separator. Blanks and carriage
// returns around the path are dropped first.
std::string OneCFolderFromPath(std::string_view path, PathStyle style);

// The path of one of the platform's programs of the given version:
// <root>\<version>\bin\<program> with the style's separator, the version put
// in as it is (an empty one leaves an empty folder name).
std::string OneCProgramPath(std::string_view root, std::string_view version,
                            std::string_view program, PathStyle style);

// The same under the host's install root, for example
// C:\Program Files\1cv8\8.3.20.2180\bin\rac.exe.
std::string OneCProgramPath(Host& host, std::string_view version, std::string_view program);

}  // namespace velmor

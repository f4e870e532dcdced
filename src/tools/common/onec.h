// The 1C:Enterprise platform that the 1C server on this machine runs: its
// version and its bin folder, both read from the executable path of the
// running cluster manager rmngr.exe.
#pragma once

#include <string>
#include <string_view>

#include "base/path_rules.h"

namespace velmor {

// The platform version, for example 8.3.22.1709, of the running rmngr.exe,
// logged under logPrefix as "Версия 1С: <version>". Every call looks the
// process up afresh. A failed lookup, or a path that holds no version, is
// logged as an error under logPrefix, which ends the run.
std::string Get1CVersionWindows(const std::string& logPrefix);

// The folder that holds the running rmngr.exe, for example
// C:\Program Files\1cv8\8.3.22.1709\bin, logged under logPrefix as
// "Папка 1С: <folder>". A failed lookup ends the run as above.
std::string Get1CFolder(const std::string& logPrefix);

// The version in an executable path: the leftmost run of eleven characters
// that are each a decimal digit or a point (a longer run gives its first
// eleven). Empty when the path holds no such run.
std::string OneCVersionFromPath(std::string_view path);

// The folder of an executable path: the path without its last element,
// cleaned (no doubled or trailing separators, Windows: forward slashes turned
// into backslashes); "." when the path has no separator. Blanks and carriage
// returns around the path (as wmic pads it) are dropped first.
std::string OneCFolderFromPath(std::string_view path, PathStyle style);

// The path of one of the platform's programs of the given version:
// <root>\<version>\bin\<program> with the style's separator, the version put
// in as it is (an empty one leaves an empty folder name).
std::string OneCProgramPath(std::string_view root, std::string_view version,
                            std::string_view program, PathStyle style);

// The same under this system's install root (platform::OneCInstallRoot), for
// example C:\Program Files\1cv8\8.3.20.2180\bin\rac.exe.
std::string OneCProgramPath(std::string_view version, std::string_view program);

}  // namespace velmor

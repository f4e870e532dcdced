#include "logger/kept_logs.h"

#include "base/platform.h"

namespace velmor::logger {

namespace {

const char* const kLogNames[] = {"output.log", "error.log"};

// The size of the file at path, or -1 when nothing (or no file) is there.
std::int64_t sizeOf(const std::string& path) {
    Result<platform::EntryInfo> info = platform::PathInfo(path, false);
    if (info.err || !info.value.isRegular) return -1;
    return info.value.size;
}

// Puts from at to, or clears to when from is not there.
Error moveOrClear(const std::string& from, const std::string& to) {
    if (sizeOf(from) < 0) return platform::RemoveFile(to);
    return platform::ReplaceByRename(from, to);
}

}  // namespace

std::string KeptLogName(const std::string& name, int n) {
    const size_t dot = name.rfind('.');
    return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

Error KeepEarlierLogs(const std::string& folder) {
    bool written = false;
    for (const char* name : kLogNames) written = written || sizeOf(folder + "/" + name) > 0;
    if (!written) return {};
    for (const char* name : kLogNames) {
        const std::string base = folder + "/" + name;
        if (Error err = platform::RemoveFile(folder + "/" + KeptLogName(name, kKeptRuns)))
            return err;
        for (int n = kKeptRuns - 1; n >= 1; --n) {
            if (Error err = moveOrClear(folder + "/" + KeptLogName(name, n),
                                        folder + "/" + KeptLogName(name, n + 1)))
                return err;
        }
        if (Error err = moveOrClear(base, folder + "/" + KeptLogName(name, 1))) return err;
    }
    return {};
}

}  // namespace velmor::logger

// Creating an infobase, with its database, through the 1C client 1cv8.exe in
// its batch mode CREATEINFOBASE. The client reports into a log file in the
// temporary folder, made new for each run; its text decides success, and the
// file is deleted whatever the outcome.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "tools/common/host.h"
#include "tools/common/processes.h"

namespace velmor::onec {

inline constexpr const char* logPrefix = "[1C создание базы]";

// The text that the client writes into its log when the infobase was made.
inline constexpr const char* kSuccessText = "успешно завершено";

// Makes the client's log file of one run: a new, empty file in folder (the
// temporary folder) named "onec-<16 hex digits>.log", created only if no
// file of that name was there. A log left by an earlier or a concurrent run,
// whatever its name, is therefore never this run's log, and two runs never
// share one.
Result<std::string> NewLogFile(const std::string& folder);

// Creates the infobase that the OneC group describes, with the client of the
// platform that runs on host; an empty Server is the host's name. Progress is
// logged under logPrefix; the failure says what went wrong, passwords masked
// (a failed lookup of the running platform stands alone).
Error CreateDB(Host& host, config::OneC conf);

// The connection-string parts of the client's command line, one argument
// each, in the platform's order, Server as it is.
std::vector<std::string> ConnectionArgs(const config::OneC& conf);

// The whole argument list: "CREATEINFOBASE", the connection-string parts,
// then "/Out <log>" as one argument.
std::vector<std::string> ClientArgs(const config::OneC& conf, const std::string& log);

// The client of the running platform's version, when it is installed.
Result<std::string> FindClient(Host& host);

// Deletes the client's log file at path and logs it.
Error RemoveLogFile(const std::string& path);

// Waits until the file at path has a size above zero (a missing file counts
// as empty), testing it every pause; an error naming the path once limit has
// passed without it.
Error WaitForLog(const std::string& path, std::chrono::milliseconds pause,
                 std::chrono::milliseconds limit);

// How long the client's log is waited for: the client has ended already, so
// the file is either written or about to be; ten minutes covers a slow disk
// or a virus scanner holding the file.
inline constexpr std::chrono::milliseconds kLogPause{100};
inline constexpr std::chrono::milliseconds kLogLimit{10 * 60 * 1000};

}  // namespace velmor::onec

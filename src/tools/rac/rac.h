// Creating an infobase, with its database, through the cluster
// administration client rac.exe and the administration service ras.exe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace velmor::rac {

inline constexpr const char* logPrefix = "[RAC создание базы]";

// The text in the client's output that tells the infobase was created.
inline constexpr const char* kSuccessMarker = "infobase :";

// Creates the infobase that the Rac group describes. Progress is logged
// under logPrefix; nothing is logged on success. The error holds the client's
// output, passwords masked.
Error CreateDB(config::GlobalConf conf);

// The service address and the cluster options that follow the command's own
// options. An empty server is the host name (upper case).
std::vector<std::string> getGlobalArgs(const std::string& uid, const std::string& user,
                                       const std::string& pass, const std::string& server,
                                       const std::string& port);

// The whole argument list of "infobase create", global part included.
std::vector<std::string> getArgs(const config::Rac& conf);

// The client beside the running administration service ras.exe.
Result<std::string> findRAC();

// The client path for a service executable path: every "ras.exe" turned
// into "rac.exe" (letter case kept as it is), blanks around dropped.
std::string racBesideRas(const std::string& rasPath);

}  // namespace velmor::rac

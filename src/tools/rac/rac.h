// Creating an infobase, with its database, through the cluster
// administration client rac.exe and the administration service ras.exe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "tools/common/host.h"
#include "tools/common/processes.h"

namespace velmor::rac {

inline constexpr const char* logPrefix = "[RAC создание базы]";

// The text in the client's output that tells the infobase was created.
inline constexpr const char* kSuccessMarker = "infobase :";

// Creates the infobase that the Rac group describes, through the client on
// host; an empty Server is the host's name. Progress is logged under
// logPrefix; nothing is logged on success. The failure holds the client's
// output, passwords masked (a failed process lookup stands alone).
Error CreateDB(Host& host, config::Rac conf);

// The service address and the cluster options that follow the command's own
// options, server as it is.
std::vector<std::string> GlobalArgs(const std::string& uid, const std::string& user,
                                       const std::string& pass, const std::string& server,
                                       const std::string& port);

// The whole argument list of "infobase create", global part included.
std::vector<std::string> ClientArgs(const config::Rac& conf);

// The client beside the running administration service ras.exe.
Result<std::string> FindRac(Host& host);

// The client path for a service executable path: every "ras.exe" turned
// into "rac.exe" (letter case kept as it is), blanks around dropped.
std::string RacBesideRas(const std::string& rasPath);

}  // namespace velmor::rac

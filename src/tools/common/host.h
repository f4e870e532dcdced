// The local host: its name and the rights of the running account.
#pragma once

#include <string>

namespace velmor {

// The computer's host name in upper case. When the system cannot tell it, the
// reason is printed on the console and the run ends with status 1.
std::string GetHostname();

// Whether the running account has administrator rights (Windows: "net session"
// succeeds). Always false on other systems.
bool СheckRoot();

}  // namespace velmor

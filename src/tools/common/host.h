// The local host: its name and the rights of the running account.
#pragma once

#include <string>

#include "base/error.h"

namespace velmor {

// The computer's host name in upper case, or why the system cannot tell it.
Result<std::string> GetHostname();

// Whether the running account has administrator rights (Windows: "net session"
// succeeds). Always false on other systems.
bool СheckRoot();

}  // namespace velmor

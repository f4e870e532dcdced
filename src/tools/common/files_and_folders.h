// Files and folders: small synchronous helpers over the file system.
#pragma once

#include <string>

#include "tools/common/error.h"

namespace velmor {

// Whether something exists at the path (white space at both ends removed).
// Only "does not exist" counts as absent, with that error; an entry whose
// attributes cannot be read for another reason counts as existing.
Result<bool> PathExist(const std::string& path);

}  // namespace velmor

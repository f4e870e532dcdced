// Checks on the remote side of a backup upload: the pieces a remote path is
// built from, and the remote names of one run's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor {

// Why value cannot be a piece of a remote path, or no error; what names the
// piece for the user ("--dir-name", "имя сервера", ...). A piece may hold
// "/" (a folder name foo/bar), but none of its segments may be "." or "..":
// a server or a proxy resolves them, and the backup would land outside the
// folder the path was built for, in another user's folder or bucket. A
// control character has no place in a name either.
Error CheckRemotePathPiece(std::string_view what, const std::string& value);

// One file of a run and the name it gets on the server.
struct RemoteFile {
    std::string local, remote;
};

// Two different local files of one run under one remote name: the second
// would silently replace the first on the server. The error names both files
// and the name.
Error CheckDistinctRemoteNames(const std::vector<RemoteFile>& files);

}  // namespace velmor

// Files and folders: small synchronous helpers over the file system. Paths are
// the system's own: on Windows both '\' and '/' separate and results are
// written with '\'; on other systems '/' is the separator. Errors come from
// the file system and name the operation, the path and the reason.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmor {

// The newest file under the folder tree: the walk goes through each folder's
// entries in byte order of their names, descending into a subfolder when its
// name comes up; links are not followed (a link counts as a file with its own
// time). The first file with the latest modification second wins; a time at
// or before 1970-01-01 00:00:00 UTC never does. A file given instead of a
// folder is its own result. The path is joined with the native separator and
// cleaned of doubled separators and "." elements. Empty when the tree holds no
// file; any entry or folder that cannot be read stops the walk with its error
// and no result.
Result<std::string> GetLatestFile(const std::string& folderPath);

// Whether something exists at the path (white space at both ends removed).
// Only "does not exist" counts as absent, with that error; an entry whose
// attributes cannot be read for another reason counts as existing.
Result<bool> PathExist(const std::string& path);

// The size in bytes of the file at path (used as it is, untrimmed, once
// PathExist has found it).
Result<std::int64_t> GetFileSize(const std::string& path);

// The whole file at filePath (untrimmed, once PathExist has found it) with
// white space removed at both ends.
Result<std::string> GetFileContent(const std::string& filePath);

// The last element of the path without its extension
// (D:\backup\base.bak -> base, archive.tar.gz -> archive.tar, .bak -> .).
std::string FileNameWithoutExt(const std::string& fileName);

// The rest of the first line that, trimmed, begins with searchString; empty
// when none does. Lines end at LF (a CR before it is dropped) and may be at
// most 65,535 bytes long: a longer line, or a read error, ends the search as
// if the file ended there. A file that cannot be opened is an error:
// "Ошибка открытия файла: <why>".
Result<std::string> FindAfterStringInTextFile(const std::string& path,
                                              const std::string& searchString);

// Windows: every '/' turned into '\'; nothing else changes. Elsewhere the path
// is already written with the native separator and stays as it is.
std::string ReplacePathSeparator(const std::string& path);

// The temporary folder of the running account, without a trailing separator
// unless it is a root.
std::string GetTempDir();

}  // namespace velmor

// Path texts taken apart and put together by the rules of one path style,
// without touching the file system. Every function takes the style, so the
// Windows rules (backslashes, drive letters, PATHEXT) hold on every system
// and can be checked anywhere; the file helpers pass the native style.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor {

enum class PathStyle {
    Windows,  // '\' and '/' separate, "C:" and "\\server\share" volumes, ';' lists
    Posix,    // '/' separates, no volumes, ':' lists
};

// The separator that paths of the style are written with.
char PathSeparator(PathStyle style);

// Whether c separates path elements in the style.
bool IsPathSeparator(char c, PathStyle style);

// Length of the volume at the start of the path: "C:" or "\\server\share" on
// Windows; always 0 for POSIX.
size_t VolumeNameLength(std::string_view path, PathStyle style);

// Whether the path is absolute: a volume followed by a separator (Windows; a
// UNC volume alone also counts) or a leading '/' (POSIX).
bool IsAbsolutePath(std::string_view path, PathStyle style);

// Windows: every forward slash becomes a backslash. POSIX: the path as it is,
// since '/' is already the separator there (and '\' is an ordinary character).
std::string ReplacePathSeparator(std::string_view path, PathStyle style);

// The extension: from the last dot of the last element to the end, or empty.
std::string_view PathExtension(std::string_view path, PathStyle style);

// The last element of the path: trailing separators removed, the volume
// dropped; "." for an empty path, one separator for a path of separators.
std::string PathBase(std::string_view path, PathStyle style);

// The last element of the path without its extension
// (D:\backup\base.bak -> base, archive.tar.gz -> archive.tar, .bak -> .).
std::string FileNameWithoutExt(std::string_view fileName, PathStyle style);

// dir and name joined with the style's separator; none is added after an
// empty dir, a dir that ends in a separator, or a bare drive ("C:" + "x" is
// "C:x", relative to that drive's current folder).
std::string JoinPath(std::string_view dir, std::string_view name, PathStyle style);

// The path without doubled separators, "." elements and trailing separators,
// written with the style's separator. ".." elements stay: the file system,
// not the text, decides where they lead. The volume is kept as it is.
std::string CleanPath(std::string_view path, PathStyle style);

// Why name cannot be the name of one file saved inside a folder, or no
// error. The rule is Windows' (where the program runs), applied on every
// system so that a name is refused alike everywhere: a name that Windows
// would store under another name or open as a device is refused, as is one
// that leaves the folder. In turn:
//   - an empty name, "." and "..";
//   - a path separator ('/', '\\'), a colon (a drive, or an NTFS stream),
//     a control character (below 0x20, and 0x7f);
//   - a character Windows keeps out of file names: < > " | ? *;
//   - a trailing dot or blank, which Windows drops ("erp.bak." would be
//     saved as "erp.bak", over another file);
//   - a device name, in any case and with or without an extension, the part
//     before the first dot with its trailing blanks dropped: CON, PRN, AUX,
//     NUL, COM1-COM9, LPT1-LPT9, COM and LPT with a superscript 1, 2 or 3,
//     CONIN$ and CONOUT$ ("nul.bak", "COM1.tar.gz" and "aux" open devices).
// The error's text says why, to follow a caller's sentence that names the
// file.
Error CheckFileName(std::string_view name);

// The folders of a PATH-like list: ';' on Windows (double quotes group), ':'
// on POSIX. Empty items are kept as empty texts.
std::vector<std::string> SplitPathList(std::string_view list, PathStyle style);

// The lower-case executable extensions of a PATHEXT value (each with its dot);
// the Windows default set when the value holds none.
std::vector<std::string> ExecutableExtensions(std::string_view pathext);

// Windows paths of this many UTF-16 units or more need the extended-length
// prefix to reach the file calls whole: MAX_PATH (260 with the terminating
// NUL) less the 12 that CreateDirectoryW keeps for an 8.3 name.
inline constexpr size_t kLongWindowsPath = 248;

// The form in which a Windows path reaches the system's file calls; the
// path shown to the user stays as it was given. A path that begins with
// \\?\, \\.\ or \??\ goes as it is. Any other has its forward slashes turned
// into backslashes and is handed to fullPath (the system's GetFullPathNameW:
// the current folder and drive applied, "." and ".." resolved), which gives
// an empty text when it fails; the path then goes with backslashes only. A
// full path on a drive or a UNC share of kLongWindowsPath UTF-16 units or
// more gets the extended-length prefix, with which the system does no
// normalisation of its own: C:\x -> \\?\C:\x, \\server\share\x ->
// \\?\UNC\server\share\x. Shorter paths go without it, as the system would
// take them anyway.
std::string WindowsCallPath(std::string_view path,
                            const std::function<std::string(const std::string&)>& fullPath);

// Finds the program that a bare name or a path names, the way the system's
// program search does: a name with a separator (Windows: also a drive colon)
// is taken as it is; a bare name is looked for in each absolute folder of
// pathList in turn. Relative and empty PATH items are passed over, so the
// current folder is never searched implicitly. On Windows a candidate that
// has an extension is tried as it is, then with each of exts appended.
// isProgram tells whether a candidate is a runnable file (on POSIX, a name
// with a separator is returned without asking, for the start to judge).
Result<std::string> SearchProgram(std::string_view name, const std::vector<std::string>& pathList,
                                  const std::vector<std::string>& exts, PathStyle style,
                                  const std::function<bool(const std::string&)>& isProgram);

}  // namespace velmor

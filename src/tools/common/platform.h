// The one seam between velmor and the operating system. Everything that
// differs between Windows and POSIX is declared here and implemented in
// platform_win32.cpp and platform_posix.cpp; no other file asks which system
// it runs on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/error.h"

namespace velmor::platform {

enum class Stream { Out, Err };

// Prepares the console for UTF-8 text (Windows: Unicode console output).
void InitConsole();

// The command line as UTF-8 words, argv[0] included.
std::vector<std::string> Arguments(int argc, char** argv);

// Writes text to the standard output or error stream as it is, unbuffered.
// On an interactive Windows console the text is written as Unicode characters.
void Write(Stream s, std::string_view text);

// Whether the stream is an interactive console (terminal).
bool IsConsole(Stream s);

// Appends bytes to a file, creating it (rw-r--r--) when missing. The bytes
// are handed to the system before it returns. The error names the operation,
// the path and the system's reason.
Error AppendFile(const std::string& path, std::string_view bytes);

// Reads a whole file of at most maxBytes bytes (a larger one is an error).
Result<std::string> ReadFile(const std::string& path, std::int64_t maxBytes);

// Creates a file (rw-rw-rw-) or empties it if it exists.
Error CreateEmptyFile(const std::string& path);

// Whether this system's paths are Windows paths (backslashes, drive letters).
bool WindowsPaths();

}  // namespace velmor::platform

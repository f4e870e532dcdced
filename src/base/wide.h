// UTF-8 <-> UTF-16 conversion for the Windows half of the platform seam, and
// the form in which a UTF-8 path reaches a Win32 file call.
#pragma once

#include <string>
#include <string_view>

namespace velmor::platform {
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The path as a Win32 file call (CreateFileW, FindFirstFileExW, ...) needs it:
// made full by GetFullPathNameW and given the \\?\ prefix when it is long
// (WindowsCallPath in path_rules.h). Only for the call: texts shown to the
// user keep the path as it was given.
std::wstring SystemPath(std::string_view utf8);
}  // namespace velmor::platform

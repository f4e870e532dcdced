// UTF-8 <-> UTF-16 conversion for the Windows half of the platform seam.
#pragma once

#include <string>
#include <string_view>

namespace velmor::platform {
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
}  // namespace velmor::platform

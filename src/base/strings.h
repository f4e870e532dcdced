// Small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

// The text with white space (ASCII and Unicode) removed at both ends.
std::string TrimSpace(std::string_view s);

// The text in upper case (ASCII letters and Cyrillic).
std::string ToUpper(std::string_view s);

}  // namespace velmor

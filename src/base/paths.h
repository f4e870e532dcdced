// UTF-8 texts <-> std::filesystem paths. On Windows a path built from a plain
// std::string would go through the ANSI code page; these go through UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmor {

inline std::filesystem::path U8Path(std::string_view utf8) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string PathText(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace velmor

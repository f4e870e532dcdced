// A text helper of the publication module.
#pragma once

#include <string>
#include <string_view>

namespace velmor::publication {

// Replaces every occurrence of from (non-empty) in s with to, left to right.
inline void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace velmor::publication

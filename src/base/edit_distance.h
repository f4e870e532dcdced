// Did-you-mean: how far one word is from another.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmor {

// Distance in single-byte insertions, deletions and replacements.
size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace velmor

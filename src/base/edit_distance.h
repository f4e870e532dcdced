// Did-you-mean: how far one word is from another, and which known names a
// mistyped word may have meant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// Distance in single-byte insertions, deletions and replacements.
size_t EditDistance(std::string_view a, std::string_view b);

// The known names that begin with the typed word or are fewer than three
// edits away from it, in the order of the list.
std::vector<std::string> CloseNames(std::string_view typed, const std::vector<std::string>& known);

// The one known name that the typed word most likely meant, or "": among
// the names close by the same rule with ASCII letter case ignored, a name
// that differs only in case (where case counts, the likeliest slip), then a
// name that the word begins (a word cut short), then the fewest edits, the
// fewest with case counted, the first in the list.
std::string NearestName(std::string_view typed, const std::vector<std::string>& known);

}  // namespace velmor

/*
 * Finds known names near a mistyped word. isClose is the shared filter: CloseNames applies it to
 * the words as written and keeps each match, while NearestName applies it to lower-cased copies
 * and then ranks the matches to pick one.
 */
#include "base/edit_distance.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

namespace velmor {

namespace {

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isClose(std::string_view typed, std::string_view known) {
    // An empty typed word begins every name, so CloseNames returns the whole list for it;
    // NearestName returns early instead.
    if (known.substr(0, typed.size()) == typed) return true;
    // Lengths three apart are three edits apart at least: a long word costs
    // no table.
    const size_t gap = typed.size() > known.size() ? typed.size() - known.size()
                                                   : known.size() - typed.size();
    return gap < 3 && EditDistance(typed, known) < 3;
}

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
    // Two rows of the edit table are enough: prev holds the distances from the first i - 1 bytes
    // of a to each beginning of b, and cur is filled from it.
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    // The last swap left the finished row in prev; with a empty, it is still the starting row,
    // giving b.size().
    return prev[b.size()];
}

std::vector<std::string> CloseNames(std::string_view typed, const std::vector<std::string>& known) {
    std::vector<std::string> close;
    for (const std::string& k : known)
        if (isClose(typed, k)) close.push_back(k);
    return close;
}

std::string NearestName(std::string_view typed, const std::vector<std::string>& known) {
    if (typed.empty()) return "";
    const std::string folded = lowerAscii(typed);
    std::string best;
    std::tuple<size_t, size_t, size_t> bestScore{SIZE_MAX, SIZE_MAX, SIZE_MAX};
    for (const std::string& k : known) {
        const std::string k2 = lowerAscii(k);
        if (!isClose(folded, k2)) continue;
        const size_t edits = EditDistance(folded, k2);
        const size_t rank = edits == 0 ? 0 : k2.substr(0, folded.size()) == folded ? 1 : 2;
        // Compared left to right, so rank outweighs edits: for "dir", "dirScan" scores (1, 4, 4)
        // and beats "id" with (2, 2, 2).
        std::tuple<size_t, size_t, size_t> score{rank, edits, EditDistance(typed, k)};
        // Strictly less, so that on equal scores the earlier name in the list stays.
        if (score < bestScore) {
            bestScore = score;
            best = k;
        }
    }
    return best;
}

}  // namespace velmor

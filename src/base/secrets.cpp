/*
 * Keeps the run's secrets in one function-local static list and replaces them in outgoing text.
 * HideSecret fills the list, MaskSecrets hands it to MaskHiddenValues, and ForgetSecrets empties
 * it. The masking first collects the byte ranges of all matches and only then builds the output.
 */
#include "base/secrets.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velmor {

namespace {
// Longest first. One thread of control registers and masks.
std::vector<std::string>& registered() {
    static std::vector<std::string> list;
    return list;
}
}  // namespace

void HideSecret(std::string_view value) {
    if (value.size() < kMinMaskedSecret) return;
    std::vector<std::string>& list = registered();
    if (std::find(list.begin(), list.end(), value) != list.end()) return;
    // Inserting before the first shorter entry keeps the list sorted by falling length without a
    // separate sort.
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const std::string& s) { return s.size() < value.size(); });
    list.insert(at, std::string(value));
}

std::string MaskSecrets(std::string_view text) { return MaskHiddenValues(text, registered()); }

std::string MaskHiddenValues(std::string_view text, const std::vector<std::string>& hidden,
                             std::string_view mask) {
    std::vector<std::pair<size_t, size_t>> spans;  // [begin, end)
    for (const std::string& value : hidden) {
        if (value.empty()) continue;
        // Resuming one byte on finds matches that overlap themselves: "aba" in "ababa" gives [0,3)
        // and [2,5).
        for (size_t at = text.find(value); at != std::string_view::npos;
             at = text.find(value, at + 1))
            spans.emplace_back(at, at + value.size());
    }
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end());
    std::string out;
    size_t pos = 0;
    for (size_t i = 0; i < spans.size();) {
        const size_t begin = spans[i].first;
        size_t end = spans[i].second;
        // Strict comparison: ranges that merely touch, such as [0,4) and [4,8), get a mask each.
        for (++i; i < spans.size() && spans[i].first < end; ++i)
            end = std::max(end, spans[i].second);
        out.append(text.substr(pos, begin - pos));
        out.append(mask);
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

void ForgetSecrets() { registered().clear(); }

}  // namespace velmor

/*
 * Cuts a script in one forward pass, testing each line with its line end and outer blanks off but
 * storing the original bytes, so the batches joined give back the text minus its leading mark and
 * the separator lines.
 */
#include "tools/sql/batches.h"

namespace velmor::sql {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Whether a line (without its line end) is a batch separator.
bool isSeparator(std::string_view line) {
    size_t b = 0, e = line.size();
    while (b < e && isBlankOrTab(line[b])) ++b;
    while (e > b && isBlankOrTab(line[e - 1])) --e;
    return line.substr(b, e - b) == "GO";
}

}  // namespace

std::vector<std::string> SplitBatches(std::string_view text) {
    // substr clamps to the length, so a text shorter than the mark is compared without a range
    // error.
    if (text.substr(0, kBOM.size()) == kBOM) text.remove_prefix(kBOM.size());
    std::vector<std::string> batches(1);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
        std::string_view line = text.substr(pos, (lf == std::string_view::npos ? text.size() : lf) - pos);
        // CR is dropped only before an LF, so a final "GO\r" stays text.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (isSeparator(line)) {
            batches.emplace_back();
        } else {
            batches.back().append(text.substr(pos, next - pos));
        }
        pos = next;
    }
    return batches;
}

bool IsBlankBatch(std::string_view batch) {
    for (char c : batch) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

}  // namespace velmor::sql

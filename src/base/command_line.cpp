#include "base/command_line.h"

#include <algorithm>
#include <utility>

namespace velmor {

std::string QuoteWindowsArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote.
        const size_t n = c == '"' ? backslashes * 2 + 1 : backslashes;
        out.append(n, '\\');
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');  // so the closing quote stays a quote
    out += '"';
    return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string out;
    if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
        out += '"';
        out += program;
        out += '"';
    } else {
        out += program;
    }
    for (const std::string& a : args) {
        out += ' ';
        out += QuoteWindowsArgument(a);
    }
    return out;
}

std::string MaskHiddenValues(std::string_view text, const std::vector<std::string>& hidden,
                             std::string_view mask) {
    std::vector<std::pair<size_t, size_t>> spans;  // [begin, end)
    for (const std::string& value : hidden) {
        if (value.empty()) continue;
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
        for (++i; i < spans.size() && spans[i].first < end; ++i)
            end = std::max(end, spans[i].second);
        out.append(text.substr(pos, begin - pos));
        out.append(mask);
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace velmor

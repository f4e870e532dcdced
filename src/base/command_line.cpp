/*
 * Builds the text of a Windows command line: the program goes first, in plain quotes if need be,
 * and each argument then passes through QuoteWindowsArgument.
 */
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
        // A run of backslashes waits in the counter until the next character decides its form. One
        // backslash before a quote gives n = 1 * 2 + 1 = 3, so three go out and then the quote;
        // before a letter it stays one.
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


}  // namespace velmor

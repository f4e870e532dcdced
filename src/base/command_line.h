// Command lines of child programs: the Windows quoting rules and the console
// form that hides secrets. Pure text functions, the same on every system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// One argument quoted so that the Microsoft C runtime (and CommandLineToArgvW)
// reads it back as exactly that one argument: left bare unless it is empty or
// holds a blank, tab, line feed, vertical tab or double quote; otherwise put
// in double quotes, with each quote escaped as \" and the backslashes that
// stand before a quote or the closing quote doubled.
std::string QuoteWindowsArgument(std::string_view arg);

// The whole command line for CreateProcessW: the program (in double quotes
// when it is empty or holds a blank or tab; the program element takes no
// escapes), then each argument quoted as above, separated by one blank.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// The text with every occurrence of each non-empty hidden value replaced by
// mask. Occurrences that overlap, also of different values, are covered by
// one mask together, so no piece of any value stays visible.
std::string MaskHiddenValues(std::string_view text, const std::vector<std::string>& hidden,
                             std::string_view mask);

}  // namespace velmor

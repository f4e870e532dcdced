// Command lines of child programs: the Windows quoting rules. Pure text
// functions, the same on every system. (The console form that hides
// secrets, MaskHiddenValues, is base/secrets.h's.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secrets.h"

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


}  // namespace velmor

// Console output: the standard output gets messages, the standard error
// stream gets command-line errors and progress displays.
#pragma once

#include <string>
#include <string_view>

#include "base/platform.h"

namespace velmor {

inline void PrintLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    platform::Write(platform::Stream::Out, line);
}

inline void PrintErrLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    platform::Write(platform::Stream::Err, line);
}

}  // namespace velmor

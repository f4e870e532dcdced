// Console output: the standard output gets messages, the standard error
// stream gets command-line errors and progress displays. Registered secrets
// never reach either (base/secrets.h), nor do control characters and escape
// sequences that would steer the terminal (ShownText, line breaks kept).
#pragma once

#include <string>
#include <string_view>

#include "base/platform.h"
#include "base/secrets.h"
#include "base/strings.h"

namespace velmor {

inline void PrintLine(std::string_view text) {
    std::string line = ShownText(MaskSecrets(text), LineBreaks::Keep);
    line += '\n';
    platform::Write(platform::Stream::Out, line);
}

inline void PrintErrLine(std::string_view text) {
    std::string line = ShownText(MaskSecrets(text), LineBreaks::Keep);
    line += '\n';
    platform::Write(platform::Stream::Err, line);
}

}  // namespace velmor

// Child programs: finding a running process's executable, and running a
// program while collecting everything it prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secrets.h"  // kHiddenMask

namespace velmor {

// The line of `wmic process where name='<processName>' get executablepath`
// that follows the header, untrimmed (blanks and carriage returns before its
// line feed stay). wmic missing or failing ends the run under logPrefix. No
// line after the header (no such process), or a blank one (a process whose
// path the account may not read), gives an error, unlogged.
Result<std::string> ProcessPath(const std::string& processName, const std::string& logPrefix);

// Runs execPath (trimmed; a bare name is found through the PATH search) with
// args, standard output and error collected together in the order written,
// empty standard input, no time limit. The console line that shows the
// command masks every non-empty value of hiddenValues. A start failure or a
// non-zero exit status is an error, returned with the output collected.
Result<std::string> RunProgram(const std::string& execPath, const std::vector<std::string>& args,
                               const std::string& logPrefix,
                               const std::vector<std::string>& hiddenValues);

// A child's output as text: the bytes unchanged, without any code-page
// conversion.
std::string DecodeOut(std::string_view out);

}  // namespace velmor

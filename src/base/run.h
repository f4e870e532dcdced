// Ending the run. A fatal path throws RunEnded, which unwinds to main; main
// turns it into the process's exit status. Tests catch it in-process.
#pragma once

#include <string>
#include <vector>

namespace velmor {

struct RunEnded {
    int status;
};

[[noreturn]] inline void EndRun(int status) { throw RunEnded{status}; }

// The body of main(): prepares the console, runs body with the command line
// as UTF-8 words and returns its exit status; an ended run gives its status,
// anything unexpected a message and status 1.
int RunMain(int argc, char** argv, int (*body)(const std::vector<std::string>& args));

}  // namespace velmor

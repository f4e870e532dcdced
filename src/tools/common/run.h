// Ending the run. A fatal path throws RunEnded, which unwinds to main; main
// turns it into the process's exit status. Tests catch it in-process.
#pragma once

namespace velmor {

struct RunEnded {
    int status;
};

[[noreturn]] inline void EndRun(int status) { throw RunEnded{status}; }

}  // namespace velmor

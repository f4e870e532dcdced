// The logs of earlier runs. Each real run empties output.log and error.log
// and writes only its own lines there; before that the pair of the run
// before is kept as output.1.log and error.1.log, the older pairs moving up
// one number each and the tenth falling off, so the last nine runs can still
// be read after a failed night was followed by other runs.
#pragma once

#include <string>

#include "base/error.h"

namespace velmor::logger {

// How many earlier runs keep their logs.
inline constexpr int kKeptRuns = 9;

// The kept file of run n (1 the newest) for a log name: "output.log", 3 →
// "output.3.log".
std::string KeptLogName(const std::string& name, int n);

// Moves the current pair of folder up to .1 and every older pair up one
// number, dropping the oldest. A folder whose current pair is missing or
// empty (no run wrote there) keeps nothing and changes nothing. Both files
// of a pair always move together: a missing half removes the stale file of
// the number it would have taken, so a number never pairs two runs' files.
Error KeepEarlierLogs(const std::string& folder);

}  // namespace velmor::logger

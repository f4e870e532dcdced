// Two runs of velmor on one computer never upload to one destination at
// once. A scheduled run that is still going when the next one starts is an
// everyday case: both would send parts of one object, and the one that
// finishes first would pull the other's upload from under it. Each upload
// takes this computer's lock of its destination first; a second run for the
// same destination waits for the first one up to a bound, then fails with
// an error that says why.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/platform.h"

namespace velmor {

// How long a run waits for the other run of the same destination. A backup
// that is still going when the next one starts may take hours; the wait is
// for the runs that start a moment apart, and a run that is not let through
// by then says so rather than hanging until the scheduler's next start.
inline constexpr std::int64_t kDestinationLockWaitMs = 60'000;

// How a run waits: the bound, how often it asks again, the clock and the
// sleep (tests give their own, so that no test waits in real time), and the
// folder of the lock files.
struct LockWaiting {
    std::int64_t boundMs = kDestinationLockWaitMs;
    std::int64_t stepMs = 250;
    std::function<std::int64_t()> nowMs;          // default: a steady clock
    std::function<Error(std::int64_t ms)> sleep;  // default: a sleep that a stop ends
    std::string folder;                           // default: the temporary folder
};

// The lock file of a destination: "velmor-upload-" and the MD5 of the
// destination's text in 32 hex digits, ".lock", inside folder; an error when
// the system computes no MD5.
Result<std::string> DestinationLockPath(const std::string& folder, std::string_view destination);

// Takes this computer's lock of destination: a text that names the place
// whole (the store's address and the object's name in it). When another run
// holds it, says a line (the destination as the log shows it: shown) and
// waits for it up to the bound; says again once it got through. Fails when
// the other run did not finish in time, when a stop ends the wait, or when
// the lock file cannot be opened. The lock lasts as long as the FileLock.
Result<platform::FileLock> LockDestination(std::string_view destination, const std::string& shown,
                                           const std::function<void(const std::string&)>& say,
                                           const LockWaiting& how = {});

}  // namespace velmor

#pragma once
// Asking again after a failure that may pass: which failures, how long to
// wait, and the wait itself. Shared by the uploads that send a file in parts
// and by the Vault requests.

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "base/error.h"

namespace velmor::retry {

// The longest wait that a server's Retry-After is followed for; a server
// that asks for more gets this much, and the retry line says so.
inline constexpr std::int64_t kMaxServerWaitSeconds = 300;

// Whether asking again may help: the network, or the server's passing
// trouble (5xx, 429). A refusal or a local fault stays as it is.
bool Retryable(const Error& why);

// The wait before attempt+2: baseMs << attempt, give or take a quarter, so
// that parts in flight that failed together do not all come back at once.
std::int64_t DelayMs(std::int64_t baseMs, int attempt, std::mt19937& jitter);

// The wait before the next attempt, and whose it is.
struct Pause {
    std::int64_t ms = 0;
    // The seconds that the server asked for (Retry-After) when they set the
    // wait; none when our own back-off did.
    std::optional<std::int64_t> asked;
    bool capped = false;  // asked was more than kMaxServerWaitSeconds
};

// Our own back-off (DelayMs), unless the server asked for a longer wait with
// the error (Error::retryAfter): then that wait, up to
// kMaxServerWaitSeconds. A wait asked for that is shorter than the back-off
// (a date already past, 0) leaves the back-off, so that a busy server is
// never asked again at once.
Pause PauseFor(const Error& why, std::int64_t baseMs, int attempt, std::mt19937& jitter);

// The line that says an attempt of what failed and when the next comes.
std::string AttemptLine(const std::string& what, int attempt, const Error& why,
                        std::int64_t waitMs, int retries);
// The same, with the server's part in the wait when it set it.
std::string AttemptLine(const std::string& what, int attempt, const Error& why,
                        const Pause& pause, int retries);

// Sleeps waitMs in short steps; an Interrupted error as soon as a stop is
// asked for (the process's interrupt, or stop() when given).
Error Wait(std::int64_t waitMs, const std::function<bool()>& stop = {});

// How a client waits between attempts: Wait, or a test's stand-in that
// records the wait and returns at once.
using Sleeper = std::function<Error(std::int64_t waitMs, const std::function<bool()>& stop)>;

// How one request is asked again: retries after the first attempt, the
// back-off's base (see DelayMs), and the wait.
struct Policy {
    int retries = 3;
    std::int64_t delayMs = 1000;
    Sleeper sleep = Wait;
};

// The kind of a status that is not a success: the server's passing trouble
// (5xx, 429), else a refusal. 501 (no such request there) and 507 (no room
// left) are the server's lasting answers: refusals.
ErrorKind StatusKind(long status);

// Makes attempt until it succeeds or fails for good: a failure that is not
// Retryable, a stop request, or a failure after the last retry (then
// "не удалось и после N попыток, последняя причина: ..."). Before each
// retry say gets the AttemptLine of what, and the wait follows PauseFor.
Error Run(const std::string& what, const Policy& policy,
          const std::function<void(const std::string&)>& say,
          const std::function<Error()>& attempt);

// How one retried request speaks and gives up, beyond its Policy.
struct Asking {
    std::string what;  // whose attempt failed, in the retry line
    std::function<void(const std::string&)> say;
    // A stop besides the process's interrupt: it ends a wait early (with
    // the wait's Interrupted error).
    std::function<bool()> stop;
    // The error once the last retry failed too, from the attempts made and
    // the last failure. Unset: "не удалось и после N попыток, последняя
    // причина: ...".
    std::function<Error(int attempts, const Error& last)> exhausted;
    // The failure in the retry line on one line, however the server's
    // answer is laid out; false: as it is.
    bool oneLine = true;
};

// Run, told how: what the retry lines say, what else stops a wait, and the
// error after the last retry. An attempt that must be made again at once,
// uncounted (a request signed anew), repeats itself inside attempt.
Error Run(const Policy& policy, const Asking& how, const std::function<Error()>& attempt);

}  // namespace velmor::retry

#pragma once
// Asking again after a failure that may pass: which failures, how long to
// wait, and the wait itself. Shared by the uploads that send a file in parts.

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "base/error.h"

namespace velmor::retry {

// Whether asking again may help: the network, or the server's passing
// trouble (5xx, 429). A refusal or a local fault stays as it is.
bool Retryable(const Error& why);

// The wait before attempt+2: baseMs << attempt, give or take a quarter, so
// that parts in flight that failed together do not all come back at once.
std::int64_t DelayMs(std::int64_t baseMs, int attempt, std::mt19937& jitter);

// The line that says an attempt of what failed and when the next comes.
std::string AttemptLine(const std::string& what, int attempt, const Error& why,
                        std::int64_t waitMs, int retries);

// Sleeps waitMs in short steps; an Interrupted error as soon as a stop is
// asked for (the process's interrupt, or stop() when given).
Error Wait(std::int64_t waitMs, const std::function<bool()>& stop = {});

}  // namespace velmor::retry

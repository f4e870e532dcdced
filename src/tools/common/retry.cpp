/*
 * Repeats a failing action with growing, jittered waits. Run calls the attempt, lets Retryable
 * sort its error, takes the wait from PauseFor, reports it through AttemptLine and sleeps through
 * the policy's sleeper. Attempts are counted from 0 throughout and shown from 1. The error's kind
 * and its Retry-After steer the loop, so an attempt has to set them on the error it returns.
 */
#include "tools/common/retry.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/platform.h"

namespace velmor::retry {

bool Retryable(const Error& why) {
    return why.kind() == ErrorKind::Network || why.kind() == ErrorKind::ServerTrouble;
}

std::int64_t DelayMs(std::int64_t baseMs, int attempt, std::mt19937& jitter) {
    // For a base of 1000 ms and attempt 2 this is 4000, and the result lies between 3000 and 5000.
    // attempt must be small enough for the shift to fit in 64 bits.
    const std::int64_t base = baseMs << attempt;
    return base * std::uniform_int_distribution<int>(75, 125)(jitter) / 100;
}

Pause PauseFor(const Error& why, std::int64_t baseMs, int attempt, std::mt19937& jitter) {
    Pause p;
    p.ms = DelayMs(baseMs, attempt, jitter);
    const std::optional<std::int64_t> asked = why.retryAfter();
    if (!asked) return p;
    // Cut to the bound before the multiplication below: a huge number of seconds times 1000 would
    // overflow.
    const std::int64_t seconds = std::min(*asked, kMaxServerWaitSeconds);
    // On a tie the back-off stands and asked stays empty, so the retry line does not mention the
    // server.
    if (seconds * 1000 <= p.ms) return p;
    p.ms = seconds * 1000;
    p.asked = *asked;
    p.capped = *asked > kMaxServerWaitSeconds;
    return p;
}

std::string AttemptLine(const std::string& what, int attempt, const Error& why,
                        std::int64_t waitMs, int retries) {
    return Sprintf("%s: попытка %d не удалась (%s), повторяем через %d мс (повтор %d из %d)", what,
                   attempt + 1, why.text(), waitMs, attempt + 1, retries);
}

std::string AttemptLine(const std::string& what, int attempt, const Error& why,
                        const Pause& pause, int retries) {
    if (!pause.asked) return AttemptLine(what, attempt, why, pause.ms, retries);
    if (pause.capped) {
        return Sprintf("%s: попытка %d не удалась (%s), повторяем через %d с, а не через %d с, как "
                       "просит сервер в Retry-After: дольше не ждём (повтор %d из %d)",
                       what, attempt + 1, why.text(), pause.ms / 1000, *pause.asked, attempt + 1,
                       retries);
    }
    return Sprintf("%s: попытка %d не удалась (%s), повторяем через %d с, как просит сервер в "
                   "Retry-After (повтор %d из %d)",
                   what, attempt + 1, why.text(), pause.ms / 1000, attempt + 1, retries);
}

ErrorKind StatusKind(long status) {
    // 429 is the one status below 500 that counts as passing.
    const bool passing = (status >= 500 && status != 501 && status != 507) || status == 429;
    return passing ? ErrorKind::ServerTrouble : ErrorKind::Refused;
}

namespace {

// text on one line: its lines trimmed and joined by a blank, so that a retry
// line stays one entry of the log however the server's answer is laid out.
std::string oneLine(const std::string& text) {
    std::string out;
    size_t start = 0;
    // "<=" lets empty text through one harmless pass; text ending in a line feed gets a last empty
    // line, which adds nothing.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t b = start, e = end;
        while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r')) ++b;
        while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
        // Blank lines are dropped whole: "a\r\n\n  b" becomes "a b".
        if (e > b) out += (out.empty() ? "" : " ") + text.substr(b, e - b);
        start = end + 1;
    }
    return out;
}

}  // namespace

Error Run(const std::string& what, const Policy& policy,
          const std::function<void(const std::string&)>& say,
          const std::function<Error()>& attempt) {
    Asking how;
    how.what = what;
    how.say = say;
    return Run(policy, how, attempt);
}

Error Run(const Policy& policy, const Asking& how, const std::function<Error()>& attempt) {
    std::mt19937 jitter(std::random_device{}());
    // With retries = 3 the attempts are n = 0 to 3; the fourth failure ends the loop and is
    // reported as 4 attempts.
    for (int n = 0;; ++n) {
        const Error why = attempt();
        if (!why) return {};
        // An interrupt ends the loop even for a failure that could be retried, and the caller gets
        // that failure unchanged.
        if (platform::Interrupted() || !Retryable(why)) return why;
        if (n >= policy.retries) {
            if (how.exhausted) return how.exhausted(n + 1, why);
            return Errorf("не удалось и после %d попыток, последняя причина: %w", n + 1, why);
        }
        const Pause pause = PauseFor(why, policy.delayMs, n, jitter);
        if (how.say) {
            // The flattened copy serves the retry line alone; the pause was taken from why, which
            // still has its kind and Retry-After.
            const Error told = how.oneLine ? Error::New(oneLine(why.text())) : why;
            how.say(AttemptLine(how.what, n, told, pause, policy.retries));
        }
        // An empty sleeper falls back to Wait. An error from the wait replaces the attempt's own
        // failure.
        if (Error stopped = (policy.sleep ? policy.sleep : Sleeper(Wait))(pause.ms, how.stop))
            return stopped;
    }
}

Error Wait(std::int64_t waitMs, const std::function<bool()>& stop) {
    // The stop is checked before each step, so it is noticed after about 50 ms at most; 120 ms is
    // slept as 50, 50 and 20. A wait of 0 returns without a check.
    for (std::int64_t waited = 0; waited < waitMs; waited += 50) {
        if (platform::Interrupted() || (stop && stop()))
            return Errorf("загрузка прервана по сигналу остановки").As(ErrorKind::Interrupted);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min<std::int64_t>(50, waitMs - waited)));
    }
    return {};
}

}  // namespace velmor::retry

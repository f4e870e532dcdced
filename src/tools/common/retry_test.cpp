/*
 * Checks how a server's Retry-After turns into a wait and into the words of the retry line. Header
 * texts are parsed against a fixed clock, put on an error and passed through PauseFor and
 * AttemptLine; nothing sleeps, as Run and Wait are not called. The last test starts one step
 * earlier, with a stub transport under the real HTTP client.
 */
#include "tools/common/retry.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http_client.h"

namespace velmor::retry {
namespace {

// 2024-03-01 12:00:00 UTC
constexpr std::int64_t kNow = 1709294400;

// A 503 as the areas turn it into an error, with the server's Retry-After
// when there is one, read at kNow.
Error busy(const std::optional<std::string>& retryAfter) {
    std::optional<std::int64_t> wait;
    // Dates become seconds from kNow, so the table does not depend on the day it runs: 12:00:45
    // gives 45.
    if (retryAfter) wait = http::RetryAfterSeconds(*retryAfter, kNow);
    return Errorf("PUT https://s/x: код ответа 503").As(ErrorKind::ServerTrouble).WithRetryAfter(wait);
}

// What the server asks for, in either form, is the wait up to the bound;
// what cannot be read, or asks for less than the back-off, leaves the
// back-off (1000 ms << attempt, give or take a quarter).
TEST(RetryPause, FollowsTheServersRetryAfterUpToTheBound) {
    // In the capped rows asked holds the server's full number while wantMs stays at the bound:
    // 3600 s asked, 300000 ms waited. The date a year ahead is 365 days of 86400 s, which makes
    // 31536000.
    struct Case {
        const char* name;
        std::optional<std::string> header;
        int attempt;
        std::int64_t wantMs;  // 0: the back-off
        std::optional<std::int64_t> asked;
        bool capped;
    } cases[] = {
        {"seconds", "30", 0, 30000, 30, false},
        {"seconds with blanks", " 7 ", 0, 7000, 7, false},
        {"IMF date", "Fri, 01 Mar 2024 12:00:45 GMT", 0, 45000, 45, false},
        {"RFC 850 date", "Friday, 01-Mar-24 12:01:00 GMT", 0, 60000, 60, false},
        {"asctime date", "Fri Mar  1 12:00:20 2024", 0, 20000, 20, false},
        {"the bound itself", "300", 0, 300000, 300, false},
        {"an hour is capped", "3600", 0, 300000, 3600, true},
        {"a far date is capped", "Sat, 01 Mar 2025 12:00:00 GMT", 0, 300000, 31536000, true},
        {"digits beyond any number", "99999999999999999999999", 0, 300000,
         std::numeric_limits<std::int64_t>::max(), true},
        {"a past date", "Fri, 01 Mar 2024 11:00:00 GMT", 0, 0, std::nullopt, false},
        {"zero", "0", 0, 0, std::nullopt, false},
        {"shorter than the back-off", "1", 3, 0, std::nullopt, false},
        {"garbage", "soon", 0, 0, std::nullopt, false},
        {"a negative number", "-5", 0, 0, std::nullopt, false},
        {"a fraction", "1.5", 0, 0, std::nullopt, false},
        {"empty", "", 0, 0, std::nullopt, false},
        {"no header", std::nullopt, 0, 0, std::nullopt, false},
        {"no header, later attempt", std::nullopt, 2, 0, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // A new generator with a fixed seed for each case keeps the back-off the same from run to
        // run and independent of the order of the rows.
        std::mt19937 jitter(7);
        const Error why = busy(c.header);
        const Pause p = PauseFor(why, 1000, c.attempt, jitter);
        EXPECT_EQ(p.asked, c.asked) << c.name;
        EXPECT_EQ(p.capped, c.capped) << c.name;
        const std::string line = AttemptLine("часть 2", c.attempt, why, p, 3);
        if (c.wantMs != 0) {
            EXPECT_EQ(p.ms, c.wantMs) << c.name;
            // The line gives the wait in whole seconds, and for a capped row that is the 300 s
            // really waited.
            EXPECT_NE(line.find(Sprintf("повторяем через %d с", c.wantMs / 1000)), std::string::npos)
                << c.name << ": " << line;
            EXPECT_NE(line.find("Retry-After"), std::string::npos) << c.name << ": " << line;
        } else {
            // Without a wait set by the server only the range can be checked: attempt 3 has a base
            // of 8000 ms, so 6000 to 10000 passes. The row asking for 1 s at attempt 3 lands here
            // because 1000 ms is below that range.
            const std::int64_t base = 1000LL << c.attempt;
            EXPECT_GE(p.ms, base * 3 / 4) << c.name;
            EXPECT_LE(p.ms, base * 5 / 4) << c.name;
            // When the back-off set the wait, both AttemptLine overloads must give the same text,
            // in milliseconds and without Retry-After.
            EXPECT_EQ(line, AttemptLine("часть 2", c.attempt, why, p.ms, 3)) << c.name;
        }
    }
}

TEST(RetryPause, LinesSayWhoseWaitItIs) {
    std::mt19937 jitter(1);
    const Error asked = busy("30");
    // The back-off at attempt 0 is at most 1250 ms, so the 30 s win whatever the jitter, and the
    // whole text can be compared.
    EXPECT_EQ(AttemptLine("часть 2", 0, asked, PauseFor(asked, 1000, 0, jitter), 3),
              "часть 2: попытка 1 не удалась (PUT https://s/x: код ответа 503), повторяем через "
              "30 с, как просит сервер в Retry-After (повтор 1 из 3)");
    // A day is over the bound, so the line has to show both numbers, 300 and 86400. Attempt 1 is
    // shown as the second.
    const Error greedy = busy("86400");
    EXPECT_EQ(AttemptLine("часть 2", 1, greedy, PauseFor(greedy, 1000, 1, jitter), 3),
              "часть 2: попытка 2 не удалась (PUT https://s/x: код ответа 503), повторяем через "
              "300 с, а не через 86400 с, как просит сервер в Retry-After: дольше не ждём "
              "(повтор 2 из 3)");
    // Wrapped on its way up, the error still carries the server's wait.
    const Error wrapped = Errorf("часть 2: %w", asked);
    // Wrapping with %w must keep the kind of data PauseFor reads; if it were lost, the wait would
    // drop to about a second.
    EXPECT_EQ(PauseFor(wrapped, 1000, 0, jitter).ms, 30000);
}

// The HTTP client reads Retry-After off every answer as it arrives, under
// any spelling of the name.
TEST(RetryPause, TheClientReadsRetryAfterOffTheAnswer) {
    // Stands in for the network: it ignores the request and answers 503 with the headers set by
    // the case.
    struct Answer : http::Transport {
        std::vector<http::Header> headers;
        Result<http::Response> Send(const http::Request&) override {
            http::Response r;
            r.status = 503;
            r.headers = headers;
            return {r, {}};
        }
    };
    struct Case {
        std::vector<http::Header> headers;
        std::optional<std::int64_t> want;
    } cases[] = {
        {{{"retry-after", "12"}}, 12},
        {{{"Content-Type", "text/plain"}, {"Retry-After", "120"}}, 120},
        {{{"Retry-After", "whenever"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto t = std::make_unique<Answer>();
        // The headers are set before the move, because the client owns the transport from then on.
        t->headers = c.headers;
        http::Client client(std::move(t));
        http::Request req;
        req.url = "https://s/x";
        Result<http::Response> r = client.Send(req);
        // A 503 is still an answer, not a transport error; turning it into an Error is left to the
        // caller.
        ASSERT_FALSE(r.err) << r.err.text();
        // A value that cannot be read gives the same result as a missing header: no wait asked
        // for.
        EXPECT_EQ(r.value.retryAfter(), c.want);
    }
}

}  // namespace
}  // namespace velmor::retry

// A run told to where administrators look, besides its two logs: at the
// start a ping to the run's notify address; at the end the summary file
// (logger/run_record.h), one event in the Windows Event Log and a second ping
// that says how the run ended. The pings follow the Healthchecks protocol
// (<url>/start, <url> on success, <url>/fail with the last lines of
// error.log), which self-hosted monitors accept too.
//
// None of this decides the run: a ping that fails or hangs costs a few
// seconds and one warning line, an event that cannot be written one warning
// line, and the exit status stays what the command made it. The notify
// address's path and query (its secret part: whoever knows it can report
// for this job) never reach a log or the console; the logs show only its
// scheme, host and port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/platform.h"
#include "http/http_client.h"

namespace velmor::run_notice {

// The event source of the Windows Event Log, and the ids of the events (the
// message table velmor_events.mc holds a text for each).
inline constexpr const char* kEventSource = "velmor";
inline constexpr std::uint32_t kEventSuccess = 1000;      // information
inline constexpr std::uint32_t kEventFailure = 1001;      // error
inline constexpr std::uint32_t kEventInterrupted = 1002;  // error

// Seconds that one ping may take, connecting included; a failed one is asked
// once more (not after an interrupt, when the system may be going down).
inline constexpr std::int64_t kPingSeconds = 3;

// How much of error.log goes with a /fail ping.
inline constexpr size_t kFailLines = 20;
inline constexpr size_t kFailBytes = 10000;

// What the notice reaches the system through; tests fill it with fakes.
struct Seams {
    std::function<Error(const std::string& source)> ensureSource = platform::EnsureEventSource;
    std::function<Error(const std::string& source, platform::EventType type, std::uint32_t id,
                        const std::string& text)>
        report = platform::ReportRunEvent;
    // The pings' transport; empty: the real one.
    std::function<std::unique_ptr<http::Transport>()> transport;
};

// The address as the logs show it: scheme://host[:port], without the user,
// path, query or fragment.
std::string ShownAddress(std::string_view url);

// The address of a ping: kind "" (success), "start" or "fail" is added as a
// last path segment, before the query.
std::string PingAddress(std::string_view url, std::string_view kind);

// The last lines (at most lines of them, at most maxBytes bytes, cut at a
// line's start) of a log's text.
std::string LastLines(std::string_view text, size_t lines, size_t maxBytes);

class RunNotice {
public:
    explicit RunNotice(Seams seams = {});

    // Takes the run's notify address (empty: no pings), hides its secret
    // part from every log line, and sends the start ping.
    void Start(const std::string& notifyURL);

    // At the end of the run with that exit status: writes the summary file,
    // reports the run's event and sends the last ping (to the address given
    // to Start, or to notifyURL when the run ended before Start).
    void End(int exitStatus, bool interrupted, const std::string& notifyURL);

private:
    void ping(std::string_view kind, const std::string& body, bool interrupted);

    Seams seams_;
    std::string url_;
    bool started_ = false;
};

}  // namespace velmor::run_notice

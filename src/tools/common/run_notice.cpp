/*
 * Reports how a run began and ended: to the log, to a summary, to the Windows event log and, when
 * an address is set, by POST to a monitoring URL. Start stores the address, hides its secret parts
 * and sends the "start" ping; End derives one result from the exit status and the interrupt flag
 * and uses it for the summary, the event and the last ping. Failures along the way are logged and
 * do not stop the steps after them. End also works when Start was not called, taking the address
 * from its own argument.
 */
#include "tools/common/run_notice.h"

#include "base/secrets.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "logger/run_record.h"

namespace velmor::run_notice {

namespace {

const logger::Logger noticeLog{"[Оповещение]"};

// The event text: what ran and how it ended.
std::string eventText(logger::RunResult result, const std::string& command,
                      const std::string& error) {
    // An event's strings hold at most 31839 characters; the error's start
    // is what tells.
    const std::string cause = error.size() > 8000 ? error.substr(0, 8000) + "…" : error;
    // Failure leaves the switch and shares the return below it.
    switch (result) {
        case logger::RunResult::Success: return "Команда " + command + " выполнена успешно";
        case logger::RunResult::Interrupted: return "Команда " + command + " прервана: " + cause;
        case logger::RunResult::Failure: break;
    }
    return "Команда " + command + " завершилась с ошибкой: " + cause;
}

// Where the part of url after the scheme and the host begins.
size_t afterHost(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", from);
    return end == std::string_view::npos ? url.size() : end;
}

}  // namespace

std::string ShownAddress(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::string_view authority = url.substr(from, afterHost(url) - from);
    // The search runs over the authority alone, so an "@" in the path or query cannot shift the
    // host.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    return std::string(url.substr(0, from)) + std::string(authority);
}

std::string PingAddress(std::string_view url, std::string_view kind) {
    const size_t hostEnd = afterHost(url);
    size_t pathEnd = url.find_first_of("?#", hostEnd);
    if (pathEnd == std::string_view::npos) pathEnd = url.size();
    std::string path(url.substr(0, pathEnd));
    if (!kind.empty()) {
        while (path.size() > hostEnd && path.back() == '/') path.pop_back();
        path += "/";
        path += kind;
    }
    return path + std::string(url.substr(pathEnd));
}

// Walks back from the end one whole line at a time. For "a\nb\nc" and 2 lines, start goes from 5
// to 4 and then to 2, which returns "b\nc".
std::string LastLines(std::string_view text, size_t lines, size_t maxBytes) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    size_t start = text.size();  // where the lines taken so far begin
    size_t taken = 0;
    while (start > 0 && taken < lines) {
        // The line before start ends at the line feed just before start.
        const size_t end = start == text.size() ? start : start - 1;
        // end is 0 when the text begins with a line feed; end - 1 would then wrap round to the
        // largest size_t.
        const size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const size_t lineStart = nl == std::string_view::npos ? 0 : nl + 1;
        // The limit covers everything from this line to the end, line feeds included. A line that
        // does not fit is left out whole.
        if (text.size() - lineStart > maxBytes) break;
        start = lineStart;
        ++taken;
    }
    // Even the last line was over the limit: its final maxBytes bytes are better than nothing.
    // Empty text comes out empty here as well.
    if (taken == 0) return std::string(text.substr(text.size() - std::min(text.size(), maxBytes)));
    return std::string(text.substr(start));
}

RunNotice::RunNotice(Seams seams) : seams_(std::move(seams)) {}

void RunNotice::Start(const std::string& notifyURL) {
    // Set even when the address turns out empty: End then keeps to what Start was given and
    // ignores its own notifyURL.
    started_ = true;
    url_ = TrimSpace(notifyURL);
    if (url_.empty()) return;
    // Whoever knows the path can report for this job: it never shows.
    HideSecret(url_.substr(afterHost(url_)));
    const size_t scheme = url_.find("://");
    const size_t at = url_.find('@');
    if (scheme != std::string::npos && at != std::string::npos && at < afterHost(url_))
        HideSecret(url_.substr(scheme + 3, at - scheme - 3));
    noticeLog.Info("Отметки о работе отправляются на " + ShownAddress(url_));
    ping("start", "", false);
}

void RunNotice::End(int exitStatus, bool interrupted, const std::string& notifyURL) {
    // Status 0 counts as success even if an interrupt came in; the flag matters only for a nonzero
    // status.
    const logger::RunResult result = exitStatus == 0 ? logger::RunResult::Success
                                     : interrupted  ? logger::RunResult::Interrupted
                                                    : logger::RunResult::Failure;
    const std::string error = logger::RecordedError();
    if (Error err = logger::WriteSummary(result, exitStatus))
        noticeLog.Info("Не удалось записать итог запуска в " + logger::SummaryFile + ": " +
                       err.text());

    // A source that could not be registered is only logged; the event is still written below.
    if (Error err = seams_.ensureSource(kEventSource))
        noticeLog.Info(Sprintf("Источник событий %s не зарегистрирован в журнале Windows, и "
                               "зарегистрировать его не удалось (это делает один запуск от имени "
                               "администратора): %s; событие записано без описания",
                               kEventSource, err.text()));
    const std::uint32_t id = result == logger::RunResult::Success       ? kEventSuccess
                             : result == logger::RunResult::Interrupted ? kEventInterrupted
                                                                        : kEventFailure;
    // An interrupted run is written with the Error type too, so the id is what tells it from a
    // failure. The command and the error text go through MaskSecrets together, after they are
    // joined.
    if (Error err = seams_.report(kEventSource,
                                  result == logger::RunResult::Success ? platform::EventType::Information
                                                                       : platform::EventType::Error,
                                  id, MaskSecrets(eventText(result, logger::RecordedCommand(), error))))
        noticeLog.Info("Не удалось записать событие в журнал Windows: " + err.text());

    // The run ended before Start: the address is taken now and its path hidden before any ping,
    // and no "start" ping goes out.
    if (!started_) {
        started_ = true;
        url_ = TrimSpace(notifyURL);
        if (!url_.empty()) HideSecret(url_.substr(afterHost(url_)));
    }
    if (url_.empty()) return;
    if (result == logger::RunResult::Success) {
        // Success has no suffix: the ping goes to the address as given, with an empty body.
        ping("", "", false);
        return;
    }
    Result<std::string> log = platform::ReadFile(logger::LogFolder + "/error.log", 1 << 20);
    std::string body = log.err ? std::string() : LastLines(log.value, kFailLines, kFailBytes);
    // With no readable or non-empty error.log, the recorded error is sent instead.
    if (body.empty()) body = LastLines(error, kFailLines, kFailBytes);
    ping("fail", MaskSecrets(body), interrupted);
}

void RunNotice::ping(std::string_view kind, const std::string& body, bool interrupted) {
    http::Client client(seams_.transport ? seams_.transport() : http::NewCurlTransport());
    http::Request request;
    request.method = "POST";
    request.url = PingAddress(url_, kind);
    request.body = body;
    request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    request.timeLimitSeconds = kPingSeconds;
    request.stallSeconds = kPingSeconds;
    // After an interrupt the last ping must still go out.
    request.interruptible = false;
    std::string reason;
    // Two tries back to back, with no wait between them; after an interrupt just one, so that the
    // exit is not held up.
    for (int attempt = 0; attempt < (interrupted ? 1 : 2); ++attempt) {
        Result<http::Response> got = client.Send(request);
        // Any status outside 200 to 299 is a failed try, redirects included.
        if (!got.err && got.value.status >= 200 && got.value.status < 300) return;
        if (got.err) {
            // The client names the address in its error; the reason alone is
            // what may show.
            reason = got.err.text();
            // The full address holds the path that must not show, so the prefix is cut before the
            // reason is logged.
            const std::string named = request.method + " " + request.url + ": ";
            if (reason.rfind(named, 0) == 0) reason.erase(0, named.size());
        } else {
            reason = Sprintf("сервер ответил кодом %d", got.value.status);
        }
    }
    // Reached when no try succeeded; reason is that of the last one. The caller gets no error, so
    // a failed ping cannot change the run's exit status.
    noticeLog.Info(Sprintf("Не удалось отправить отметку %s на %s: %s",
                           kind.empty() ? std::string("об успехе") : "«" + std::string(kind) + "»",
                           ShownAddress(url_), reason));
}

}  // namespace velmor::run_notice

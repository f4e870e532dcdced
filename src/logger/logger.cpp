#include "logger/logger.h"

#include <cstdio>

#include "base/console.h"
#include "base/error.h"
#include "base/platform.h"
#include "base/run.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "logger/kept_logs.h"
#include "logger/run_record.h"

namespace velmor::logger {

const std::string LogFolder = "./logs";

namespace {

const char* const kInitPrefix = "[Инициализация логов]";

std::tm localNow() {
    std::time_t t = std::time(nullptr);
    std::tm out{};
    // One thread logs; the shared buffer of localtime is copied at once.
    if (const std::tm* p = std::localtime(&t)) out = *p;
    return out;
}

std::string stamp(const std::tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// Whether standard error has been told that a log file cannot be written.
bool unwritableTold = false;

// A log line that cannot be written costs only that line: the text is on the
// console already, and the run goes on (or ends) as it would have. Standard
// error hears of it once per run, with the system's reason.
void append(const std::string& file, std::string_view fullPrefix, std::string_view text) {
    Error err = platform::AppendFile(file, FormatLine(fullPrefix, localNow(), text));
    if (!err || unwritableTold) return;
    unwritableTold = true;
    PrintErrLine(stamp(localNow()) + " Журнал не записывается, сообщения выводятся только на "
                                     "консоль: " + err.text());
}

// Whether a line begins as the lines of the logs do: "[...]" and then "["
// or a digit.
bool beginsAsLogLine(std::string_view line) {
    if (line.empty() || line[0] != '[') return false;
    const size_t close = line.find(']');
    if (close == std::string_view::npos || close + 1 >= line.size()) return false;
    const char next = line[close + 1];
    return next == '[' || (next >= '0' && next <= '9');
}

}  // namespace

std::string LogText(std::string_view text) {
    const std::string shown = ShownText(text, LineBreaks::Keep);
    std::string out;
    out.reserve(shown.size());
    size_t start = 0;
    for (;;) {
        const size_t end = shown.find('\n', start);
        const std::string_view line =
            std::string_view(shown).substr(start, end == std::string::npos ? end : end - start);
        if (start > 0) out += beginsAsLogLine(line) ? "\\n" : "\n";
        out += line;
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

std::string FormatLine(std::string_view fullPrefix, const std::tm& local, std::string_view text) {
    std::string line(fullPrefix);
    line += stamp(local);
    line += ' ';
    line += text;
    line += '\n';
    return line;
}

void LogOutput(std::string_view text, std::string_view prefix) {
    const std::string shown = LogText(MaskSecrets(text));
    PrintLine(shown);
    append(LogFolder + "/output.log", std::string(prefix) + "[Инфо]", shown);
}

void Logger::Show(std::string_view text) const { PrintLine(LogText(MaskSecrets(text))); }

void Fatal(std::string_view text, std::string_view prefix) {
    LogError(text, std::string(prefix) + "[Ошибка]");
}

void LogError(std::string_view text, std::string_view fullPrefix) {
    const std::string shown = LogText(MaskSecrets(text));
    PrintLine(shown);
    append(LogFolder + "/error.log", fullPrefix, shown);
    RecordError(shown);
    EndRun(1);
}

void InitLogFiles() {
    if (Error err = platform::MakeFolder("logs")) Fatal(err.text(), kInitPrefix);
    // The run before keeps its logs as .1; should that fail (a file held
    // open by a viewer), this run's logs still begin empty and say so.
    const Error kept = KeepEarlierLogs("logs");
    for (const char* name : {"logs/output.log", "logs/error.log"}) {
        if (Error err = platform::CreateEmptyFile(name)) Fatal(err.text(), kInitPrefix);
    }
    PrintLine("Логирую работу в файл ./logs/output.log, ошибки в ./logs/error.log");
    if (kept)
        LogOutput("Не удалось сохранить журналы прошлого запуска: " + kept.text(), kInitPrefix);
}

}  // namespace velmor::logger

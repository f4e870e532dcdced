#include "tools/logger/logger.h"

#include <cstdio>

#include "base/console.h"
#include "base/error.h"
#include "base/platform.h"
#include "base/run.h"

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

// A log file that cannot be written: the reason goes to standard error with a
// time stamp, and the run ends.
[[noreturn]] void logFileFailed(const Error& err) {
    PrintErrLine(stamp(localNow()) + " " + err.text());
    EndRun(1);
}

void append(const std::string& file, std::string_view fullPrefix, std::string_view text) {
    if (Error err = platform::AppendFile(file, FormatLine(fullPrefix, localNow(), text)))
        logFileFailed(err);
}

}  // namespace

std::string FormatLine(std::string_view fullPrefix, const std::tm& local, std::string_view text) {
    std::string line(fullPrefix);
    line += stamp(local);
    line += ' ';
    line += text;
    line += '\n';
    return line;
}

void LogOutput(std::string_view text, std::string_view prefix, bool isError) {
    const std::string output = LogFolder + "/output.log";
    if (isError) {
        // The output log must be writable even when the line goes elsewhere.
        if (Error err = platform::AppendFile(output, {})) logFileFailed(err);
        LogError(text, std::string(prefix) + "[Ошибка]");
    }
    append(output, std::string(prefix) + "[Инфо]", text);
    PrintLine(text);
}

void Fatal(std::string_view text, std::string_view prefix) {
    LogOutput(text, prefix, true);
    EndRun(1);  // not reached: an error line ends the run
}

void LogError(std::string_view text, std::string_view fullPrefix) {
    append(LogFolder + "/error.log", fullPrefix, text);
    PrintLine(text);
    EndRun(1);
}

void initLogFiles() {
    if (Error err = platform::MakeFolder("logs")) LogOutput(err.text(), kInitPrefix, true);
    for (const char* name : {"logs/output.log", "logs/error.log"}) {
        if (Error err = platform::CreateEmptyFile(name)) LogOutput(err.text(), kInitPrefix, true);
    }
    PrintLine("Логирую работу в файл ./logs/output.log, ошибки в ./logs/error.log");
}

}  // namespace velmor::logger

// Logging: every message is echoed on the console and appended, with its
// prefix and a time stamp, to ./logs/output.log or, for errors, to
// ./logs/error.log. An error message ends the run with exit status 1.
//
// The console gets the text first, so a log that cannot be written (a full
// disk) never hides it; such a failure is told once on standard error and
// does not end the run by itself. Registered secrets (base/secrets.h) are
// masked in both.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace velmor::logger {

// The folder of the log files, relative to the working folder.
extern const std::string LogFolder;

// Appends an information line and echoes the text. With isError the line goes
// to the error log instead and the run ends with status 1 (does not return).
void LogOutput(std::string_view text, std::string_view prefix, bool isError = false);

// LogOutput with the error flag, for paths that end the run there.
[[noreturn]] void Fatal(std::string_view text, std::string_view prefix);

// Appends a line with the full prefix (ending in "[Ошибка]") to the error log,
// echoes the text and ends the run with status 1.
[[noreturn]] void LogError(std::string_view text, std::string_view fullPrefix);

// Creates ./logs, empties both log files and names them on the console.
void initLogFiles();

// One log line: prefix, "YYYY/MM/DD HH:MM:SS ", text, line feed.
std::string FormatLine(std::string_view fullPrefix, const std::tm& local, std::string_view text);

}  // namespace velmor::logger

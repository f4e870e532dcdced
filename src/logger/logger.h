// Logging: every message is echoed on the console and appended, with its
// prefix and a time stamp, to ./logs/output.log or, for errors, to
// ./logs/error.log. An error message ends the run with exit status 1: only
// command handlers and start-up write one; everything below them returns
// its errors.
//
// The console gets the text first, so a log that cannot be written (a full
// disk) never hides it; such a failure is told once on standard error and
// does not end the run by itself. Registered secrets (base/secrets.h) are
// masked in both, and text from outside that a message carries (a key, a
// server's answer) can pass neither for a line of the log nor for commands
// to the terminal (LogText).
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::logger {

// The folder of the log files, relative to the working folder.
extern const std::string LogFolder;

// Appends an information line and echoes the text.
void LogOutput(std::string_view text, std::string_view prefix);

// Appends an error line, echoes the text and ends the run with status 1.
[[noreturn]] void Fatal(std::string_view text, std::string_view prefix);

// The log of one area, bound to its prefix ("[S3]", "[Nextcloud]", ...)
// once, so that no helper needs the caller's prefix: a helper that reports
// progress takes the caller's Logger.
class Logger {
public:
    explicit Logger(std::string prefix) : prefix_(std::move(prefix)) {}
    void Info(std::string_view text) const { LogOutput(text, prefix_); }
    // A line for the console only (secrets masked), such as the command line
    // of a child program that the log already names.
    void Show(std::string_view text) const;
    // For command handlers: the failure's line, then the end of the run.
    [[noreturn]] void Fail(std::string_view text) const { Fatal(text, prefix_); }
    const std::string& Prefix() const { return prefix_; }

private:
    std::string prefix_;
};

// Appends a line with the full prefix (ending in "[Ошибка]") to the error log,
// echoes the text and ends the run with status 1.
[[noreturn]] void LogError(std::string_view text, std::string_view fullPrefix);

// Creates ./logs, keeps the logs of the run before (kept_logs.h), empties
// both log files and names them on the console. Called once a command line
// is known to start a real run: showing help or the version, or refusing a
// command line, leaves the logs of the runs before alone.
void InitLogFiles();

// The text of a message as the log and the console show it: ShownText with
// its line breaks kept, and a line break shown escaped ("\n") where the line
// after it would begin as a log line does: a bracketed prefix followed by
// another one or by a digit ("[S3][Ошибка]2024/...", "[S3]2024/..."). So a
// key or a server's answer cannot write a line of its own into a log, and
// the messages of several lines stay as they are.
std::string LogText(std::string_view text);

// One log line: prefix, "YYYY/MM/DD HH:MM:SS ", text, line feed.
std::string FormatLine(std::string_view fullPrefix, const std::tm& local, std::string_view text);

}  // namespace velmor::logger

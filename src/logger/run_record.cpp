/*
 * Holds the record of the current run in memory and renders it as JSON, for the summary file or as
 * text kept ready for a sudden end. BeginRun resets the record, RecordFile and RecordError add to
 * it, and once a command is set each change hands a fresh rendering to platform::SetLastWords.
 * WriteSummary withdraws that text and puts the final summary in place through a temporary file.
 * The public functions take recordLock themselves; render and keepLastWords expect it held, since
 * a std::mutex must not be locked twice by one thread.
 */
#include "logger/run_record.h"

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/last_words.h"
#include "base/secrets.h"
#include "logger/logger.h"

namespace velmor::logger {

const std::string SummaryFile = LogFolder + "/last-run.json";

namespace {

// Texts are stored as given and masked only when rendered, so a secret registered after a file was
// recorded is still hidden. An empty command means that no run has begun.
struct Record {
    std::string command;
    std::time_t start = 0;
    std::vector<FileRecord> files;
    std::string error;
};

std::mutex recordLock;  // files may be recorded beside the main thread
Record record;

// A JSON string of the text, secrets masked.
std::string jsonString(std::string_view raw) {
    // Masking comes before the JSON escaping, which would change a secret containing a quote or
    // backslash so that it no longer matched. Bytes that are not valid UTF-8 are replaced; by
    // default dump would throw on them.
    return nlohmann::json(MaskSecrets(raw))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "2026-12-18T09:03:41Z".
std::string utc(std::time_t t) {
    std::tm parts{};
    // gmtime returns null for a time it cannot convert; the zeroed parts then print as
    // 1900-01-00T00:00:00Z.
    if (const std::tm* p = std::gmtime(&t)) parts = *p;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buf;
}

const char* resultName(RunResult r) {
    switch (r) {
        case RunResult::Success: return "success";
        case RunResult::Failure: return "failure";
        case RunResult::Interrupted: return "interrupted";
    }
    return "failure";
}

Error writeAll(platform::File& file, std::string_view bytes) {
    return file.Write(bytes.data(), bytes.size());
}

// The summary with these values of the fields that only the end knows;
// recordLock held.
std::string render(const std::string& result, const std::string& exitStatus,
                   const std::string& end, const std::string& duration, const std::string& error) {
    // exitStatus and duration go in unquoted, so callers must pass valid JSON such as 143 or null;
    // the other texts pass through jsonString.
    std::string out = "{\n";
    out += "  \"command\": " + jsonString(record.command) + ",\n";
    out += "  \"version\": " + jsonString(VELMOR_VERSION) + ",\n";
    out += "  \"start\": " + jsonString(utc(record.start)) + ",\n";
    out += "  \"end\": " + jsonString(end) + ",\n";
    out += "  \"durationSeconds\": " + duration + ",\n";
    out += "  \"result\": " + jsonString(result) + ",\n";
    out += "  \"exitStatus\": " + exitStatus + ",\n";
    out += "  \"error\": " + jsonString(error) + ",\n";
    out += "  \"files\": [";
    for (size_t i = 0; i < record.files.size(); ++i) {
        const FileRecord& f = record.files[i];
        // The comma comes before every entry but the first, because JSON allows none after the
        // last. With no files the list closes at once as [].
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"direction\": " + jsonString(f.direction) + ", \"local\": " + jsonString(f.local) +
               ", \"remote\": " + jsonString(f.remote) + ", \"size\": " + std::to_string(f.size) +
               ", \"verified\": " + jsonString(f.verified) + ", \"checksum\": " +
               jsonString(f.checksum) + ", \"bytesMoved\": " + std::to_string(f.bytesMoved) + "}";
    }
    out += record.files.empty() ? "]\n" : "\n  ]\n";
    out += "}\n";
    return out;
}

// What a stop request that ends the process at once leaves
// (base/last_words.h): the record so far, as interrupted; recordLock held.
void keepLastWords() {
    // An error already noted says more than the general stop text, so it is kept.
    const std::string error =
        record.error.empty() ? "Запуск остановлен (Ctrl+C, SIGTERM или остановка задачи)"
                             : record.error;
    // Everything is rendered now, and only the time and the status are left to be stamped in at
    // the end. The duration stays null.
    platform::SetLastWords(SummaryFile, render(resultName(RunResult::Interrupted),
                                               platform::kLastWordsStatus,
                                               platform::kLastWordsTime, "null", error));
}

}  // namespace

void BeginRun(std::string command) {
    std::lock_guard<std::mutex> hold(recordLock);
    record = Record{std::move(command), std::time(nullptr), {}, {}};
    keepLastWords();
}

void RecordFile(FileRecord file) {
    std::lock_guard<std::mutex> hold(recordLock);
    record.files.push_back(std::move(file));
    // Done under the same lock as the change, so a thread with an older state cannot overwrite
    // newer ready text. Before BeginRun the entry is only stored, and BeginRun drops it.
    if (!record.command.empty()) keepLastWords();
}

void RecordError(std::string_view text) {
    std::lock_guard<std::mutex> hold(recordLock);
    // A later error replaces the earlier one.
    record.error = std::string(text);
    if (!record.command.empty()) keepLastWords();
}

std::string RecordedError() {
    std::lock_guard<std::mutex> hold(recordLock);
    return record.error;
}

std::string RecordedCommand() {
    std::lock_guard<std::mutex> hold(recordLock);
    return record.command;
}

std::string SummaryJson(RunResult result, int exitStatus, std::time_t end) {
    std::lock_guard<std::mutex> hold(recordLock);
    // A clock set back during the run would give a negative duration, so it becomes 0: start 1000
    // and end 990 give 0, end 1012 gives 12.
    const long long duration =
        end >= record.start ? static_cast<long long>(end - record.start) : 0;
    return render(resultName(result), std::to_string(exitStatus), utc(end),
                  std::to_string(duration), record.error);
}

Error ReplaceFileWhole(const std::string& path, std::string_view content,
                       const FileWriter& write) {
    // The temporary file lies beside the target, so the rename stays within one file system. If
    // the writer throws, this file remains and the next call removes it.
    const std::string temp = path + ".tmp";
    // What a run killed while writing left behind.
    if (Error err = platform::RemoveFile(temp)) return err;
    Result<platform::File> file = platform::File::CreateNew(temp);
    if (file.err) return file.err;
    Error written = write ? write(file.value, content) : writeAll(file.value, content);
    // Closed whether or not the write succeeded, as a write error may surface only here and
    // Windows may refuse to rename or remove an open file. The write's own error takes precedence.
    Error closed = file.value.Close();
    if (!written) written = closed;
    if (written) {
        (void)platform::RemoveFile(temp);
        return written;
    }
    return platform::ReplaceByRename(temp, path);
}

// Meant to come last: a RecordFile or RecordError after it would set the ready text again, and a
// stop could then replace this summary with an interrupted one.
Error WriteSummary(RunResult result, int exitStatus) {
    // From here on the summary is this one, whatever ends the process.
    platform::SetLastWords("", "");
    // SummaryJson releases recordLock before the writing starts, so a slow disk does not hold up
    // other threads.
    return ReplaceFileWhole(SummaryFile, SummaryJson(result, exitStatus, std::time(nullptr)));
}

}  // namespace velmor::logger

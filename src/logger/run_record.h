// The record of one run: its command, when it began and ended, how it ended,
// the error that ended it and every file it sent or restored. At the end of
// a real run (also one that failed or was interrupted) it is written to
// ./logs/last-run.json, which a monitor reads (Zabbix vfs.file.contents with
// JSON preprocessing, a script): the file is replaced whole, never written in
// place, so a reader, or a run killed while writing it, never leaves half of
// one. The fields are described in the README's scheduler section.
//
// The texts in it pass through the same masking as the log lines
// (base/secrets.h): no registered secret reaches the file.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/platform.h"

namespace velmor::logger {

// The file of the summary, beside the logs.
extern const std::string SummaryFile;

// One file that the run sent to a store or restored from one, recorded when
// its success line is written.
struct FileRecord {
    std::string direction;  // "upload" or "download"
    std::string local;      // the file on this computer
    std::string remote;     // its name in the store: the object's key, the file's URL
    std::int64_t size = 0;  // bytes of the file
    // How its content was compared with the store's: "etag-md5" (the ETag
    // is the MD5 of the whole file), "etag-multipart" (the ETag of a
    // multipart upload, the MD5 of its parts' MD5s), "sha1" (the server's
    // stored checksum), "size" (only the size could be compared).
    std::string verified;
    std::string checksum;          // the value compared: the ETag, the digest; "" for "size"
    std::int64_t bytesMoved = 0;   // bytes that crossed the network in this run
};

// How a run ended.
enum class RunResult { Success, Failure, Interrupted };

// Starts the record of the run of command (the command path, "s-3 upload"),
// now. Files and errors recorded before it are dropped.
void BeginRun(std::string command);

// Adds a file to the record.
void RecordFile(FileRecord file);

// Notes the error that ends the run (the logger does, for the line it writes
// to error.log).
void RecordError(std::string_view text);

// The error noted, or "".
std::string RecordedError();

// The command of the run being recorded.
std::string RecordedCommand();

// The summary of the recorded run as JSON text, ended now (UTC) with that
// result and exit status.
std::string SummaryJson(RunResult result, int exitStatus, std::time_t end);

// Writes content to path by writing path + ".tmp" and renaming it over path.
// write puts the bytes into the open temporary file (tests put a writer that
// dies half-way there); a failure leaves the file at path as it was.
using FileWriter = std::function<Error(platform::File&, std::string_view)>;
Error ReplaceFileWhole(const std::string& path, std::string_view content,
                       const FileWriter& write = {});

// Writes the summary of the recorded run to SummaryFile.
Error WriteSummary(RunResult result, int exitStatus);

}  // namespace velmor::logger

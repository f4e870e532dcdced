// nextcloud download's transfer: one file of the server saved into a local
// folder, checked by its content and continued after a cut.
//
// The body goes to a temporary file beside the target (part_file.h), which
// replaces the target only once the whole body has arrived and was checked
// against what the server said of the file apart from the body: its digest
// against the checksum that the server keeps with the file (OC-Checksum of
// HEAD and GET: SHA1, MD5 or ADLER32), computed on a thread of its own as the
// bytes reach the disk, and its size (on disk too) against the one the server
// announced. A failed check removes the temporary file and leaves the target
// as it was. An answer whose head shows that it is not the file (a page of
// HTML, another length than the HEAD's) is refused before its body.
//
// A download cut by the network, a 5xx, Ctrl+C, a service stop or a kill
// keeps its temporary file with a record of the server's ETag and size; the
// next attempt, and the next run into the same folder for the same address,
// asks only for the rest (Range, If-Range with that ETag). An answer 200
// instead of 206 (the file changed, or a server that ignores Range) starts
// the file over, with a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "tools/common/part_file.h"
#include "tools/nextcloud/nextcloud.h"

namespace velmor::nextcloud {

// Saves u into the folder dest under the name GetFilenameFromURL gives (as,
// when not empty: --as), with a progress bar, and logs what was checked and
// the success in the caller's log. The name is checked before any request
// (SaveName), and a folder in the target's place refused. HEAD and GET are
// asked again as dav.retries says; a retried GET continues where the last
// one stopped when the server named a strong ETag.
//
// The file takes the target's place only once compared with what the server
// said of it apart from the body: its checksum, or when it keeps none the
// size that HEAD or GET announced. With neither, the download is an error
// that keeps the bytes for the next run (when the server names the version:
// a strong ETag or Last-Modified), unless allowUnverified: then the file is
// saved with a line that says it was not compared, the kept bytes of such an
// earlier run taken without asking the server again.
Error DownloadFileByURL(WebDav& dav, const std::string& u, const std::string& dest,
                        const std::string& as, const logger::Logger& log,
                        bool allowUnverified = false);

// Whether an answer is a page of HTML (Content-Type text/html) while the
// file asked for, name, is none (it does not end with .htm or .html): what a
// login front sends in place of the file once a login has expired.
bool HtmlInPlaceOfFile(const http::Response& answer, const std::string& name);
// The refusal of such a page.
Error HtmlPageError(const http::Response& answer, const std::string& name);

// The value of Content-Range in a 206 answer: "bytes first-last/total".
struct ContentRange {
    std::int64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

// The answer's ETag when it is a strong one (a weak "W/..." cannot be used
// with If-Range), else empty.
std::string StrongETag(const http::Response& answer);

// How a successful answer to a GET is taken, with have bytes on disk of the
// version that record names; asked says whether the GET asked for the rest
// (Range from have, If-Range with the record's ETag).
enum class Take {
    Append,     // 206 with exactly the rest: written after the bytes on disk
    FromStart,  // the whole file: the bytes on disk are dropped first
    Wrong,      // a range that was not asked for: the attempt fails
};
struct TakenAnswer {
    Take take = Take::FromStart;
    std::string line;  // why the bytes on disk were dropped, for the log
};
TakenAnswer TakeAnswer(const http::Response& head, std::int64_t have,
                       const std::optional<PartRecord>& record, bool asked);

}  // namespace velmor::nextcloud

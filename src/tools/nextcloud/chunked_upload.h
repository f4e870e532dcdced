// Large backups go to Nextcloud in chunks through the server's chunking API
// (version 2), so that no request is larger than one chunk and a run that
// was cut off continues where it stopped:
//
//   MKCOL <server>/remote.php/dav/uploads/<login>/<folder>    the upload folder
//   PUT   .../<folder>/<n>       chunk n (1..10000), several at once
//   MOVE  .../<folder>/.file     the server assembles the chunks by number
//                                into the destination, replacing a file there
//
// Every request carries the final file's address as Destination and the
// file's size as OC-Total-Length; the MOVE also the file's SHA1 as
// OC-Checksum, which the server keeps with the file. A reader of its own
// hashes the file a few chunks ahead of those in flight (also the chunks
// that a continued upload finds on the server). The folder's name comes from the
// destination and the local file's identity (size, times, id), so a later run
// for the same unchanged file finds it again and asks the server which chunks
// it holds; chunks of the right number and size are not sent again. A file
// that changed in any way gets a folder of its own. A failed run leaves its
// folder on the server for the next one; the server removes a folder left
// alone for 24 hours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/platform.h"
#include "logger/logger.h"
#include "tools/common/retry.h"
#include "tools/common/transfer.h"
#include "tools/nextcloud/nextcloud.h"

namespace velmor::nextcloud {

// A chunk is 10 MiB: what Nextcloud's own clients start with, so a server
// that works with them lets it through its proxies and PHP limits; per-chunk
// overhead stays small with several chunks in flight. Files above one chunk
// go in chunks; smaller ones are a single PUT, no larger than a chunk.
inline constexpr std::int64_t kChunkSize = 10LL << 20;
inline constexpr std::int64_t kChunkThreshold = kChunkSize;
// The server's rules: chunk numbers 1..10000, every chunk but the last
// between 5 MiB and 5 GiB.
inline constexpr std::int64_t kMaxChunks = 10000;
inline constexpr std::int64_t kMinChunkSize = 5LL << 20;
inline constexpr std::int64_t kMaxChunkSize = 5LL << 30;
// Chunks of one file in flight at most, each over a connection of its own:
// while the server stores one chunk the next is already on its way, which
// keeps the link busy; every further one costs a thread and transfer buffers
// for little more speed.
inline constexpr int kChunksInFlight = 2;

// How a file of total bytes is cut: partSize bytes each, the last one the
// rest.
using ChunkLayout = transfer::Layout;

// The layout for a file: chunks of chunkSize, grown to whole MiB (or to
// chunkSize's own unit when it is smaller) when the file would not fit into
// kMaxChunks of them. A file too large even for kMaxChunks chunks of
// kMaxChunkSize is an error.
Result<ChunkLayout> LayoutFor(std::int64_t total, std::int64_t chunkSize = kChunkSize);

// The upload folder's name for a destination (its address as sent) and the
// local file as it is now: "velmor-" and 32 hex digits.
std::string UploadFolderName(std::string_view destination, const platform::FileIdentity& file);

// One entry of the upload folder's PROPFIND answer (Depth 1): the last
// segment of its href, percent-decoded, and its getcontentlength (-1 when it
// has none, as a folder).
struct ListedEntry {
    std::string name;
    std::int64_t size = -1;
};

// The entries of a multi-status answer, in any namespace prefix. An answer
// with no response, or a response without href, or a size that is no
// number, is an error.
Result<std::vector<ListedEntry>> ParseFolderListing(std::string_view body);

// What an existing upload folder holds for the layout: have[n-1] is set for
// each chunk n already there with its right size. misfit says why the folder
// cannot be continued (an entry that is no chunk of this layout) and is
// empty when it can. The folder itself and names beginning with "." (the
// server's own, as .file) are left out; a chunk of the wrong size is merely
// sent again.
struct ChunkMatch {
    std::vector<bool> have;
    std::int64_t present = 0;
    std::string misfit;
};
ChunkMatch MatchChunks(const std::vector<ListedEntry>& listing, const std::string& folder,
                       const ChunkLayout& layout);

// The checksums that a PROPFIND answer gives for its file in the property
// checksums of http://owncloud.org/ns, as Nextcloud keeps them
// ("SHA1:<hex> MD5:<hex> ..."): the type in upper case, the digest in lower
// case. None when the server keeps none (or does not know the property).
struct StoredChecksum {
    std::string type, digest;
};
std::vector<StoredChecksum> ParseChecksums(std::string_view body);

// A PROPFIND (Depth 0) of a file's size and stored checksums.
http::Request StoredFileRequest(const std::string& url);

// One file's chunked upload over the user's WebDAV connection; the chunks in
// flight beyond the first use connections of their own from the factory.
class ChunkedUpload {
public:
    ChunkedUpload(WebDav& dav, TransportFactory transport, const logger::Logger& log);

    // Sends the local file at path to destination (wire: as sent; shown: as
    // the log shows it). Returns false, with an information line, when the
    // server has no chunking API (the upload folder's MKCOL answered 404, 405
    // or 501, and a 405 was no folder that exists already): the caller sends
    // the file in one request then. A failure says in a line what stays on
    // the server for the next run. A MOVE that failed on the network or with
    // a 5xx after the server assembled the file (the upload folder gone, the
    // file where it goes of this size and with this SHA1) is a success, told
    // in a line.
    Result<bool> Send(const std::string& path, const std::string& wireDestination,
                      const std::string& shownDestination);

    // The chunk size asked for (tests use kilobytes), chunks sent at once, and
    // how a chunk that failed on the network, with a 5xx or a 429 is sent
    // again (the shared policy: its back-off, or the longer wait that the
    // server asked for with Retry-After, up to retry::kMaxServerWaitSeconds).
    std::int64_t chunkSize = kChunkSize;
    int inFlight = kChunksInFlight;
    retry::Policy retries;

    // After a successful Send: the file's SHA1, 40 hex digits.
    std::string sha1;

private:
    struct Folder;
    Result<bool> prepareFolder(Folder& f);
    Error sendChunks(Folder& f);
    // Sends one chunk, retried as retries says, over the worker's connection
    // from its handle of the file.
    Error sendChunk(Folder& f, http::Client& over, platform::File& file,
                    const transfer::Part& part, const transfer::Stop& stop);
    Error assemble(Folder& f);
    // After a failure: says what stays on the server for the next run (after
    // a failed assembly it asks the server first). True when the server
    // assembled the file after all.
    bool sayWhatStays(Folder& f, const Error& why);
    void say(const std::string& line);

    WebDav& dav_;
    TransportFactory transport_;
    const logger::Logger& log_;
};

}  // namespace velmor::nextcloud

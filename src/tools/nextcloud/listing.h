// nextcloud list: the files of the folder that this server's uploads go to
// (or of a folder given by name), each with its size, its time and the
// checksum the server keeps for it, and under it the nextcloud download line
// that restores it. One PROPFIND with Depth 1: the server gives the folder's
// entries in one answer, sent as it likes; an answer that does not end (more
// bytes, entries or time than any backup folder needs) is an error, not a
// listing cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "tools/common/host.h"
#include "tools/common/retry.h"
#include "tools/nextcloud/chunked_upload.h"
#include "tools/nextcloud/nextcloud.h"

namespace velmor::nextcloud {

// How much of an answer a listing takes before it calls it endless. A
// backup folder holds tens of files, some hundred bytes each in the answer.
struct ListingBounds {
    std::int64_t bytes = 32LL << 20;
    std::size_t entries = 100000;
    std::int64_t seconds = 300;
};

// One entry of a folder's listing: its name (the href's last segment,
// percent-decoded), whether it is a folder, its size (-1: not given), its
// last modification (seconds since 1970, UTC) and the checksums the server
// keeps for it.
struct ListedFile {
    std::string name;
    bool folder = false;
    std::int64_t size = -1;
    std::optional<std::int64_t> modified;
    std::vector<StoredChecksum> checksums;
};

// The entries of a multi-status answer to a PROPFIND (Depth 1) of the
// folder whose decoded path is folderPath ("/remote.php/dav/files/u/a/b"),
// sorted by name; the folder's own entry is left out. An answer without a
// response, a response without href, an entry outside the folder, a size
// that is no number or more entries than bounds.entries is an error.
Result<std::vector<ListedFile>> ParseListing(std::string_view body, std::string_view folderPath,
                                             std::size_t maxEntries = ListingBounds{}.entries);

// The folder that a listing shows, under the user's root: --folder when
// given (slashes at its ends left out; "/" is the root itself), else the
// folder that upload fills on host, with the list's --id and --dirname (or,
// when these are empty, as from a settings file without them, the upload's).
Result<std::string> ListFolder(const config::Nextcloud& nc, const std::string& host);

// The command line that restores a file from url into dest.
std::string RestoreLine(const std::string& login, const std::string& url, const std::string& dest);

// A name or other text of the server's as a line may show it: as it is, or
// in quotes with its control characters and direction marks escaped.
std::string ShownName(std::string_view name);

// Writes the folder's entries under "[Nextcloud]": one line per file (name,
// size, local time, stored checksums) with its restore line under it, one
// per folder, then the count and total. The host name of the default
// folder comes from host.
Error List(Host& host, config::Nextcloud nc, const config::SecretSource& secrets,
           TransportFactory transport = {}, const retry::Policy& retries = {},
           const ListingBounds& bounds = {});

}  // namespace velmor::nextcloud

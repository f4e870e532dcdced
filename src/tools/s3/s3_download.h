// s-3 download: one object of the bucket into a local folder. The object
// comes in ranges fetched side by side, each over a connection of its own,
// written where they belong in a temporary file beside the target (named as
// every download's is, part_file.h); the file takes the target's place only
// once its bytes match the object's ETag (s3_check.h). A run cut by the
// network, a stop or a kill leaves the temporary file with a record of the
// ranges that arrived; the next run for the same object continues it, and
// still checks every byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "tools/s3/s3_client.h"

namespace velmor::s3 {

// The size of the ranges asked for; an object whose part layout is known
// comes in its parts instead, up to kMaxRangeSize each.
inline constexpr std::int64_t kRangeSize = 8LL << 20;
inline constexpr std::int64_t kMaxRangeSize = 256LL << 20;

// What the record beside a temporary file keeps: the object it belongs to,
// the name it is saved under and the ranges (numbers from 0, of
// rangeSize bytes) already written.
struct RangeRecord {
    std::string key, etag, target;
    std::int64_t size = 0, rangeSize = 0;
    std::vector<std::int64_t> done;
    // Every range came, and nothing the store said could compare them: kept
    // for a run that allows it to save them (UnverifiedLine, last).
    bool unverified = false;

    // The record's first lines; then one DoneLine per finished range.
    std::string Head() const;
    static std::string DoneLine(std::int64_t range);
    static std::string UnverifiedLine();
    // A record as written (a last line cut short by a kill is left out);
    // none for anything else.
    static std::optional<RangeRecord> Parse(std::string_view text);
    // Whether the record continues a download of that object under target.
    bool Continues(const RangeRecord& other) const;
};

// The record's file: the temporary file's path and ".ranges".
std::string RecordPath(const std::string& partPath);

// The file name an object is saved under: as when given (--as), else the
// last segment of its key; an error for a key that ends with "/" or a name
// that cannot be saved as one file of the folder (CheckFileName).
Result<std::string> TargetName(const std::string& key, const std::string& as = "");

// A download's temporary file and its record in the target's folder: the
// one a dead run of this computer left for the same object and target,
// taken over by a rename to this run's name (so that two runs never take the
// same), or a new one. Leftovers of this target that belong to another
// object, and those without a record, are removed; a dead run's file of
// another target stays for its own next run. Only a sole file with a sole
// record (platform::SoleFileInfo) is taken over or removed: a link, a second
// name of another file, a folder or a pipe under a leftover's name is left
// alone, and nothing is written through it.
struct RangePart {
    std::string path;
    RangeRecord record;
    bool continued = false;
};
Result<RangePart> PrepareRangePart(const std::string& folder, const RangeRecord& want,
                                   const std::string& host);

// Saves the object s3.Download.Object into the folder s3.Download.Dest.
Error Download(config::S3 s3, const config::SecretSource& secrets, TransportFactory transport = {});

}  // namespace velmor::s3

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

// The file name an object is saved under: the last segment of its key; an
// error for a key that ends with "/" or whose name would leave the folder.
Result<std::string> TargetName(const std::string& key);

// Saves the object s3.Download.Object into the folder s3.Download.Dest.
Error Download(config::S3 s3, const config::SecretSource& secrets, TransportFactory transport = {});

}  // namespace velmor::s3

// Whether a downloaded object's bytes are the ones the store holds, from its
// ETag alone. A plain MD5 ETag is the MD5 of the bytes. A multipart ETag,
// "<md5>-N", is the MD5 of the N parts' digests one after another: the bytes
// can be checked only once the part layout is known, and the store does not
// keep it with the object. It is found, in this order, in the part size that
// velmor's upload records in the object's metadata, in the size of part 1
// where the store answers for one part, in velmor's own layout rule for the
// object's size, and in the layouts that other tools use by default (8, 5
// and 16 MiB) whose part count is N. The candidates left are hashed side by
// side (Md5Lanes) in one reading of the bytes. Any other ETag (encrypted
// objects) says nothing about the content: only the size can be compared.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/md5.h"
#include "base/md5_lanes.h"
#include "base/platform.h"

namespace velmor::s3 {

// A part layout to try and where it came from (for the lines that say it).
struct Layout {
    std::int64_t partSize = 0;
    std::string source;
};

// What the store says about the layout of the object's parts, each empty
// when it says nothing.
struct LayoutHints {
    std::optional<std::int64_t> recorded;   // velmor's metadata
    std::optional<std::int64_t> firstPart;  // the size of part 1 (HEAD ?partNumber=1)
};

// The layouts to try for an object of size with the multipart ETag of
// parts parts: a recorded or answered one alone, as the store knows it;
// else those of the rules whose part count is parts, without repeats, at
// most Md5Lanes::kLanes.
std::vector<Layout> CandidateLayouts(std::int64_t size, std::int64_t parts,
                                     const LayoutHints& hints);

// The number of parts of size bytes cut into parts of partSize.
std::int64_t PartCount(std::int64_t size, std::int64_t partSize);

// Hashes an object's bytes fed in order and compares them with its ETag.
class ContentCheck {
public:
    enum class Kind {
        Md5,        // a plain MD5 ETag
        Multipart,  // "<md5>-N" with at least one layout to try
        SizeOnly,   // anything else, or a multipart ETag without a layout
    };

    // etag as the store gives it (quotes removed); layouts for a multipart
    // one (CandidateLayouts).
    ContentCheck(std::string etag, std::int64_t size, const std::vector<Layout>& layouts);

    Kind kind() const { return kind_; }
    // The part size of a multipart ETag whose layout is known for sure (one
    // layout to try); 0 otherwise. Such an object can be hashed part by part.
    std::int64_t KnownPartSize() const;

    void Update(const char* data, std::size_t size);
    // Instead of Update: the digests of the parts of the known layout, each
    // hashed on its own, and the bytes they cover.
    void TakeParts(std::vector<platform::Md5Digest> digests, std::int64_t bytes);

    struct Outcome {
        bool compared = false;  // the content was compared, not only the size
        bool matches = false;   // the size, and the content when compared, are the store's
        std::string computed;   // the ETag of the bytes (of each layout, for a multipart one)
        Layout layout;          // the layout that matched
    };
    // Once every byte was fed.
    Outcome Finish();

private:
    struct Lane {
        std::int64_t partSize = 0;  // INT64_MAX: the whole object is one digest
        std::int64_t left = 0;      // bytes to the end of the current part
        std::vector<platform::Md5Digest> digests;
    };
    std::string etag_;
    std::int64_t size_ = 0, fed_ = 0;
    Kind kind_ = Kind::SizeOnly;
    std::vector<Layout> layouts_;
    std::vector<Lane> lanes_;
    platform::Md5Lanes md5_;
    bool partsTaken_ = false;
};

// The check of a download done while it goes: a thread reads the temporary
// file behind the ranges being written into it, so that by the last range
// nearly every byte has been hashed, from the system's cache rather than the
// disk. Only bytes that stay are read: a range is written from its start
// without gaps, and its writer says how far (Reached). When the ranges are
// the parts of a known layout, the parts are hashed side by side, as many as
// are fetched at a time, and twice as many where they are small (up to
// Md5Lanes::kLanes); otherwise the bytes go through the ContentCheck in
// order, as far as the ranges are whole from the start.
class TrailingCheck {
public:
    // path: the temporary file of an object of size bytes, fetched in ranges
    // of rangeSize; whole[i]: range i is in the file already (an earlier
    // run's). lanes > 0 (the ranges fetched at a time) hashes the ranges as
    // the parts of check's known layout (rangeSize must be that part size).
    TrailingCheck(std::string path, std::int64_t size, std::int64_t rangeSize,
                  const std::vector<char>& whole, ContentCheck& check, int lanes);
    // Stops the hashing, if it is still going, and waits for it.
    ~TrailingCheck();
    TrailingCheck(const TrailingCheck&) = delete;
    TrailingCheck& operator=(const TrailingCheck&) = delete;

    // Range i holds its first bytes bytes as they will stay.
    void Reached(std::size_t i, std::int64_t bytes);
    // Once every range is whole: waits for the hashing and gives the check's
    // outcome; an error when the file could not be read or a stop came.
    Result<ContentCheck::Outcome> Finish();

    // The bytes read at a time from each range.
    // Up to Md5Lanes::kLanes of them are held at a time: 4 MiB.
    static constexpr std::int64_t kPiece = 512 << 10;

private:
    void run();
    Error hashParts(platform::File& file);
    Error hashInOrder(platform::File& file);
    // Waits until range i holds bytes bytes; false when stopped.
    bool waitFor(std::size_t i, std::int64_t bytes);
    std::int64_t rangeLength(std::size_t i) const;

    const std::string path_;
    const std::int64_t size_, rangeSize_;
    const int lanes_;
    ContentCheck& check_;
    std::vector<platform::Md5Digest> digests_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::int64_t> reached_;
    std::size_t waitRange_ = SIZE_MAX;
    std::int64_t waitBytes_ = 0;
    bool stop_ = false, done_ = false;
    Error err_;
    std::thread thread_;
};

}  // namespace velmor::s3

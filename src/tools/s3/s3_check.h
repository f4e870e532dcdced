// Whether a downloaded object's bytes are the ones the store holds, from
// what the store says of the object apart from the transfer: its ETag, or a
// whole-file MD5 that another tool left in its metadata. A plain MD5 ETag is
// the MD5 of the bytes. A multipart ETag, "<md5>-N", is the MD5 of the N
// parts' digests one after another: the bytes can be checked only once the
// part layout is known, and the store does not keep it with the object. A
// part size that velmor's upload recorded in the metadata, or that the store
// gives for part 1, is taken only when it gives N parts; the search then
// goes through velmor's own layout rule, the part sizes other tools use, and
// every whole MiB and whole MB (10^6) size from 5 MiB up that gives N parts,
// at most kMaxLayouts of them. Up to Md5Lanes::kLanes are hashed side by side
// in one reading of the bytes; the file is read again for each further eight.
// An ETag of encrypted content (SSE-KMS, SSE-C) or of any other form says
// nothing about the bytes; the metadata MD5 (rclone's, s3cmd's) may still.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/md5.h"
#include "base/md5_lanes.h"
#include "base/platform.h"
#include "http/http_client.h"

namespace velmor::s3 {

// S3's smallest part but the last, and its largest: the bounds of the part
// sizes guessed (a size that the store or velmor's record gives is taken
// whatever it is, when it gives the ETag's part count).
inline constexpr std::int64_t kSmallestPart = 5LL << 20;
inline constexpr std::int64_t kLargestPart = 5LL << 30;
// The most part sizes tried for one object: eight readings of the file.
inline constexpr std::size_t kMaxLayouts = 8 * platform::Md5Lanes::kLanes;

// A part layout to try and where it came from (for the lines that say it);
// stated: the store or velmor's record gave it, not a guess.
struct Layout {
    std::int64_t partSize = 0;
    std::string source;
    bool stated = false;
};

// What the store says about the layout of the object's parts, each empty
// when it says nothing.
struct LayoutHints {
    std::optional<std::int64_t> recorded;   // velmor's metadata
    std::optional<std::int64_t> firstPart;  // the size of part 1 (HEAD ?partNumber=1)
};

// The part count N of a multipart ETag "<md5>-N" (1 to kMaxParts); 0 for any
// other ETag.
std::int64_t ETagParts(std::string_view etag);

// A part size as a reader knows it: "8 MiB", "15 MB", else "5632000 байт".
std::string PartSizeName(std::int64_t partSize);

// The layouts to try for an object of size with the multipart ETag of
// parts parts, in this order, each only when it gives that count and once:
// the hints, velmor's rule, the sizes other tools use, then every whole MiB
// and MB size from the smallest that fits up; at most kMaxLayouts. An
// object of one part has one layout, whatever its size.
std::vector<Layout> CandidateLayouts(std::int64_t size, std::int64_t parts,
                                     const LayoutHints& hints);

// The number of parts of size bytes cut into parts of partSize.
std::int64_t PartCount(std::int64_t size, std::int64_t partSize);

// A whole-file MD5 that another tool left in the object's metadata (lower
// hex) and where.
struct MetaDigest {
    std::string md5;
    std::string source;
};
// rclone's X-Amz-Meta-Md5chksum (base64) or s3cmd's x-amz-meta-s3cmd-attrs
// ("…/md5:<hex>/…"); none when neither holds an MD5.
std::optional<MetaDigest> MetadataDigest(const http::Response& head);

// Why the object's ETag is no digest of its bytes (encryption on the
// store's side); empty when it may be one.
std::string EncryptedETag(const http::Response& head);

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

    // Also compares the whole object's MD5 with md5 (lower hex: a digest
    // that the metadata gives), in a lane of its own.
    void AlsoWhole(std::string md5);

    void Update(const char* data, std::size_t size);
    // Instead of Update: the digests of the parts of the known layout, each
    // hashed on its own, and the bytes they cover.
    void TakeParts(std::vector<platform::Md5Digest> digests, std::int64_t bytes);

    struct Outcome {
        bool compared = false;  // the content was compared, not only the size
        bool matches = false;   // the size, and the content when compared, are the store's
        std::string computed;   // the ETag of the bytes (of each layout, for a multipart one)
        Layout layout;          // the layout that matched
        // A stated layout was compared and its ETag differs.
        bool statedDiffers = false;
        std::string statedComputed;  // that ETag
        // The whole MD5 of AlsoWhole: compared, the same, and the bytes'.
        bool wholeCompared = false, wholeMatches = false;
        std::string wholeComputed;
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
    std::string whole_;         // AlsoWhole's MD5
    std::size_t wholeLane_ = SIZE_MAX;
};

// Reads size bytes of the file at path from its start into check.
Error HashFile(const std::string& path, std::int64_t size, ContentCheck& check);

// What vouches for an object's bytes, from its HEAD.
struct ObjectFacts {
    std::string etag;       // quotes removed
    std::int64_t size = 0;
    std::string encrypted;  // EncryptedETag: the ETag is no digest
    LayoutHints hints;
    std::optional<MetaDigest> meta;
};

// What the comparison of the bytes found.
struct Verdict {
    enum class Is { Matches, Differs, NotCompared };
    Is is = Is::NotCompared;
    // Matches: what the bytes matched, for the line that saves the file;
    // Differs: what was compared and what the bytes gave; NotCompared: why
    // nothing the store said could be compared.
    std::string text;
    // Matches: how, as the run's summary names it ("etag-md5",
    // "etag-multipart", "md5-metadata"), and the digest compared.
    std::string how, digest;
};

// The comparison of one object's bytes: the check that goes along with the
// download (First), then, while nothing has matched and layouts are left to
// try, a reading of the finished file for each further group of them.
class ObjectCheck {
public:
    // largestRange: the largest range a download asks for, so that a layout
    // known for sure is fetched and hashed part by part only up to it.
    ObjectCheck(ObjectFacts facts, std::int64_t largestRange);

    ContentCheck& First() { return *first_; }
    // The part size to fetch the object in (the first check hashes its parts
    // side by side); 0: any ranges, hashed in order.
    std::int64_t KnownPartSize() const { return first_->KnownPartSize(); }
    // The multipart ETag's part count; 0 for any other ETag.
    std::int64_t Parts() const { return parts_; }

    // From the outcome of First, once every byte of the file at path was
    // fed: the verdict, after as many readings of the file as it takes
    // (say tells of each); an error when the file could not be read.
    Result<Verdict> Settle(const ContentCheck::Outcome& first, const std::string& path,
                           const std::function<void(const std::string&)>& say);

private:
    std::unique_ptr<ContentCheck> group(std::size_t firstLayout, std::size_t count, bool whole);

    ObjectFacts facts_;
    std::string etag_;  // the ETag as a digest; empty when it is none
    std::int64_t parts_ = 0;
    std::vector<Layout> layouts_;
    std::size_t firstCount_ = 0;  // layouts in First
    bool firstWhole_ = false;     // First compares the metadata's MD5
    std::unique_ptr<ContentCheck> first_;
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

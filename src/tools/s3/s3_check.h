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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/md5.h"
#include "base/md5_lanes.h"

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

    void Update(const char* data, std::size_t size);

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
};

}  // namespace velmor::s3

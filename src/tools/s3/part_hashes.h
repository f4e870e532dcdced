// The MD5 of each part of a multipart upload, for checking the ETag the
// store answers with. The parts are hashed side by side (Md5Lanes) on
// a thread of their own, from a reading of the file of their own: the parts
// in flight are sent at their own pace, so their bytes seldom meet to be
// hashed together, while the file's bytes are there for the asking. The
// reading keeps only a little ahead of the sending (a group of parts, and
// kLeadBytes), so that the sending finds what it reads in the system's cache
// and the disk gives every byte once, however large the parts.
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
#include "base/platform.h"

namespace velmor::s3 {

struct PartRange {
    std::int64_t offset = 0, length = 0;
};

// How many parts are hashed side by side when inFlight of them move at a
// time: twice as many where they are small, so that eight lanes take the
// instructions of four (Md5Lanes). The hashing then reads a round of parts
// ahead of an upload's senders, or waits for them behind a download's
// ranges, at most PartHashes::kLeadBytes.
int PartsSideBySide(int inFlight, std::int64_t partSize);

class PartHashes {
public:
    // Starts hashing the parts of the file at path in the order given,
    // PartsSideBySide(lanes, the first part's length) of them side by side;
    // lanes: as many as are sent at a time.
    PartHashes(std::string path, std::vector<PartRange> parts, int lanes);
    // Stops the hashing, if it is still going, and waits for it.
    ~PartHashes();
    PartHashes(const PartHashes&) = delete;
    PartHashes& operator=(const PartHashes&) = delete;

    // Part i (in the order given) went to a sender: the hashing may go on to
    // the parts after it.
    void Taken(std::size_t i);
    // The senders read bytes of the parts (fewer, when a part starts over).
    void Sent(std::int64_t bytes);

    // How far the hashing may read past what the senders have read.
    static constexpr std::int64_t kLeadBytes = 64 << 20;
    // The MD5 of part i, once hashed; an error when the file could not be
    // read or a stop request came.
    Result<platform::Md5Digest> Get(std::size_t i);

private:
    void run();
    // Hashes parts [first, first + count); an error ends the hashing.
    Error hashGroup(platform::File& file, std::size_t first, std::size_t count);

    const std::string path_;
    const std::vector<PartRange> parts_;
    const std::size_t lanes_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::optional<platform::Md5Digest>> digests_;
    Error err_;
    std::size_t taken_ = 0;  // parts handed to senders so far
    std::int64_t sent_ = 0;   // bytes the senders read
    std::int64_t hashed_ = 0;  // bytes the hashing read
    int waiting_ = 0;          // senders waiting for a digest
    // The hashing waits with its lead full until the senders have read this
    // far (resumeAt_), so that it wakes a few times per lead instead of at
    // every body read; -1 while it is not waiting for them.
    std::int64_t resumeAt_ = -1;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace velmor::s3

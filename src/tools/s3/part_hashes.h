// The MD5 of each part of a multipart upload, for checking the ETag the
// store answers with. The parts are hashed four side by side (Md5Lanes) on
// a thread of their own, from a reading of the file of their own: the parts
// in flight are sent at their own pace, so their bytes seldom meet to be
// hashed together, while the file's bytes are there for the asking. The
// reading keeps a few parts ahead of the sending, so that it reads what the
// sending then finds in the system's cache, and the other way round.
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

class PartHashes {
public:
    // Starts hashing the parts of the file at path in the order given.
    PartHashes(std::string path, std::vector<PartRange> parts);
    // Stops the hashing, if it is still going, and waits for it.
    ~PartHashes();
    PartHashes(const PartHashes&) = delete;
    PartHashes& operator=(const PartHashes&) = delete;

    // Part i (in the order given) went to a sender: the hashing may go on to
    // the parts after it.
    void Taken(std::size_t i);
    // The MD5 of part i, once hashed; an error when the file could not be
    // read or a stop request came.
    Result<platform::Md5Digest> Get(std::size_t i);

private:
    void run();
    // Hashes parts [first, first + count); an error ends the hashing.
    Error hashGroup(platform::File& file, std::size_t first, std::size_t count);

    const std::string path_;
    const std::vector<PartRange> parts_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::optional<platform::Md5Digest>> digests_;
    Error err_;
    std::size_t taken_ = 0;  // parts handed to senders so far
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace velmor::s3

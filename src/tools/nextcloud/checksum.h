// The checksums of a download: the ones the server names for a file (the
// OC-Checksum header of GET and HEAD, "SHA1:<hex> MD5:<hex> ADLER32:<hex>",
// for a byte range too the whole file's) and a digest computed on a thread of
// its own that reads the file on disk a little behind its writer, so that the
// check costs the download no throughput.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tools/nextcloud/chunked_upload.h"

namespace velmor::nextcloud {

// The words "TYPE:digest" of an OC-Checksum value: the type in upper case,
// the digest in lower case; words without both halves are left out.
std::vector<StoredChecksum> ChecksumsFromHeader(std::string_view value);

// The first of the checksums that velmor computes itself, in the order of
// preference SHA1, MD5, ADLER32; nullptr when there is none of them.
const StoredChecksum* ComputableChecksum(const std::vector<StoredChecksum>& sums);

// Whether a digest computed as type matches the server's text of it (Adler32
// is written without leading zeros by some clients).
bool SameDigest(const std::string& type, const std::string& server, const std::string& ours);

// Adler-32 of a stream of bytes, as zlib defines it.
class Adler32 {
public:
    void Update(const void* data, size_t size);
    std::uint32_t Value() const { return (b_ << 16) | a_; }

private:
    std::uint32_t a_ = 1, b_ = 0;
};

// Hashes the file at path from its first byte on a thread of its own, as far
// as the writer says it has written (Reached); the bytes already on disk when
// it starts are hashed first. type is one that ComputableChecksum gives.
class TrailingHasher {
public:
    TrailingHasher(std::string type, std::string path);
    ~TrailingHasher();
    TrailingHasher(const TrailingHasher&) = delete;
    TrailingHasher& operator=(const TrailingHasher&) = delete;

    const std::string& Type() const { return type_; }
    // The writer has bytes bytes on disk.
    void Reached(std::int64_t bytes);
    // Waits until every byte reached is hashed and gives the digest in lower
    // case hex (Adler32: eight digits), or why the file could not be read.
    Result<std::string> Finish();

private:
    void run();

    std::string type_, path_;
    std::mutex mu_;
    std::condition_variable cv_;
    static constexpr std::int64_t kStep = 1 << 20;
    std::int64_t reached_ = 0, wakeAt_ = 0;
    bool finishing_ = false, stopped_ = false, waiting_ = false;
    std::string digest_;
    Error err_;
    std::thread thread_;
};

}  // namespace velmor::nextcloud

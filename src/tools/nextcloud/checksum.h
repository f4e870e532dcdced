// The checksums of a download: the ones the server names for a file (the
// OC-Checksum header of GET and HEAD, "SHA1:<hex> MD5:<hex> ADLER32:<hex>",
// for a byte range too the whole file's) and a digest computed on a thread of
// its own from the bytes on their way to the file, so that the check costs
// the download no throughput.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

// Hashes a download's file as it is written, on a thread of its own. The
// bytes already on disk when it starts (onDisk) are read back from the file
// first; the body that follows is handed to Write, which gathers it into the
// pieces of a small ring of buffers, writes each full piece to the file with
// write and passes it to the thread, which hashes it from the same buffer.
// So the body is read from the disk never again, reaches it in few large
// writes, and the check costs the download no throughput; a byte is hashed
// only after write took it, in the order of the file. type is one that
// ComputableChecksum gives; without write it only reads the file.
class TrailingHasher {
public:
    using WriteFn = std::function<Error(const char* data, size_t size)>;
    static constexpr size_t kPiece = 256 * 1024;
    static constexpr size_t kPieces = 4;

    TrailingHasher(std::string type, std::string path, std::int64_t onDisk, WriteFn write = {});
    ~TrailingHasher();
    TrailingHasher(const TrailingHasher&) = delete;
    TrailingHasher& operator=(const TrailingHasher&) = delete;

    const std::string& Type() const { return type_; }
    // Takes the next size bytes of the file; a full piece is written out at
    // once. write's error is returned, now and at every later call, and no
    // digest is given any more.
    Error Write(const char* data, size_t size);
    // Writes what Write still holds: the file then has every byte taken.
    Error Flush();
    // Flushes, waits until every byte is hashed and gives the digest in lower
    // case hex (Adler32: eight digits) of the file's first size bytes, or why
    // it could not: the file could not be read, a write failed, or the bytes
    // hashed are not size.
    Result<std::string> Finish(std::int64_t size);

private:
    void run();
    Error post();

    std::string type_, path_;
    const std::int64_t onDisk_;
    const WriteFn write_;
    std::vector<char> ring_;
    // The writer's own: the piece it fills and how far.
    char* piece_ = nullptr;
    size_t fill_ = 0;
    Error writeErr_;

    std::mutex mu_;
    std::condition_variable cv_;
    // Pieces handed to the thread and pieces hashed, from the first; piece k
    // lives in buffer k % kPieces.
    std::uint64_t posted_ = 0, hashed_ = 0;
    std::array<size_t, kPieces> sizes_{};
    bool closing_ = false, stopped_ = false, broken_ = false;
    bool hasherWaits_ = false, writerWaits_ = false;
    std::int64_t hashedBytes_ = 0;
    std::string digest_;
    Error err_;
    std::thread thread_;
};

}  // namespace velmor::nextcloud

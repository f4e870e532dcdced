// Digests of a stream of bytes that the system computes: MD5 (an object
// store's ETag) and SHA1 (the checksum a Nextcloud server keeps with a file).
// OpenSSL's EVP does the work on POSIX, Windows CNG (BCrypt) on Windows; md5.h
// and sha1.h name the two kinds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::platform {

enum class DigestKind { Md5, Sha1 };

// One running digest of the system's implementation; the halves
// digest_posix.cpp and digest_win32.cpp hold it.
class DigestStream {
public:
    explicit DigestStream(DigestKind kind);
    ~DigestStream();
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;
    DigestStream(DigestStream&&) noexcept;
    DigestStream& operator=(DigestStream&&) noexcept;

    void Update(const void* data, size_t size);
    // Writes the digest of everything given since construction or the last
    // Final into out (size bytes, the kind's length) and starts over.
    void Final(std::uint8_t* out, size_t size);

    // Why the system gave no digest, once it failed to (no digest object, a
    // refused step); nothing is computed afterwards and Final gives zeros,
    // so no digest of this stream may be trusted while this is set.
    const Error& err() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A digest of one kind with its fixed length.
template <DigestKind Kind, size_t Size>
class Digester {
public:
    using Digest = std::array<std::uint8_t, Size>;

    Digester() : stream_(Kind) {}

    void Update(const void* data, size_t size) { stream_.Update(data, size); }
    // The digest of everything given since construction or the last Final;
    // the object starts over afterwards.
    Digest Final() {
        Digest d{};
        stream_.Final(d.data(), d.size());
        return d;
    }
    // Set when the system failed to compute the digest (see DigestStream).
    const Error& err() const { return stream_.err(); }

private:
    DigestStream stream_;
};

// Lower-case hex digits of size bytes.
std::string HexOf(const std::uint8_t* bytes, size_t size);

// The error of a digest that the system failed to compute at step (the
// system call), for the two halves.
Error DigestFailure(DigestKind kind, std::string_view step, std::string_view reason);

}  // namespace velmor::platform

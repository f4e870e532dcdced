// SHA1 of a stream of bytes, the checksum that a Nextcloud server keeps with
// a file it was given with one. The system's own implementation does the
// work: OpenSSL's EVP on POSIX, Windows CNG (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmor::platform {

using Sha1Digest = std::array<std::uint8_t, 20>;

class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    Sha1(Sha1&&) noexcept;
    Sha1& operator=(Sha1&&) noexcept;

    void Update(const void* data, size_t size);
    // The digest of everything given since construction or the last Final;
    // the object starts over afterwards.
    Sha1Digest Final();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// 40 lower-case hex digits.
std::string HexDigest(const Sha1Digest& d);

}  // namespace velmor::platform

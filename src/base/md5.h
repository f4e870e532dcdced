// MD5 of a stream of bytes, for checking what an object store says it stored
// (its ETag) against what was sent. The system's own implementation does the
// work: OpenSSL's EVP on POSIX, Windows CNG (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmor::platform {

using Md5Digest = std::array<std::uint8_t, 16>;

class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    Md5(Md5&&) noexcept;
    Md5& operator=(Md5&&) noexcept;

    void Update(const void* data, size_t size);
    // The digest of everything given since construction or the last Final;
    // the object starts over afterwards.
    Md5Digest Final();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// 32 lower-case hex digits.
std::string HexDigest(const Md5Digest& d);

}  // namespace velmor::platform

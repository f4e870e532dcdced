/*
 * Computes digests through Windows CNG. The constructor opens the algorithm provider, which stays
 * open for the stream's life, while a hash object serves one digest: start() creates it, Update
 * feeds it, and Final finishes and replaces it. The first failure stays in err and stops all later
 * work.
 */
#include <windows.h>
#include <bcrypt.h>

#include "base/digest.h"

namespace velmor::platform {

namespace {

// An NTSTATUS as Windows writes it: 0x and eight hex digits.
std::string statusText(NTSTATUS status) {
    const auto v = static_cast<std::uint32_t>(status);
    // Split from the high byte down, whatever the machine's byte order, so 0xC0000008 reads
    // "c0000008".
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24),
                                   static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return "код 0x" + HexOf(bytes, 4);
}

}  // namespace

struct DigestStream::Impl {
    DigestKind kind = DigestKind::Md5;
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    Error err;
    void fail(std::string_view step, NTSTATUS status) {
        if (!err) err = DigestFailure(kind, step, statusText(status));
    }
    void start() {
        if (err) return;
        if (NTSTATUS s = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0); s != 0) {
            hash = nullptr;
            fail("BCryptCreateHash", s);
        }
    }
    ~Impl() {
        // The hash object goes before the provider it was created from.
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

DigestStream::DigestStream(DigestKind kind) : impl_(std::make_unique<Impl>()) {
    impl_->kind = kind;
    const wchar_t* const name =
        kind == DigestKind::Md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA1_ALGORITHM;
    if (NTSTATUS s = BCryptOpenAlgorithmProvider(&impl_->alg, name, nullptr, 0); s != 0) {
        impl_->alg = nullptr;
        impl_->fail("BCryptOpenAlgorithmProvider", s);
        return;
    }
    impl_->start();
}

DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

void DigestStream::Update(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0 && !impl_->err) {
        // CNG takes the length as a 32-bit ULONG, so larger input goes in pieces of at most 1 GiB:
        // 2.5 GiB takes three calls. A failed piece sets err, which ends the loop.
        const ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        if (NTSTATUS s = BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), n, 0); s != 0)
            impl_->fail("BCryptHashData", s);
        p += n;
        size -= n;
    }
}

void DigestStream::Final(std::uint8_t* out, size_t size) {
    for (size_t i = 0; i < size; ++i) out[i] = 0;
    if (impl_->err) return;
    // CNG wants size to equal the digest's length exactly; another size comes back as a failure
    // status.
    const NTSTATUS s = BCryptFinishHash(impl_->hash, out, static_cast<ULONG>(size), 0);
    // A finished hash object takes no more data, so it is dropped on success and failure alike;
    // the null handle keeps the destructor from destroying it twice.
    BCryptDestroyHash(impl_->hash);
    impl_->hash = nullptr;
    if (s != 0) {
        for (size_t i = 0; i < size; ++i) out[i] = 0;
        return impl_->fail("BCryptFinishHash", s);
    }
    impl_->start();
}

const Error& DigestStream::err() const { return impl_->err; }

}  // namespace velmor::platform

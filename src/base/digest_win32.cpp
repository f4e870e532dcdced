#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "base/digest.h"

namespace velmor::platform {

struct DigestStream::Impl {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    void start() {
        // Without a hash object nothing can be checked: that is no state to
        // go on uploading in.
        if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) != 0) std::abort();
    }
    ~Impl() {
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

DigestStream::DigestStream(DigestKind kind) : impl_(std::make_unique<Impl>()) {
    const wchar_t* const name =
        kind == DigestKind::Md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA1_ALGORITHM;
    if (BCryptOpenAlgorithmProvider(&impl_->alg, name, nullptr, 0) != 0) std::abort();
    impl_->start();
}

DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

void DigestStream::Update(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), n, 0);
        p += n;
        size -= n;
    }
}

void DigestStream::Final(std::uint8_t* out, size_t size) {
    BCryptFinishHash(impl_->hash, out, static_cast<ULONG>(size), 0);
    BCryptDestroyHash(impl_->hash);
    impl_->hash = nullptr;
    impl_->start();
}

}  // namespace velmor::platform

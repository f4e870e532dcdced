/*
 * Computes MD5 through the Windows CNG API. Each object owns an algorithm provider and one hash
 * object made from it; Update feeds the hash, and Final closes it and starts a new one, so that
 * the object can take another message.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "base/md5.h"

namespace velmor::platform {

struct Md5::Impl {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    void start() {
        // Without a hash object nothing can be checked: that is no state to
        // go on uploading in.
        if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) != 0) std::abort();
    }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
    if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0)
        std::abort();
    impl_->start();
}

Md5::~Md5() {
    if (!impl_) return;
    if (impl_->hash) BCryptDestroyHash(impl_->hash);
    if (impl_->alg) BCryptCloseAlgorithmProvider(impl_->alg, 0);
}

Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&& other) noexcept {
    if (this != &other) {
        // The old handles go to a local whose destructor releases them at the end of this block.
        Md5 old(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void Md5::Update(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // The API takes a 32-bit length, so larger input goes in pieces of at most 1 GiB.
        const ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), n, 0);
        p += n;
        size -= n;
    }
}

Md5Digest Md5::Final() {
    Md5Digest d{};
    BCryptFinishHash(impl_->hash, d.data(), static_cast<ULONG>(d.size()), 0);
    // A finished hash object takes no more data; the provider stays open for the next one.
    BCryptDestroyHash(impl_->hash);
    impl_->hash = nullptr;
    impl_->start();
    return d;
}

}  // namespace velmor::platform

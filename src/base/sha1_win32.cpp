/*
 * Computes SHA-1 through Windows CNG. Each object opens its own algorithm provider and creates a
 * hash from it; Final replaces the finished hash with a new one, while the provider stays open
 * until destruction.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "base/sha1.h"

namespace velmor::platform {

struct Sha1::Impl {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    void start() {
        // Without a hash object nothing can be checked: that is no state to
        // go on uploading in.
        if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) != 0) std::abort();
    }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
    if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0)
        std::abort();
    impl_->start();
}

Sha1::~Sha1() {
    if (!impl_) return;
    if (impl_->hash) BCryptDestroyHash(impl_->hash);
    if (impl_->alg) BCryptCloseAlgorithmProvider(impl_->alg, 0);
}

Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&& other) noexcept {
    if (this != &other) {
        // The temporary takes over the current handles, and its destructor releases them at the
        // end of this block.
        Sha1 old(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void Sha1::Update(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // CNG takes the length as a 32-bit ULONG, so larger input goes in pieces of at most 1 GiB.
        const ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), n, 0);
        p += n;
        size -= n;
    }
}

Sha1Digest Sha1::Final() {
    Sha1Digest d{};
    BCryptFinishHash(impl_->hash, d.data(), static_cast<ULONG>(d.size()), 0);
    // A finished hash created without the reusable flag accepts no more data, so it is replaced.
    BCryptDestroyHash(impl_->hash);
    impl_->hash = nullptr;
    impl_->start();
    return d;
}

}  // namespace velmor::platform

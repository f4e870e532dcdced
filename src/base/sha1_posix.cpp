/*
 * Computes SHA-1 through OpenSSL's EVP interface. Construction allocates and starts a context,
 * Update feeds it, and Final reads the digest and restarts the same context for the next stream.
 */
#include <openssl/evp.h>

#include <cstdlib>

#include "base/sha1.h"

namespace velmor::platform {

struct Sha1::Impl {
    EVP_MD_CTX* ctx = nullptr;
    void start() {
        // Without a digest context nothing can be checked: that is no state
        // to go on uploading in.
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1) std::abort();
    }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    impl_->start();
}

Sha1::~Sha1() {
    // A moved-from object has no Impl, hence the check.
    if (impl_) EVP_MD_CTX_free(impl_->ctx);
}

Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&& other) noexcept {
    if (this != &other) {
        // Impl has no destructor that frees the context, so it must go before impl_ is
        // overwritten.
        if (impl_) EVP_MD_CTX_free(impl_->ctx);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void Sha1::Update(const void* data, size_t size) {
    if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

Sha1Digest Sha1::Final() {
    Sha1Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
    impl_->start();
    return d;
}

}  // namespace velmor::platform

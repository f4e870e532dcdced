#include <openssl/evp.h>

#include <cstdlib>

#include "base/md5.h"

namespace velmor::platform {

struct Md5::Impl {
    EVP_MD_CTX* ctx = nullptr;
    void start() {
        // Without a digest context nothing can be checked: that is no state
        // to go on uploading in.
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) std::abort();
    }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    impl_->start();
}

Md5::~Md5() {
    if (impl_) EVP_MD_CTX_free(impl_->ctx);
}

Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&& other) noexcept {
    if (this != &other) {
        if (impl_) EVP_MD_CTX_free(impl_->ctx);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void Md5::Update(const void* data, size_t size) {
    if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

Md5Digest Md5::Final() {
    Md5Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
    impl_->start();
    return d;
}

}  // namespace velmor::platform

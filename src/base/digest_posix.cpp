#include <openssl/evp.h>

#include <cstdlib>

#include "base/digest.h"

namespace velmor::platform {

struct DigestStream::Impl {
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    void start() {
        // Without a digest context nothing can be checked: that is no state
        // to go on uploading in.
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) std::abort();
    }
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

DigestStream::DigestStream(DigestKind kind) : impl_(std::make_unique<Impl>()) {
    impl_->md = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha1();
    impl_->ctx = EVP_MD_CTX_new();
    impl_->start();
}

DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

void DigestStream::Update(const void* data, size_t size) {
    if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

void DigestStream::Final(std::uint8_t* out, size_t size) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, d, &len);
    for (size_t i = 0; i < size && i < len; ++i) out[i] = d[i];
    impl_->start();
}

}  // namespace velmor::platform

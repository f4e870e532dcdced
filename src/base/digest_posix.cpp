/*
 * Computes digests through OpenSSL's EVP calls. The constructor and each successful Final call
 * start(), which readies the same context for the next run of Update calls. The first failure is
 * kept in err, and from then on each step returns early.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/digest.h"

namespace velmor::platform {

namespace {

// OpenSSL's reason for the last failure, or a plain word without one.
std::string openSslReason() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "ошибка OpenSSL";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

struct DigestStream::Impl {
    DigestKind kind = DigestKind::Md5;
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    Error err;
    void fail(std::string_view step) {
        // Only the first failure is kept, since later ones would hide its cause.
        if (!err) err = DigestFailure(kind, step, openSslReason());
    }
    void start() {
        if (err) return;
        if (ctx == nullptr) return fail("EVP_MD_CTX_new");
        if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) fail("EVP_DigestInit_ex");
    }
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

DigestStream::DigestStream(DigestKind kind) : impl_(std::make_unique<Impl>()) {
    impl_->kind = kind;
    impl_->md = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha1();
    impl_->ctx = EVP_MD_CTX_new();
    impl_->start();
}

DigestStream::~DigestStream() = default;
// A moved-from stream has no impl_, so it may only be destroyed or assigned to.
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

void DigestStream::Update(const void* data, size_t size) {
    if (impl_->err || size == 0) return;
    if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) impl_->fail("EVP_DigestUpdate");
}

void DigestStream::Final(std::uint8_t* out, size_t size) {
    // Zeros go in first, so that a failure at any later step leaves no stale bytes in out.
    for (size_t i = 0; i < size; ++i) out[i] = 0;
    if (impl_->err) return;
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, d, &len) != 1) return impl_->fail("EVP_DigestFinal_ex");
    // Both bounds count: a short out gets the first bytes of the digest, a long one keeps zeros
    // after it.
    for (size_t i = 0; i < size && i < len; ++i) out[i] = d[i];
    impl_->start();
}

const Error& DigestStream::err() const { return impl_->err; }

}  // namespace velmor::platform

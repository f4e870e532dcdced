#include <openssl/ssl.h>

#include "http/tls.h"

namespace velmor::http {

namespace {

// Up to eight full records per read of the socket; a buffer this size for
// each connection.
constexpr size_t kReadAhead = 128 * 1024;

// A thread runs its client's transfers itself, so the records its
// connections read are counted per thread.
thread_local std::uint64_t recordsRead = 0;

// OpenSSL tells of every record header it reads (write_p 0).
void onTlsMessage(int writeP, int, int contentType, const void*, size_t, SSL*, void*) {
    if (writeP == 0 && contentType == SSL3_RT_HEADER) ++recordsRead;
}

CURLcode onSslContext(CURL*, void* sslctx, void*) {
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
    SSL_CTX_set_msg_callback(ctx, onTlsMessage);
    return CURLE_OK;
}

}  // namespace

void SetTlsReadAhead(CURL* c) {
    // Only a libcurl over OpenSSL calls it.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
}

TlsReading TlsLook(CURL* c) {
    TlsReading r;
    r.records = recordsRead;
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr)
        r.holds = SSL_has_pending(static_cast<const SSL*>(info->internals)) == 1;
    return r;
}

}  // namespace velmor::http

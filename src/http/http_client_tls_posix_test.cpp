// The HTTP client over TLS against a small HTTPS server in the test process,
// with a certificate made for the test and trusted through SSL_CERT_FILE.
// The client reads TLS ahead of libcurl: records already read from the
// socket must reach the caller even when the socket has nothing more to
// say, and records that arrive a few bytes at a time must come out whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"

namespace velmor::http {
namespace {

// A key and a certificate for 127.0.0.1, made once.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string pemPath;

    Identity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        const char* const extensions[][2] = {{"subjectAltName", "IP:127.0.0.1"},
                                             {"basicConstraints", "critical,CA:TRUE"}};
        for (const auto& [ext, value] : extensions) {
            X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, ext, value);
            X509_add_ext(cert, e, -1);
            X509_EXTENSION_free(e);
        }
        X509_sign(cert, key, EVP_sha256());
        pemPath = (std::filesystem::temp_directory_path() /
                   ("velmor-tls-test-" + std::to_string(::getpid()) + ".pem"))
                      .string();
        FILE* f = std::fopen(pemPath.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
    ~Identity() {
        std::remove(pemPath.c_str());
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

Identity& identity() {
    static Identity id;
    return id;
}

// How the server sends what it has to send: all at once, or its TLS bytes
// cut into pieces of these sizes in turn, a short pause after each.
struct Pacing {
    std::vector<size_t> pieces;
};

// Answers every request on a connection with body, in one TLS write, as
// long as the client keeps the connection.
class TlsServer {
public:
    TlsServer(std::string body, Pacing pacing) : body_(std::move(body)), pacing_(std::move(pacing)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, identity().cert);
        SSL_CTX_use_PrivateKey(ctx_, identity().key);
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 8) != 0)
            throw std::runtime_error("tls test server: bind/listen failed");
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~TlsServer() {
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/object"; }
    int requests() const { return requests_; }
    int connections() const { return connections_; }

private:
    void loop() {
        for (;;) {
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            ++connections_;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                // What SSL writes from now on is caught and sent as paced.
                BIO* out = BIO_new(BIO_s_mem());
                SSL_set0_wbio(ssl, out);
                while (serve(ssl, fd, out)) {
                }
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    bool serve(SSL* ssl, int fd, BIO* out) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
        }
        ++requests_;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(body_.size()) + "\r\n\r\n" + body_;
        if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) return false;
        char* wire = nullptr;
        const long size = BIO_get_mem_data(out, &wire);
        std::string bytes(wire, static_cast<size_t>(size));
        (void)BIO_reset(out);
        size_t off = 0;
        for (size_t k = 0; off < bytes.size(); ++k) {
            size_t n = bytes.size() - off;
            if (!pacing_.pieces.empty()) n = std::min(n, pacing_.pieces[k % pacing_.pieces.size()]);
            if (!sendAll(fd, bytes.data() + off, n)) return false;
            off += n;
            if (!pacing_.pieces.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    static bool sendAll(int fd, const char* p, size_t n) {
        while (n > 0) {
            const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    std::string body_;
    Pacing pacing_;
    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1, port_ = 0;
    std::atomic<int> requests_{0}, connections_{0};
    std::thread thread_;
};

// SSL_CERT_FILE names the test's certificate while a client is made.
class TrustTestCertificate {
public:
    TrustTestCertificate() {
        if (const char* f = std::getenv("SSL_CERT_FILE")) file_ = f;
        if (const char* d = std::getenv("SSL_CERT_DIR")) dir_ = d;
        ::setenv("SSL_CERT_FILE", identity().pemPath.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    ~TrustTestCertificate() {
        if (file_) ::setenv("SSL_CERT_FILE", file_->c_str(), 1);
        else ::unsetenv("SSL_CERT_FILE");
        if (dir_) ::setenv("SSL_CERT_DIR", dir_->c_str(), 1);
    }

private:
    std::optional<std::string> file_, dir_;
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Every body arrives whole and at once, with three requests on one
// connection, whatever the TLS layer holds when the socket falls silent:
// nothing, whole records, or a record cut anywhere. A record left waiting
// would hold the answer until the stall limit.
TEST(HttpClientTls, BodiesArriveWholeAndAtOnce) {
    struct Case {
        const char* name;
        size_t size;
        Pacing pacing;
    };
    const std::vector<Case> cases = {
        {"empty", 0, {}},
        {"one byte", 1, {}},
        {"one record", 16384, {}},
        {"a record and a byte", 16385, {}},
        {"more than the read-ahead buffer", 3 * 131072 + 7, {}},
        {"a few MiB at once", (4 << 20) + 3, {}},
        {"records cut into odd pieces", 300000, {{1, 5, 4000, 16389, 3, 70000, 22}}},
        {"a header split from its record", 100000, {{3, 16406, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = pattern(c.size);
        TlsServer server(body, c.pacing);
        TrustTestCertificate trust;
        Client client;
        for (int i = 0; i < 3; ++i) {
            Request r;
            r.url = server.url();
            r.stallSeconds = 5;
            std::string got;
            r.sink = [&](const char* data, size_t n) {
                got.append(data, n);
                return true;
            };
            const auto t0 = std::chrono::steady_clock::now();
            auto [resp, err] = client.Send(r);
            const auto took = std::chrono::steady_clock::now() - t0;
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(resp.status, 200);
            EXPECT_TRUE(got == body) << "got " << got.size() << " of " << body.size() << " bytes";
            EXPECT_LT(took, std::chrono::seconds(2));
        }
        EXPECT_EQ(server.requests(), 3);
        EXPECT_EQ(server.connections(), 1);
    }
}


// A server whose certificate nothing here trusts: no request goes out, the
// error names the certificate as the cause and where trust comes from, and
// it is not asked again.
TEST(HttpClientTls, UntrustedCertificateIsNamedWithWhereTrustComesFrom) {
    TlsServer server("body", {});
    std::optional<std::string> kept[2];
    const char* names[2] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
    for (int i = 0; i < 2; ++i) {
        if (const char* v = std::getenv(names[i])) kept[i] = v;
        ::unsetenv(names[i]);
    }
    Client client;
    for (int i = 0; i < 2; ++i)
        if (kept[i]) ::setenv(names[i], kept[i]->c_str(), 1);
    Request r;
    r.url = server.url();
    r.stallSeconds = 5;
    auto [resp, err] = client.Send(r);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("GET " + server.url() + ": сертификат сервера не принят ("),
              std::string::npos)
        << err.text();
    EXPECT_NE(err.text().find("); доверенные сертификаты берутся из системного набора корневых "
                              "сертификатов (/etc/ssl/certs, пакет ca-certificates)"),
              std::string::npos)
        << err.text();
    EXPECT_EQ(err.kind(), ErrorKind::Other);
    EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace velmor::http

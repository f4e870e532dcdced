#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/platform.h"
#include "base/strings.h"
#include "http/tls.h"

namespace velmor::http {

namespace {

// Bytes moved per read and write call: large pieces keep the system-call
// count of a many-gigabyte backup low.
constexpr long kBufferSize = 512 * 1024;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// OpenSSL offers AES-256-GCM first in TLS 1.3, and most servers take the
// client's first choice. AES-128-GCM is as sound and encrypts a backup with
// a quarter less work, so it goes first; the others stay offered. Schannel
// keeps the choices of Windows.
bool tlsIsOpenSsl() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v != nullptr && v->ssl_version != nullptr &&
           std::string_view(v->ssl_version).substr(0, 7) == "OpenSSL";
}
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A "%" that does not start a two-digit escape makes the address unusable:
// the server would receive something other than what the caller built.
bool badEscape(std::string_view url) {
    for (size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') continue;
        if (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])) return true;
        i += 2;
    }
    return false;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// CURL and CURLM are the same type to C++.
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// What the callbacks share with Send during one transfer.
const char* const kInterruptedText = "передача прервана: программу попросили завершиться";

struct Transfer {
    const Request* request = nullptr;
    Response* response = nullptr;
    std::string_view memoryBody;     // the in-memory body still to send
    std::int64_t left = 0;           // bytes of a streamed body still to send
    bool readerFailed = false;
    bool bodyShort = false;
    bool sinkRefused = false;
    bool headEnded = false;          // the blank line after the last response's headers came
    bool headGiven = false;          // Request::onHead was called
};

// Called by libcurl at least once a second, data or not: an interrupt
// (platform.h) stops an interruptible transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->request->interruptible && platform::Interrupted() ? 1 : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Every response (an interim "100 Continue" too) starts with its status
    // line: only the headers of the last one are kept.
    if (line.starts_with("HTTP/")) {
        t->response->headers.clear();
        const size_t blank = line.find(' ');
        long status = 0;
        for (size_t i = blank == std::string_view::npos ? line.size() : blank + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            status = status * 10 + (line[i] - '0');
        t->response->status = status;
        t->headEnded = false;
        return n;
    }
    if (line.empty()) {
        t->headEnded = true;
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response->headers.emplace_back(std::string(name), std::string(value));
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->headGiven && t->request->onHead) {
        t->headGiven = true;
        // The length as announced; libcurl tells its own after the transfer.
        const std::optional<std::string> length = t->response->header("Content-Length");
        if (length && !length->empty() && length->size() <= 18 &&
            length->find_first_not_of("0123456789") == std::string::npos)
            t->response->contentLength = std::stoll(*length);
        if (!t->request->onHead(*t->response)) {
            t->sinkRefused = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (t->request->sink) {
        if (!t->request->sink(data, n)) {
            t->sinkRefused = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
    t->response->body.append(data, n);
    return n;
}

size_t onRead(char* buf, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t room = size * count;
    if (!t->request->bodyReader) {
        const size_t n = std::min(room, t->memoryBody.size());
        std::memcpy(buf, t->memoryBody.data(), n);
        t->memoryBody.remove_prefix(n);
        return n;
    }
    // Never hand over more than the declared length: a file that grew
    // meanwhile must not spill past the Content-Length.
    if (t->left <= 0) return 0;
    if (static_cast<std::int64_t>(room) > t->left) room = static_cast<size_t>(t->left);
    const std::int64_t got = t->request->bodyReader(buf, room);
    if (got < 0) {
        t->readerFailed = true;
        return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
        // The declared length was not reached: the server would wait for the
        // rest for ever, so the request is broken off.
        t->bodyShort = true;
        return CURL_READFUNC_ABORT;
    }
    const size_t n = std::min(static_cast<size_t>(got), room);
    t->left -= static_cast<std::int64_t>(n);
    return n;
}

// Parses url into u; the reason it is unusable, or empty.
std::string parseURL(CURLU* u, const std::string& url) {
    if (badEscape(url)) return "неверная %-последовательность в адресе";
    // Blanks and non-Latin letters of a built path are percent-encoded on the
    // wire; escapes already present are kept as they are. Dot segments stay
    // as they were written: what a caller built and signed is what is sent,
    // and a "/../" must never move a request into another bucket or folder
    // after the caller checked the path.
    CURLUcode rc =
        curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_URLENCODE | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) return curl_url_strerror(rc);
    char* scheme = nullptr;
    rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    const bool web = rc == CURLUE_OK && (std::strcmp(scheme, "http") == 0 ||
                                         std::strcmp(scheme, "https") == 0);
    curl_free(scheme);
    if (!web) return "поддерживаются только адреса http:// и https://";
    return {};
}

// Why a request for url cannot be built, or empty.
std::string urlProblem(const std::string& url) {
    globalInit();
    std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
    if (!u) return "нет памяти";
    return parseURL(u.get(), url);
}

// The sockets libcurl asks to watch and when it wants to be run again
// (its socket and timer callbacks).
struct Watch {
    std::vector<curl_socket_t> sockets;
    bool timer = false;
    std::chrono::steady_clock::time_point due;
};

int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* w = static_cast<Watch*>(user);
    std::erase(w->sockets, s);
    if (what != CURL_POLL_REMOVE) w->sockets.push_back(s);
    return 0;
}

int onTimer(CURLM*, long ms, void* user) {
    auto* w = static_cast<Watch*>(user);
    w->timer = ms >= 0;
    if (w->timer) w->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return 0;
}

// One libcurl easy handle for the life of the client, run on a multi handle
// of its own whose connection cache keeps the connection to a server open
// between requests; trust is read once (on Windows that means reading the
// CA file's content once).
class CurlTransport final : public Transport {
public:
    CurlTransport();
    Result<Response> Send(const Request& request) override;

private:
    CURLcode perform(const Request& request);

    std::unique_ptr<CURL, CurlDeleter> handle_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    Watch watch_;
    std::vector<curl_socket_t> sockets_;
    platform::TrustFiles trust_;
};

std::string stallText(std::int64_t seconds) {
    if (seconds % 60 == 0) return Sprintf("%d мин.", seconds / 60);
    return Sprintf("%d с", seconds);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (EqualFold(h.first, name)) return h.second;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Response::retryAfter() const {
    const std::optional<std::string> value = header("Retry-After");
    if (!value) return std::nullopt;
    return RetryAfterSeconds(*value, static_cast<std::int64_t>(std::time(nullptr)));
}

Error CheckURL(const std::string& url) {
    if (std::string reason = urlProblem(url); !reason.empty())
        return Errorf("parse %q: %s", url, reason);
    return {};
}

CurlTransport::CurlTransport()
    : handle_(curl_easy_init()), multi_(curl_multi_init()), trust_(platform::ExtraTrust()) {
    if (!multi_) return;
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, &watch_);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, &watch_);
}

// Runs the request set on the easy handle to its end. libcurl is driven
// event by event (curl_multi_socket_action) rather than by
// curl_easy_perform, so that TLS records that were read ahead from the
// socket, which libcurl's own check for more data does not see, are handed
// over at once instead of waiting for the socket to become readable (after
// the last bytes of an answer it never would).
CURLcode CurlTransport::perform(const Request& request) {
    CURLM* m = multi_.get();
    CURL* c = handle_.get();
    if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    struct Remove {
        CURLM* m;
        CURL* c;
        ~Remove() { curl_multi_remove_handle(m, c); }
    } remove{m, c};

    int running = 0;
    CURLMcode mc = curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
    // A hand-over in which the TLS layer took no record means that it holds
    // only part of one: the rest comes through the socket, which is waited
    // for.
    bool handOver = true;
    while (mc == CURLM_OK && running > 0) {
        if (request.interruptible && platform::Interrupted()) return CURLE_ABORTED_BY_CALLBACK;
        // Once connected, the transfer has the one socket of its connection.
        if (handOver && watch_.sockets.size() == 1) {
            const TlsReading before = TlsLook(c);
            if (before.holds) {
                mc = curl_multi_socket_action(m, watch_.sockets[0], CURL_CSELECT_IN, &running);
                handOver = TlsLook(c).records != before.records;
                continue;
            }
        }
        // Waits on libcurl's sockets, at most until its next timer and at
        // most a second (an interrupt is looked at again).
        int ready = 0;
        mc = curl_multi_wait(m, nullptr, 0, 1000, &ready);
        if (mc != CURLM_OK) break;
        handOver = true;
        // A copy: the actions change the list.
        sockets_.assign(watch_.sockets.begin(), watch_.sockets.end());
        if (ready > 0) {
            // libcurl looks at which of its sockets is ready itself.
            for (curl_socket_t s : sockets_) {
                mc = curl_multi_socket_action(m, s, 0, &running);
                if (mc != CURLM_OK || running == 0) break;
            }
        }
        if (mc == CURLM_OK && running > 0 &&
            (ready == 0 || sockets_.empty() ||
             (watch_.timer && std::chrono::steady_clock::now() >= watch_.due)))
            mc = curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (mc != CURLM_OK) return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;

    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) return msg->data.result;
    }
    return CURLE_RECV_ERROR;
}

namespace {

// The options of every request: the address, TLS, the stall limit, the
// buffers and the callbacks over t.
void setCommon(CURL* c, CURLU* url, const platform::TrustFiles& trust, const Request& request,
               Transfer& t, char* errbuf) {
    curl_easy_setopt(c, CURLOPT_CURLU, url);
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

    // TLS: the peer and its name are always checked.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, trust.caFile.c_str());
    if (!trust.caContent.empty()) {
        curl_blob blob{const_cast<char*>(trust.caContent.data()), trust.caContent.size(),
                       CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!trust.caDir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, trust.caDir.c_str());
    // Schannel checks revocation too; a private CA (a company's Vault) often
    // publishes no revocation list, which must not fail the check.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    static const bool openSsl = tlsIsOpenSsl();
    if (openSsl) curl_easy_setopt(c, CURLOPT_TLS13_CIPHERS, kTls13Suites);

    // No overall time limit, but a transfer that stands still fails.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallSeconds));
    if (request.timeLimitSeconds > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeLimitSeconds));

    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
    if (openSsl) SetTlsReadAhead(c);

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    if (request.maxRedirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    }
}

// The signature or the user's login; sigv4 holds the text libcurl points to.
void setAuth(CURL* c, const Request& request, std::string& sigv4) {
    if (request.sign) {
        // libcurl computes the signature over the method, the path and query
        // exactly as written, the Host header and every header set below.
        sigv4 = "aws:amz:" + request.sign->region + ":" + request.sign->service;
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
        curl_easy_setopt(c, CURLOPT_USERNAME, request.sign->accessKey.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, request.sign->secretKey.c_str());
    } else if (request.auth) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(c, CURLOPT_USERNAME, request.auth->user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, request.auth->password.c_str());
    }
}

// The method and the size of the body it carries.
void setMethod(CURL* c, const std::string& method, const Request& request) {
    const bool streamed = static_cast<bool>(request.bodyReader);
    const std::int64_t bodySize =
        streamed ? request.bodyLength : static_cast<std::int64_t>(request.body.size());
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize));
    } else if (streamed || !request.body.empty() || method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

// Why a transfer that libcurl ended with rc failed, and its kind.
// Whether libcurl refused the server's certificate: OpenSSL says so with its
// own code; Schannel may end the handshake itself over an untrusted root.
bool certificateRefused(CURLcode rc, const char* errbuf) {
    if (rc == CURLE_PEER_FAILED_VERIFICATION) return true;
    if (rc != CURLE_SSL_CONNECT_ERROR) return false;
    for (const char* mark : {"SEC_E_UNTRUSTED_ROOT", "SEC_E_CERT_EXPIRED", "SEC_E_WRONG_PRINCIPAL",
                             "CERT_E_", "0x80090325", "0x80090328", "0x80090322"})
        if (std::strstr(errbuf, mark) != nullptr) return true;
    return false;
}

Error transferError(CURLcode rc, const char* errbuf, const Transfer& t, const std::string& method,
                    const Request& request, const platform::TrustFiles& trust) {
    std::string reason;
    ErrorKind kind = ErrorKind::Network;
    if (rc == CURLE_OPERATION_TIMEDOUT && std::strstr(errbuf, "too slow") != nullptr) {
        reason = "за " + stallText(request.stallSeconds) +
                 " не передано ни одного байта, передача прервана";
    } else if (rc == CURLE_OPERATION_TIMEDOUT && request.timeLimitSeconds > 0) {
        reason = "нет ответа за " + stallText(request.timeLimitSeconds);
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && request.interruptible &&
               platform::Interrupted()) {
        reason = kInterruptedText;
        kind = ErrorKind::Interrupted;
    } else if (t.bodyShort) {
        reason = Sprintf("тело запроса кончилось раньше объявленной длины: передано %d из %d байт",
                         request.bodyLength - t.left, request.bodyLength);
        kind = ErrorKind::LocalFile;
    } else if (t.readerFailed) {
        reason = "чтение передаваемых данных прервано";
        kind = ErrorKind::Other;  // the reader knows why
    } else if (t.sinkRefused) {
        reason = "запись полученных данных прервана";
        kind = ErrorKind::Other;  // the sink knows why
    } else {
        reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
            reason.pop_back();
        // A certificate that is not trusted stays so: asking again only
        // delays the error.
        if (certificateRefused(rc, errbuf)) {
            reason = "сертификат сервера не принят (" + reason + "); " +
                     platform::TrustedCertificatesText(trust);
            kind = ErrorKind::Other;
        } else if (rc == CURLE_SSL_CACERT_BADFILE) {
            kind = ErrorKind::Other;
        }
    }
    return Errorf("%s %s: %s", method, request.url, reason).As(kind);
}

}  // namespace

Result<Response> CurlTransport::Send(const Request& request) {
    const std::string method = upper(request.method.empty() ? "GET" : request.method);

    std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
    if (!url) return {{}, Errorf("%s %s: нет памяти", method, request.url)};
    if (std::string reason = parseURL(url.get(), request.url); !reason.empty())
        return {{}, Errorf("%s %s: %s", method, request.url, reason)};

    if (!handle_ || !multi_) return {{}, Errorf("%s %s: нет памяти", method, request.url)};
    CURL* c = handle_.get();
    // Options of the previous request go; its open connection and TLS
    // session stay in the handle's cache for the next one.
    curl_easy_reset(c);

    Response response;
    Transfer t;
    t.request = &request;
    t.response = &response;
    t.memoryBody = request.body;
    t.left = request.bodyLength;
    char errbuf[CURL_ERROR_SIZE] = {0};
    setCommon(c, url.get(), trust_, request, t, errbuf);
    std::string sigv4;
    setAuth(c, request, sigv4);
    setMethod(c, method, request);

    std::unique_ptr<curl_slist, CurlDeleter> headers;
    for (const Header& hd : request.headers) {
        const std::string line = hd.second.empty() ? hd.first + ";" : hd.first + ": " + hd.second;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return {{}, Errorf("%s %s: нет памяти", method, request.url)};
        (void)headers.release();
        headers.reset(next);
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    if (request.interruptible && platform::Interrupted())
        return {{}, Errorf("%s %s: %s", method, request.url, kInterruptedText)
                        .As(ErrorKind::Interrupted)};
    const CURLcode rc = perform(request);
    if (rc != CURLE_OK) return {{}, transferError(rc, errbuf, t, method, request, trust_)};

    // libcurl takes a connection closed in the middle of the headers as the
    // end of the answer; headers cut off (a missing ETag or Content-Length)
    // must not pass for the server's whole answer.
    if (!t.headEnded)
        return {{}, Errorf("%s %s: соединение закрыто посреди заголовков ответа", method,
                           request.url)
                        .As(ErrorKind::Network)};
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        response.contentLength = static_cast<std::int64_t>(length);
    return {std::move(response), {}};
}

std::unique_ptr<Transport> NewCurlTransport() {
    globalInit();
    return std::make_unique<CurlTransport>();
}

Client::Client() : transport_(NewCurlTransport()) {}

Client::Client(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

Result<Response> Client::Send(const Request& request) {
    // The same text the transport would give: "<METHOD> <url>: <reason>".
    if (std::string reason = urlProblem(request.url); !reason.empty())
        return {{}, Errorf("%s %s: %s", upper(request.method.empty() ? "GET" : request.method),
                           request.url, reason)};
    return transport_->Send(request);
}

std::optional<std::int64_t> RetryAfterSeconds(std::string_view value, std::int64_t now) {
    const std::string text = TrimSpace(value);
    if (text.empty()) return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
        std::int64_t seconds = 0;
        for (char c : text) {
            if (seconds > (kMost - (c - '0')) / 10) return kMost;
            seconds = seconds * 10 + (c - '0');
        }
        return seconds;
    }
    const std::optional<std::int64_t> at = HttpDateSeconds(text);
    if (!at) return std::nullopt;
    return std::max<std::int64_t>(0, *at - now);
}

std::optional<std::int64_t> HttpDateSeconds(std::string_view value) {
    const std::string text = TrimSpace(value);
    if (text.empty()) return std::nullopt;
    // libcurl reads the three forms the same way on every system, without
    // the process's locale or time zone.
    const time_t at = curl_getdate(text.c_str(), nullptr);
    if (at == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(at);
}

namespace {

std::string escape(std::string_view s, bool keepSlash) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                          c == '~' || (keepSlash && c == '/');
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

std::string EscapePath(std::string_view s) { return escape(s, true); }
std::string EscapeComponent(std::string_view s) { return escape(s, false); }

Result<std::string> DecodedPath(const std::string& url) {
    if (Error err = CheckURL(url)) return {"", err};
    std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
    if (!u) return {"", Errorf("parse %q: нет памяти", url)};
    CURLUcode rc =
        curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE | CURLU_PATH_AS_IS);
    char* path = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE);
    if (rc != CURLUE_OK) return {"", Errorf("parse %q: %s", url, curl_url_strerror(rc))};
    std::string decoded(path);
    curl_free(path);
    return {decoded, {}};
}

}  // namespace velmor::http

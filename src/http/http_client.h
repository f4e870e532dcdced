// The one HTTP client of velmor, over libcurl. Every area (Vault, S3,
// Nextcloud, web-server checks) sends its requests through a Client made
// once and called many times: the client keeps its connection (and TLS
// session) alive between requests to the same server, so the thousand parts
// of a multipart upload cost one handshake. A Client is used by one thread at
// a time; parts in flight together use one Client each.
//
// Unit tests put a Transport of their own under a Client and answer requests
// without a server. All libcurl calls of the program live in this folder.
//
// TLS is always verified. Trust is what the operating system trusts: the
// Windows certificate store on Windows; on other systems the system bundle,
// or the files named by SSL_CERT_FILE / SSL_CERT_DIR as the curl tool does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmor::http {

using Header = std::pair<std::string, std::string>;

struct BasicAuth {
    std::string user, password;
};

// AWS Signature Version 4 (libcurl signs): the request is signed over its
// method, path, query, the Host header and every header of Request::headers.
// The caller writes the path percent-encoded (EscapePath) and the query
// sorted with "=" after every name, as S3 expects them signed.
struct SigV4 {
    std::string accessKey, secretKey, region, service = "s3";
};

struct Response;

struct Request {
    std::string method = "GET";  // any method by name: GET, HEAD, PUT, MKCOL, ...
    std::string url;
    std::optional<BasicAuth> auth;
    std::vector<Header> headers;

    // Body, either held in memory (small JSON documents) ...
    std::string body;
    // ... or streamed: bodyReader fills the buffer and returns the bytes
    // written, 0 at the end; a negative value aborts the request. The body is
    // sent with Content-Length: bodyLength.
    std::function<std::int64_t(char* buf, size_t size)> bodyReader;
    std::int64_t bodyLength = 0;

    // Response body: when set, every piece is handed to it as it arrives and
    // Response::body stays empty; returning false aborts the transfer.
    // When not set the body is collected in Response::body.
    std::function<bool(const char* data, size_t size)> sink;
    // Called once with the status and headers of the answer before the first
    // piece of its body reaches the sink (not at all for an answer without a
    // body), so that the sink knows what it receives; returning false aborts
    // the transfer.
    std::function<bool(const Response& head)> onHead;

    // A transfer that moves no byte for this many seconds fails. There is no
    // overall time limit.
    std::int64_t stallSeconds = 600;
    // When above 0, the whole request (connecting included) fails after this
    // many seconds: for the small requests that must never hold a run up.
    std::int64_t timeLimitSeconds = 0;

    // When set, the request is signed with AWS Signature Version 4.
    std::optional<SigV4> sign;

    // Redirects followed (http and https only); 0 takes the first answer.
    int maxRedirects = 0;

    // An interrupt (Ctrl+C, SIGTERM; see platform::InterruptScope) fails an
    // interruptible request in flight and any that starts afterwards. A
    // request that tidies up after an interrupt (an S3 multipart abort) sets
    // this to false.
    bool interruptible = true;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;    // as received, names in the server's case
    std::string body;               // when the request had no sink
    std::int64_t contentLength = -1;  // -1 when the server sent none

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    // The wait, in seconds from now, that the server asked for before another
    // request (its Retry-After, see RetryAfterSeconds); none when it named
    // none that can be read.
    std::optional<std::int64_t> retryAfter() const;
};

// The seconds that a Retry-After value asks to wait, counted from now
// (seconds since 1970, UTC): delta-seconds as given (a number too large for
// the type is the largest one), or an HTTP date less now, 0 when the date
// has passed. None for a value that is neither.
std::optional<std::int64_t> RetryAfterSeconds(std::string_view value, std::int64_t now);

// Seconds since 1970 (UTC) of an HTTP date in any of its three forms (a
// WebDAV getlastmodified, a Last-Modified header); none for a text that is
// no date.
std::optional<std::int64_t> HttpDateSeconds(std::string_view value);

// What carries a request to a server and brings the answer back.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends the request and waits for the whole answer. An error means that
    // no complete answer came (connection, TLS, a broken body); any HTTP
    // status is a response, not an error.
    virtual Result<Response> Send(const Request& request) = 0;
};

// The real transport: one libcurl handle whose connections stay open between
// requests; trust (SSL_CERT_FILE, on Windows its content) is read once.
std::unique_ptr<Transport> NewCurlTransport();

class Client {
public:
    // A client over the real transport.
    Client();
    // A client over the given transport (tests).
    explicit Client(std::unique_ptr<Transport> transport);

    // Sends the request and waits for the whole answer; see Transport::Send.
    // A request whose URL cannot be built (CheckURL) fails before anything is
    // sent. The error reads "<METHOD> <url>: <reason>".
    Result<Response> Send(const Request& request);

private:
    std::unique_ptr<Transport> transport_;
};

// Percent-encoding as S3 and Vault expect it, uppercase hex; one encoder for
// what is sent and what is signed. EscapePath keeps A-Z a-z 0-9 - . _ ~ and
// "/"; EscapeComponent encodes "/" too (query values, single names).
std::string EscapePath(std::string_view s);
std::string EscapeComponent(std::string_view s);

// The path of an http(s) URL, percent-decoded (no query, no fragment).
Result<std::string> DecodedPath(const std::string& url);

// Whether Send could build a request for the URL: an absolute http or https
// address whose "%" signs all start two-digit escapes. The error reads
// parse "<url>": <reason>.
Error CheckURL(const std::string& url);

}  // namespace velmor::http

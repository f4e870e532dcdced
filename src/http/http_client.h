// The one HTTP client of velmor, over libcurl. Every area (Vault, S3,
// Nextcloud, web-server checks) sends its requests through it.
//
// TLS is always verified. Trust is what the operating system trusts: the
// Windows certificate store on Windows; on other systems the system bundle,
// or the files named by SSL_CERT_FILE / SSL_CERT_DIR as the curl tool does.
#pragma once

#include <cstdint>
#include <functional>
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

    // A transfer that moves no byte for this many seconds fails. There is no
    // overall time limit.
    std::int64_t stallSeconds = 600;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;    // as received, names in the server's case
    std::string body;               // when the request had no sink
    std::int64_t contentLength = -1;  // -1 when the server sent none

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and waits for the whole answer. An error means that no
// complete answer came (connection, TLS, a broken body); any HTTP status is a
// response, not an error. A transfer that moves no byte for ten minutes fails.
Result<Response> Send(const Request& request);

// Whether Send could build a request for the URL: an absolute http or https
// address whose "%" signs all start two-digit escapes. The error reads
// parse "<url>": <reason>.
Error CheckURL(const std::string& url);

}  // namespace velmor::http

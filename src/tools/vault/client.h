// Vault session and secret reading: an AppRole login to the Vault server and
// one read of a key-value (version 2) secret. Every read opens a session of
// its own; nothing is cached, no token is renewed, revoked or reused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "base/error.h"
#include "http/http_client.h"
#include "tools/common/retry.h"

namespace velmor::vault {

inline constexpr const char* logPrefix = "[VAULT]";

// Makes the transport under the client's HTTP connection (tests give their
// own; the default is libcurl).
using TransportFactory = std::function<std::unique_ptr<http::Transport>()>;

// A client of the Vault HTTP API for one server address, built once from the
// Vault settings. After a login it carries the client token and sends it
// with every read.
class Client {
public:
    // A client for the server address: an http:// or https:// URL with a host.
    static Result<std::unique_ptr<Client>> New(const std::string& address,
                                               std::unique_ptr<http::Transport> transport = {});

    // The full URL of an API path ("auth/approle/login", "secrets/data/x").
    std::string url(std::string_view apiPath) const;
    const std::string& token() const { return token_; }

    // AppRole login; on success the client holds the token.
    Error Login(const std::string& roleId, std::string secretId);
    // The key-value pairs of the secret at secretPath as JSON text ("null"
    // when the answer holds none).
    Result<std::string> Read(const std::string& secretPath);

    // A login or read that fails on the network, with a 5xx or a 429 is sent
    // again this many times, after retryDelayMs, then twice that, ... (with
    // jitter), or after the longer wait that the server asked for
    // (Retry-After, up to retry::kMaxServerWaitSeconds); sleep waits.
    int retries = 3;
    std::int64_t retryDelayMs = 1000;
    retry::Sleeper sleep = retry::Wait;

private:
    Client(std::string address, std::unique_ptr<http::Transport> transport);

    // Sends the request, and again after a failure that may pass
    // (retry::Run), with a line for each retry; the answer (any status but
    // the server's passing trouble), or why there is none.
    Result<http::Response> send(const std::string& what, const http::Request& req);

    std::string address_;  // without trailing slashes
    std::string token_;    // empty until a login succeeded
    http::Client http_;
};

// The client token of a successful AppRole login answer. A body that is not
// JSON or holds no client token fails; the error never quotes the body.
Result<std::string> LoginFromAnswer(std::string_view body);

// A client for c.VaultURL, logged in with AppRole, or the connection error.
Result<std::unique_ptr<Client>> Connect(const config::Vault& c,
                                                const TransportFactory& transport = {});

// "<mountPath>/data/<pathSecret>" with "%1%", "%2%", ... replaced, one after
// the other over the whole text, by the replacements in order. Placeholders
// without a replacement stay as they are; nothing is escaped.
std::string SecretPath(std::string_view mountPath, std::string_view pathSecret,
                          const std::vector<std::string>& replacements);

// Logs in and reads the secret at secretPath; returns its key-value pairs as
// JSON text ("null" when the answer holds no pairs).
Result<std::string> ReadRawSecret(const config::Vault& c, const std::string& secretPath,
                                  const TransportFactory& transport = {});

// The raw secret out of the body of a successful read answer: the JSON text
// of data.data, or "null" when the answer holds none. An answer that is not a
// Vault answer fails as a read failure.
Result<std::string> SecretFromAnswer(std::string_view body);

}  // namespace velmor::vault

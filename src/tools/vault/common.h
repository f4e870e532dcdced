// Vault session and secret reading: an AppRole login to the Vault server and
// one read of a key-value (version 2) secret. Every read opens a session of
// its own; nothing is cached, no token is renewed, revoked or reused.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "base/error.h"
#include "http/http_client.h"

namespace velmor::vault {

inline constexpr const char* logPrefix = "[VAULT]";

// A client of the Vault HTTP API for one server address. After a login it
// carries the client token and sends it with every request.
struct ApiClient {
    std::string address;  // the server address without trailing slashes
    std::string token;    // empty until a login succeeded
    std::shared_ptr<http::Client> http;  // the connection to the server

    // The full URL of an API path ("auth/approle/login", "secrets/data/x").
    std::string url(std::string_view apiPath) const;
};

// Creates a client for the server address: an http:// or https:// URL with a
// host.
Result<ApiClient> newApiClient(const std::string& address);

// What an AppRole login answered (its "auth" record). Only its presence is
// tested by callers; the client keeps the token itself.
struct LoginInfo {
    std::string accessor;
    std::vector<std::string> policies;
    long long leaseDuration = 0;
    bool renewable = false;
};

// The body of a successful AppRole login answer decoded: the client token
// and the "auth" record. A body that is not JSON or holds no client token
// fails; the error never quotes the body.
struct LoginAnswer {
    std::string token;
    LoginInfo info;
};
Result<LoginAnswer> loginFromAnswer(std::string_view body);

// One session: the client and the settings it was made from.
struct Vault {
    ApiClient client;
    config::Vault parameters;

    // AppRole login with parameters.RoleId and parameters.SecretId; on
    // success the client holds the token.
    Result<LoginInfo> login();
};

struct Session {
    Vault vault;
    LoginInfo info;
};

// A client for p.VaultURL, logged in with AppRole.
Result<Session> newVaultAppRoleClient(const config::Vault& p);

// A logged-in session, or the connection error.
Result<Vault> getVaultConnect(const config::Vault& c);

// "<mountPath>/data/<pathSecret>" with "%1%", "%2%", ... replaced, one after
// the other over the whole text, by the replacements in order. Placeholders
// without a replacement stay as they are; nothing is escaped.
std::string getSecretPath(std::string_view mountPath, std::string_view pathSecret,
                          const std::vector<std::string>& replacements);

// Logs in and reads the secret at secretPath; returns its key-value pairs as
// JSON text ("null" when the answer holds no pairs).
Result<std::string> getRawSecrets(const config::Vault& c, const std::string& secretPath);

// The raw secret out of the body of a successful read answer: the JSON text
// of data.data, or "null" when the answer holds none. An answer that is not a
// Vault answer fails as a read failure.
Result<std::string> secretFromAnswer(std::string_view body);

}  // namespace velmor::vault

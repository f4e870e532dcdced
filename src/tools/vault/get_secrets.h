// The secret sets that the commands need: a server's account data, the
// Nextcloud user's password and the S3 keys, each read from Vault and decoded.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "tools/vault/client.h"

namespace velmor::vault {

// The account data of one server; the secret holds keys with these names.
struct VaultServer {
    std::string VELMOR_PATH;
    std::string CLUSTER_1C_USER;
    std::string CLUSTER_1C_PASS;
    std::string COMMON_1C_USER;
    std::string COMMON_1C_USER_PASSWORD;
    std::string JENKINS_USER;
    std::string JENKINS_PASS;
    std::string MSSQL_1C_USER;
    std::string MSSQL_1C_PASS;
    std::string TEMP_SQL_FILE;

    // "{" + the members in order, separated by single blanks + "}"; password
    // members that are not empty show as the console mask.
    std::string String() const;
};

struct S3Keys {
    std::string AccessId, SecretKey;
};

// The server's account data. An empty c.ServerSecrets.ServerName is set to
// the host name first. Each read logs in with a client of its own, built
// from the Vault settings over the transport given (libcurl by default).
Result<VaultServer> GetServerSecrets(config::Vault& c, const TransportFactory& transport = {});

// The Nextcloud user's password: the value under v.NextcloudSecrets.SecretKey
// of the secret at v.NextcloudSecrets.SecretPath, read with v's login.
Result<std::string> GetNextcloudUserPass(const config::Vault& v,
                                         const TransportFactory& transport = {});

// The S3 access id and secret key, from the secret at v.S3Secrets.SecretPath
// under the keys v.S3Secrets.AccessId and .SecretKey, read with v's login.
Result<S3Keys> GetS3Secrets(const config::Vault& v, const TransportFactory& transport = {});

// Fills a command's secret when its settings lack one (missing): from Vault
// when the run asks for it, with the line that says so first; read takes
// the secret from the Vault settings and sets it. A run that does not ask
// for Vault fails with notGiven, one that names no Vault settings file with
// an error that says so.
Error FillSecretFromVault(bool missing, const config::SecretSource& from, std::string_view notGiven,
                          const std::function<Error(const config::Vault&)>& read);

// A raw secret as a VaultServer: keys match members without regard to letter
// case, unknown keys are ignored, null leaves a member empty, any other value
// that is not a string fails. A null secret is an empty record.
Result<VaultServer> DecodeServerSecret(const std::string& raw);

// A raw secret as a table from key to text: null gives an empty text, any
// other value that is not a string fails. A null secret is an empty table.
using SecretTable = std::map<std::string, std::string>;
Result<SecretTable> DecodeSecretTable(const std::string& raw);

}  // namespace velmor::vault

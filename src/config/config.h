// The settings record of a run: the command-line grammar and the layout of
// the YAML configuration file are both declared once, in the table of
// grammar.cpp, over the fields of this record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmor::config {

struct NextcloudUpload {
    std::string Id, Postfix, Dir, Dirname, File;
};
// nextcloud list: the folder that upload fills (its Id and Dirname, the
// upload's when empty), or Folder under the user's root; Dest goes into the
// restore lines it prints.
struct NextcloudList {
    std::string Id, Dirname, Folder, Dest;
};
struct NextcloudDownload {
    std::string URL, Dest;
    std::string As;                // the local file name, in place of the URL's last segment
    bool AllowUnverified = false;  // save content that nothing the server said can check
};
struct Nextcloud {
    std::string Login, Password, NextcloudURL;
    NextcloudUpload Upload;
    NextcloudDownload Download;
    NextcloudList List;
};

// How many parts of one file an S3 upload sends at once when no setting
// says otherwise: the command line's default and the configuration file's.
inline constexpr std::int64_t kDefaultParallel = 4;

struct S3Upload {
    std::string Id, Postfix, DirScan, DirPrefix, DirName, File;
    std::int64_t Parallel = kDefaultParallel;  // parts of one file sent at once; 0 = the default
};
struct S3List {
    std::string Id, DirPrefix, DirName;  // empty (a settings file without them): upload's
    std::string Prefix;
    bool All = false;
};
struct S3Download {
    std::string Object, Dest;
    std::int64_t Parallel = 0;  // ranges fetched at once; 0 = not set (the default)
    std::string As;                // the local file name, in place of the key's last segment
    bool AllowUnverified = false;  // save content that nothing the store said can check
};
struct S3 {
    std::string AccessId, SecretKey, Url, Bucket, Region;
    S3Upload Upload;
    S3List List;
    S3Download Download;
};

struct Publication {
    bool Remove = false;
    std::string Db, HostURL, ClusterPort, Webserver, PublicDir, PublicFile;
};

struct Createdb {
    std::string DbName, Dbms;
    bool JobsUnblock = false;
    std::string DbServer, DbUser, DbPass;
};
struct Rac {
    std::string ClusterUser, ClusterPass, ClusterUID, RasPort, Ver, Server;
    config::Createdb Createdb;
};
struct OneC {
    std::string ClusterUser, ClusterPass, Server, Port;
    config::Createdb Createdb;
};

struct SqlExecFile {
    std::string FilePath;
};
struct SqlExecQuery {
    std::string Query;
};
struct Sql {
    std::string User, SQLPassword, Database;
    std::int64_t Port = 0;
    std::string Servername;
    SqlExecFile ExecFile;
    SqlExecQuery ExecQuery;
};

struct ServerSecrets {
    std::string ApiKeySecrets, SecretPath, ServerName, JiraKey;
};
struct NextcloudSecrets {
    std::string ApiKeySecrets, SecretPath, SecretKey;
};
struct S3Secrets {
    std::string ApiKeySecrets, SecretPath, AccessId, SecretKey;
};
struct Vault {
    std::string VaultURL, RoleId, SecretId;
    config::ServerSecrets ServerSecrets;
    config::NextcloudSecrets NextcloudSecrets;
    config::S3Secrets S3Secrets;
};

struct GlobalConf {
    bool UseVault = false;
    std::string ConfigFile;
    std::string NotifyURL;  // the Healthchecks-style ping address of the run, or ""
    config::Nextcloud Nextcloud;
    config::S3 S3;
    config::Publication Publication;
    config::Rac Rac;
    config::OneC Onec;
    config::Sql Sql;
    config::Vault Vault;
    bool Version = false;
};

// Where a command's secret comes from when its settings hold none: Vault,
// when the run asks for it, with the settings loaded from ConfigFile.
struct SecretSource {
    bool UseVault = false;
    std::string ConfigFile;
    Vault VaultSettings;
};
inline SecretSource SecretSourceOf(const GlobalConf& g) { return {g.UseVault, g.ConfigFile, g.Vault}; }

// A key of the configuration file that no setting reads. It is ignored, and
// named to the user: a mistyped key leaves its setting empty.
struct UnknownKey {
    std::string key;      // as written
    size_t line = 0;      // counted from 1
    std::string nearest;  // the known key of its level that it comes close to, or ""
};
// The warning line that names an unknown key.
std::string UnknownKeyWarning(const UnknownKey& key);

// The whole file decoded as a GlobalConf. unknown, when given, receives the
// keys that neither this layout nor the Vault layout beside it reads.
Result<GlobalConf> GetAllConf(const std::string& path, std::vector<UnknownKey>* unknown = nullptr);
// The file's top-level mapping decoded as a Vault group; the unknown keys are
// the same as those of GetAllConf.
Result<Vault> GetVaultConf(const std::string& path, std::vector<UnknownKey>* unknown = nullptr);
// What LoadConf found: whether a file replaced the settings, or was named
// and is not there, and its keys that no setting reads.
struct LoadedFile {
    bool loaded = false;
    bool missing = false;
    std::vector<UnknownKey> unknown;
};
// Replaces conf by the file that conf.ConfigFile names, when it exists; a
// file that cannot be read or decoded is an error and conf stays as it was.
Result<LoadedFile> LoadConf(GlobalConf& conf);
// The warning line for a named configuration file that does not exist.
std::string MissingConfigWarning(const std::string& path);

// Registers every password of the record (and the AppRole secret id) as a
// secret of the run, so that no console line or log line shows it, whoever
// wrote the line.
void HidePasswords(const GlobalConf& conf);

}  // namespace velmor::config

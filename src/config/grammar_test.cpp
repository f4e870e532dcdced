/*
 * Pins down the settings table as users meet it: how names are derived, which flags and commands
 * exist, what each leaf runs and what the defaults are. Two of the tests descend from Grammar()
 * through the children and build a path of command names joined by spaces, the root having the
 * empty path. The expected lists are written out by hand, so a deliberate change to the table
 * needs a matching change here.
 */
#include "config/grammar.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velmor::config {
namespace {

// The cases show where a word begins. A run of capitals stays together, but its last capital
// starts a new word when a small letter follows: SQLPassword splits as SQL and Password. A digit
// also starts a word, and so does the capital after it, so S3Secrets gives s-3-secrets.
TEST(NameFromField, FollowsTheNameRule) {
    const std::map<std::string, std::string> cases = {
        {"DirScan", "dir-scan"},       {"NextcloudURL", "nextcloud-url"},
        {"SQLPassword", "sql-password"}, {"ClusterUID", "cluster-uid"},
        {"S3", "s-3"},                 {"S3Secrets", "s-3-secrets"},
        {"URL", "url"},                {"Id", "id"},
        {"JobsUnblock", "jobs-unblock"}, {"ExecFile", "exec-file"},
        {"Onec", "onec"},              {"HostURL", "host-url"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every field whose name is wrong.
    for (const auto& [field, name] : cases) EXPECT_EQ(NameFromField(field), name) << field;
}

// Every command with its flags as users type them.
TEST(Grammar, NamesAreTheDocumentedOnes) {
    // Flags are listed in table order, which the comparison checks. The order of the commands does
    // not matter, because the map sorts them by path.
    const std::map<std::string, std::vector<std::string>> want = {
        {"", {"use-vault", "config-file", "notify-url", "version"}},
        {"nextcloud", {"login", "password", "nextcloud-url"}},
        {"nextcloud upload", {"id", "postfix", "dir", "dirname", "file"}},
        {"nextcloud download", {"url", "dest", "as", "allow-unverified"}},
        {"s-3", {"access-id", "secret-key", "url", "bucket", "region"}},
        {"s-3 upload",
         {"id", "postfix", "dir-scan", "dir-prefix", "dir-name", "file", "parallel"}},
        {"s-3 list", {"id", "dir-prefix", "dir-name", "prefix", "all"}},
        {"s-3 download", {"object", "dest", "parallel", "as", "allow-unverified"}},
        {"publication",
         {"remove", "db", "host-url", "cluster-port", "webserver", "public-dir", "public-file"}},
        {"rac", {"cluster-user", "cluster-pass", "cluster-uid", "ras-port", "ver", "server"}},
        {"rac createdb",
         {"db-name", "dbms", "jobs-unblock", "db-server", "db-user", "db-pass"}},
        {"onec", {"cluster-user", "cluster-pass", "server", "port"}},
        {"onec createdb",
         {"db-name", "dbms", "jobs-unblock", "db-server", "db-user", "db-pass"}},
        {"sql", {"user", "sql-password", "database", "port", "servername"}},
        {"sql exec-file", {"file-path"}},
        {"sql exec-query", {"query"}},
        {"vault", {"vault-url", "role-id", "secret-id"}},
        {"vault server-secrets", {"api-key-secrets", "secret-path", "server-name", "jira-key"}},
        {"vault nextcloud-secrets", {"api-key-secrets", "secret-path", "secret-key"}},
        {"vault s-3-secrets", {"api-key-secrets", "secret-path", "access-id", "secret-key"}},
        {"nextcloud list", {"id", "dirname", "folder", "dest"}},
    };
    std::map<std::string, std::vector<std::string>> got;
    std::vector<std::string> leaves;
    // The lambda cannot name itself, so it is passed in as self. The explicit void return type is
    // needed because a deduced one would not be known yet at the recursive call.
    auto walk = [&](auto&& self, const CommandSpec& cmd, const std::string& path) -> void {
        // The path gets an entry only when there is a flag to add, so a command without flags
        // leaves none here.
        for (const FlagSpec& f : cmd.flags) got[path].push_back(f.name());
        if (cmd.isLeaf() && !path.empty()) leaves.push_back(path);
        for (const CommandSpec& c : cmd.children)
            self(self, c, path.empty() ? c.name() : path + " " + c.name());
    };
    walk(walk, Grammar(), "");
    got.try_emplace("publication");
    // Comparing whole maps catches additions as well as losses: a new flag or command in the table
    // fails until it is listed above.
    EXPECT_EQ(got, want);
    // Leaves are collected depth first, so this also fixes the order of the groups and of the
    // commands within each.
    EXPECT_EQ(leaves, (std::vector<std::string>{
                          "nextcloud upload", "nextcloud list", "nextcloud download",
                          "s-3 upload", "s-3 list",
                          "s-3 download", "publication",
                          "rac createdb", "onec createdb", "sql exec-file", "sql exec-query",
                          "vault server-secrets", "vault nextcloud-secrets", "vault s-3-secrets"}));
}

// Every leaf names what it runs, and no two leaves run the same command;
// only the leaves that declare settings for other commands run nothing.
TEST(Grammar, EveryLeafNamesItsCommand) {
    // Keeps the path of the first leaf seen for each command, so that a clash can name both
    // leaves.
    std::map<Command, std::string> seen;
    std::vector<std::string> settingsOnly;
    auto walk = [&](auto&& self, const CommandSpec& cmd, const std::string& path) -> void {
        // Groups and the root only lead to commands, so they must keep the default None.
        if (!cmd.isLeaf() || path.empty()) {
            EXPECT_EQ(cmd.command, Command::None) << path;
        } else if (cmd.command == Command::SettingsOnly) {
            settingsOnly.push_back(path);
        } else {
            EXPECT_NE(cmd.command, Command::None) << path;
            // emplace does not overwrite: for a repeated command, added is false and at points to
            // the earlier leaf.
            auto [at, added] = seen.emplace(cmd.command, path);
            EXPECT_TRUE(added) << path << " runs the command of " << at->second;
        }
        for (const CommandSpec& c : cmd.children)
            self(self, c, path.empty() ? c.name() : path + " " + c.name());
    };
    walk(walk, Grammar(), "");
    EXPECT_EQ(settingsOnly,
              (std::vector<std::string>{"vault nextcloud-secrets", "vault s-3-secrets"}));
}

TEST(Grammar, Defaults) {
    GlobalConf c = Defaults();
    EXPECT_FALSE(c.UseVault);
    // LoadConf returns at once on an empty path, so by default no file is read.
    EXPECT_EQ(c.ConfigFile, "");
    EXPECT_EQ(c.Nextcloud.Upload.Id, "velmor");
    EXPECT_EQ(c.Nextcloud.Upload.Postfix, "latest");
    EXPECT_EQ(c.Nextcloud.Upload.Dirname, "DB_backups");
    EXPECT_EQ(c.S3.Upload.DirPrefix, "Sync");
    EXPECT_EQ(c.S3.Upload.DirName, "DB_backups");
    // The YAML reader starts from a plain GlobalConf, not from Defaults(), so the number in the
    // record itself must agree with the one in the table.
    EXPECT_EQ(c.S3.Upload.Parallel, 4);
    // A configuration file without the key sends as many at once.
    EXPECT_EQ(GlobalConf{}.S3.Upload.Parallel, c.S3.Upload.Parallel);
    EXPECT_EQ(c.Publication.HostURL, "http://localhost");
    EXPECT_EQ(c.Publication.ClusterPort, "1541");
    EXPECT_EQ(c.Publication.PublicFile, "./config/templates/default.vrd");
    EXPECT_EQ(c.Rac.RasPort, "1545");
    EXPECT_EQ(c.Rac.Createdb.Dbms, "MSSQLServer");
    EXPECT_EQ(c.Onec.Createdb.DbServer, "localhost");
    EXPECT_EQ(c.Onec.Createdb.DbUser, "_1CSrvUsr1");
    EXPECT_EQ(c.Onec.Port, "1541");
    // This port is compared as a number, while the cluster and RAS ports above are text.
    EXPECT_EQ(c.Sql.Port, 1433);
    EXPECT_EQ(c.Sql.Database, "ZEMT_7RUQ_service_db");
    EXPECT_EQ(c.Sql.Servername, "localhost");
    // With a start position of 0, rfind matches only at the beginning, so this checks the scheme
    // and leaves the host open.
    EXPECT_EQ(c.Vault.VaultURL.rfind("https://", 0), 0u);
    EXPECT_EQ(c.Vault.ServerSecrets.ApiKeySecrets, "secrets");
    EXPECT_EQ(c.Vault.NextcloudSecrets.SecretPath, "Internal/Services/Nextcloud");
    EXPECT_EQ(c.Vault.NextcloudSecrets.SecretKey, "zemt_sync");
    EXPECT_EQ(c.Vault.S3Secrets.SecretPath, "Internal/Services/S3/Velmor");
    EXPECT_EQ(c.Vault.S3Secrets.AccessId, "AccessId");
    EXPECT_EQ(c.Vault.S3Secrets.SecretKey, "SecretKey");
    EXPECT_EQ(c.Vault.RoleId, "");
}

}  // namespace
}  // namespace velmor::config

/*
 * Runs small YAML texts through the configuration readers and checks the decoded fields, the
 * unknown keys they name and the wording of their errors. Each test writes its text to a file in a
 * temporary folder, because the readers take a path, not a string. The tables pair a text with a
 * check, a list of keys or an error position, and one loop per table does the work. GetAllConf
 * reads the whole record, GetVaultConf reads the same files with the Vault keys at the top level,
 * and LoadConf sits above them and treats an absent file more mildly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "config/config.h"

namespace velmor::config {
namespace {

class YamlFile : public testing::Test {
protected:
    // Writing again under the same name truncates the earlier file, so the table loops reuse one
    // conf.yaml. A test that needs two files at once must pass its own name.
    std::string write(const std::string& content, const std::string& name = "conf.yaml") {
        std::filesystem::path p = dir_.path() / name;
        // Binary mode keeps "\n", NUL and invalid UTF-8 bytes exactly as given, which the size and
        // line checks rely on. The stream is a temporary, so it is flushed and closed at the end
        // of this statement, before any reader opens the path.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    testing_support::ScopedTempDir dir_{"velmor-yaml-"};
};

struct GoodCase {
    const char* yaml;
    // Called only after the read succeeded, so it may look at the fields without checking for an
    // error first.
    std::function<void(const GlobalConf&)> check;
};

TEST_F(YamlFile, Decodes) {
    // Besides plain decoding, the rows fix a few YAML rules: an empty text is a valid file, an
    // alias brings in the anchored mapping, only the first of two documents counts, and a leading
    // byte order mark is skipped.
    const GoodCase cases[] = {
        {"", [](const GlobalConf& c) { EXPECT_EQ(c.Sql.Port, 0); }},
        {"useVault: true\nversion: no\nconfigfile: other.yaml\n"
         "notifyUrl: https://hc.example/ping/0c1d\n",
         [](const GlobalConf& c) {
             EXPECT_EQ(c.NotifyURL, "https://hc.example/ping/0c1d");
             EXPECT_TRUE(c.UseVault);
             EXPECT_FALSE(c.Version);
             EXPECT_EQ(c.ConfigFile, "other.yaml");
         }},
        {"nextcloud:\n  login: user\n  password: \"p@ss: word\"\n  url: https://nc\n"
         "  upload:\n    dir: 'D:\\backups'\n  download:\n    dest: C:\\in\n",
         [](const GlobalConf& c) {
             EXPECT_EQ(c.Nextcloud.Login, "user");
             // The quotes matter: in a plain scalar the ": " inside the password would be taken
             // for a key separator.
             EXPECT_EQ(c.Nextcloud.Password, "p@ss: word");
             EXPECT_EQ(c.Nextcloud.NextcloudURL, "https://nc");
             // The file holds a single backslash here. Single-quoted and plain scalars keep it
             // literally, whereas a double-quoted "\b" would be an escape.
             EXPECT_EQ(c.Nextcloud.Upload.Dir, "D:\\backups");
             EXPECT_EQ(c.Nextcloud.Upload.Id, "");  // no default survives a file
             EXPECT_EQ(c.Nextcloud.Download.Dest, "C:\\in");
         }},
        {"s3:\n  upload:\n    dirScan: D:/b\n  bucket: bk\n",
         [](const GlobalConf& c) {
             EXPECT_EQ(c.S3.Upload.DirScan, "D:/b");
             EXPECT_EQ(c.S3.Upload.DirPrefix, "");
             EXPECT_EQ(c.S3.Bucket, "bk");
         }},
        {"publication:\n  clusterPort: 1541\n  db: 0012\n  remove: True\n  webserver: ~\n"
         "  publicdir:\n  url: 1.5e3\n",
         [](const GlobalConf& c) {
             // Text fields take a plain scalar as it is spelled, not as a number: 0012 keeps its
             // zeros and 1.5e3 does not become 1500.
             EXPECT_EQ(c.Publication.ClusterPort, "1541");
             EXPECT_EQ(c.Publication.Db, "0012");
             EXPECT_TRUE(c.Publication.Remove);
             // Both an explicit null (~) and a key with nothing after it give an empty string
             // rather than an error.
             EXPECT_EQ(c.Publication.Webserver, "");
             EXPECT_EQ(c.Publication.PublicDir, "");
             EXPECT_EQ(c.Publication.HostURL, "1.5e3");
         }},
        {"sql:\n  port: 1434\n  sqlpassword: 'x'\n  execquery:\n    query: SELECT 1\n"
         "  execfile: {filepath: a.sql}\n",
         [](const GlobalConf& c) {
             // This port is a real integer, unlike ClusterPort above. The next two rows show that
             // it takes a signed hexadecimal value, -0x10 being -16, and that null leaves it at 0.
             EXPECT_EQ(c.Sql.Port, 1434);
             EXPECT_EQ(c.Sql.SQLPassword, "x");
             EXPECT_EQ(c.Sql.ExecQuery.Query, "SELECT 1");
             EXPECT_EQ(c.Sql.ExecFile.FilePath, "a.sql");
         }},
        {"sql:\n  port: -0x10\n", [](const GlobalConf& c) { EXPECT_EQ(c.Sql.Port, -16); }},
        {"sql:\n  port: null\n", [](const GlobalConf& c) { EXPECT_EQ(c.Sql.Port, 0); }},
        {"vault:\n  url: https://v:8200\n  roleId: r\n  serverSecrets:\n    jiraKey: ABC\n"
         "  s3Secrets:\n    accessId: A\n  nextcloudSecrets:\n    secretKey: K\n",
         [](const GlobalConf& c) {
             EXPECT_EQ(c.Vault.VaultURL, "https://v:8200");
             EXPECT_EQ(c.Vault.RoleId, "r");
             EXPECT_EQ(c.Vault.ServerSecrets.JiraKey, "ABC");
             EXPECT_EQ(c.Vault.S3Secrets.AccessId, "A");
             EXPECT_EQ(c.Vault.NextcloudSecrets.SecretKey, "K");
         }},
        // Unknown keys are ignored, letter case counts, the Vault layout at the
        // top level does not disturb the whole-record reader.
        {"Sql:\n  port: word\nunknown: [1, 2]\nurl: https://x\nrac:\n  ClusterUID: u\n"
         "  clusteruid: v\n",
         [](const GlobalConf& c) {
             // "Sql" is not the known key "sql", so its "port: word" is never converted; under the
             // right spelling the same value is an error.
             EXPECT_EQ(c.Sql.Port, 0);
             EXPECT_EQ(c.Rac.ClusterUID, "v");
         }},
        {"base: &b\n  login: shared\nnextcloud: *b\n",
         [](const GlobalConf& c) { EXPECT_EQ(c.Nextcloud.Login, "shared"); }},
        {"onec:\n  port: 1541\n---\nonec:\n  port: 1\n",
         [](const GlobalConf& c) { EXPECT_EQ(c.Onec.Port, "1541"); }},
        {"\xEF\xBB\xBFrac:\n  server: сервер-1С\n",
         [](const GlobalConf& c) { EXPECT_EQ(c.Rac.Server, "сервер-1С"); }},
    };
    for (const GoodCase& c : cases) {
        Result<GlobalConf> r = GetAllConf(write(c.yaml));
        // ASSERT stops the test at the first text that fails, since the checks on its value would
        // then mean nothing.
        ASSERT_FALSE(r.err) << c.yaml << "\n" << r.err.text();
        c.check(r.value);
    }
}

struct UnknownCase {
    const char* yaml;
    std::vector<UnknownKey> unknown;  // key, line, nearest
};

// Unknown keys are passed over and named, each with its line and the known key
// of its level that it comes closest to. Both readers name the same keys: the
// other layout's keys are known at the top level, and looked into.
TEST_F(YamlFile, NamesUnknownKeys) {
    const UnknownCase cases[] = {
        {"nextcloud:\n  upload:\n    Dir: D:/b\n    id: x\n", {{"Dir", 3, "dir"}}},
        {"s3:\n  upload:\n    dirscan: D:/b\n    dirPrefx: S\n  bucket: b\n",
         {{"dirscan", 3, "dirScan"}, {"dirPrefx", 4, "dirPrefix"}}},
        {"rac:\n  ClusterUID: u\n  createdb: {dbname: x, DBPASS: p}\n",
         {{"ClusterUID", 2, "clusteruid"}, {"DBPASS", 3, "dbpass"}}},
        // an unknown group is named once, not what it holds
        {"nextclod:\n  login: u\n  upload:\n    dir: d\ncomment: nightly\n",
         {{"nextclod", 1, "nextcloud"}, {"comment", 5, ""}}},
        {"vault:\n  roleid: r\n  s3Secrets:\n    secretkey: k\n",
         {{"roleid", 2, "roleId"}, {"secretkey", 4, "secretKey"}}},
        // the Vault layout at the top level, beside the whole record
        {"url: https://v\nroleId: r\nsecretId: s\nserverSecrets:\n  secretPth: p\n"
         "serverSecret: {jiraKey: J}\nsql:\n  port: 1\n  execfile: {filepth: a.sql}\n",
         {{"secretPth", 5, "secretPath"},
          {"serverSecret", 6, "serverSecrets"},
          {"filepth", 9, "filepath"}}},
        {"base: &b\n  login: shared\nnextcloud: *b\ns3: *b\n",
         {{"base", 1, ""}, {"login", 2, ""}}},
        {"useVault: true\nnextcloud: ~\n", {}},
    };
    for (const UnknownCase& c : cases) {
        const std::string path = write(c.yaml);
        std::vector<UnknownKey> all, vault;
        ASSERT_FALSE(GetAllConf(path, &all).err) << c.yaml;
        ASSERT_FALSE(GetVaultConf(path, &vault).err) << c.yaml;
        for (const std::vector<UnknownKey>* got : {&all, &vault}) {
            ASSERT_EQ(got->size(), c.unknown.size()) << c.yaml;
            for (size_t i = 0; i < got->size(); ++i) {
                EXPECT_EQ((*got)[i].key, c.unknown[i].key) << c.yaml;
                EXPECT_EQ((*got)[i].line, c.unknown[i].line) << c.yaml;
                EXPECT_EQ((*got)[i].nearest, c.unknown[i].nearest) << c.yaml;
            }
        }
    }

    // The hint about the intended key is added only when there is a nearest one; the second text
    // ends without it.
    EXPECT_EQ(UnknownKeyWarning({"Dir", 3, "dir"}),
              "Неизвестный ключ \"Dir\" в строке 3 файла настроек пропущен, возможно, имелся в "
              "виду \"dir\"");
    EXPECT_EQ(UnknownKeyWarning({"comment", 5, ""}),
              "Неизвестный ключ \"comment\" в строке 5 файла настроек пропущен");
}

TEST_F(YamlFile, LoadingReturnsTheUnknownKeys) {
    GlobalConf conf;
    // LoadConf takes the path from the record itself, so each of the three steps sets ConfigFile
    // before calling it.
    conf.ConfigFile = write("nextcloud:\n  upload:\n    Dir: D:/b\n");
    Result<LoadedFile> r = LoadConf(conf);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(r.value.loaded);
    EXPECT_FALSE(r.value.missing);
    ASSERT_EQ(r.value.unknown.size(), 1u);
    EXPECT_EQ(r.value.unknown[0].key, "Dir");
    // The suggestion is only reported: the value under "Dir" is not stored in the field for "dir".
    EXPECT_EQ(conf.Nextcloud.Upload.Dir, "");

    conf.ConfigFile = (dir_.path() / "absent.yaml").string();
    r = LoadConf(conf);
    // An absent file is no error here, only a flag, while GetAllConf returns an error for the same
    // path.
    EXPECT_FALSE(r.err);
    EXPECT_FALSE(r.value.loaded);
    EXPECT_TRUE(r.value.missing);
    EXPECT_TRUE(r.value.unknown.empty());
    EXPECT_EQ(MissingConfigWarning("job.yaml"),
              "Файл настроек job.yaml не найден: работаем с флагами командной строки");

    // With no file named there is nothing to load and nothing to miss, so both flags stay false.
    conf.ConfigFile.clear();
    r = LoadConf(conf);
    EXPECT_FALSE(r.value.loaded || r.value.missing);
}

struct BadCase {
    // A std::string, because one row has a NUL inside; its explicit length of 7 keeps the bytes
    // after it.
    std::string yaml;
    const char* where;  // "строка N, столбец M" expected in the message
};

TEST_F(YamlFile, Refuses) {
    // Positions count from 1: in "  port: word" the value starts at column 9. A quoted '1433' or
    // 'true' is a string and is refused where a number or a boolean is expected. In the last row
    // the alias *x stands for k, so it repeats that key.
    const BadCase cases[] = {
        {"sql:\n  port: word\n", "строка 2, столбец 9"},
        {"sql:\n  port: 14.33\n", "строка 2"},
        {"sql:\n  port: '1433'\n", "строка 2"},
        {"useVault: 'true'\n", "строка 1"},
        {"useVault: maybe\n", "строка 1"},
        {"publication:\n  db: a\n  db: b\n", "строка 3, столбец 3"},
        {"s3:\n  url: a\ns3:\n  url: b\n", "строка 3"},
        {"nextcloud:\n  login: \"unterminated\n", "строка"},
        {"nextcloud: [1, 2]\n", "строка 1"},
        {"nextcloud:\n  login:\n    nested: map\n", "строка 3"},
        {"just a scalar\n", "строка 1"},
        {"a: [\n", "строка"},
        {"a: *missing\n", "строка"},
        {"login: \xff\xfe\n", "строка"},
        {std::string("a: b\0c\n", 7), "строка"},
        // a key given twice is an error in every mapping, read or ignored
        {"unknown:\n  a: 1\n  a: 2\n", "строка 3, столбец 3"},
        {"nextcloud:\n  extra:\n    deeper: {k: 1, k: 2}\n", "строка 3, столбец 20"},
        {"list:\n  - a: 1\n    a: 2\n", "строка 3, столбец 5"},
        {"&x k: 1\n*x : 2\n", "строка 2"},
    };
    for (const BadCase& c : cases) {
        const std::string path = write(c.yaml);
        Result<GlobalConf> r = GetAllConf(path);
        ASSERT_TRUE(r.err) << c.yaml;
        const std::string prefix = "в файле " + Quote(path) + ": yaml: ";
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the prefix.
        EXPECT_EQ(r.err.text().rfind(prefix, 0), 0u) << r.err.text();
        EXPECT_NE(r.err.text().find(c.where), std::string::npos) << r.err.text();
        EXPECT_EQ(r.value.Sql.Port, 0);
    }
}

TEST_F(YamlFile, NastyInputEndsInAnError) {
    // Parentheses are needed: braces would build a two-character string. Nesting this deep must
    // end in an error and not exhaust the stack.
    std::string deep(100000, '[');
    EXPECT_TRUE(GetAllConf(write(deep)).err);
    std::string garbage;
    // 7919 is odd, so every run of 256 bytes holds each byte value once, and the input is the same
    // on each run. The largest product, about 792 million, still fits a 32-bit int.
    for (int i = 0; i < 100000; ++i) garbage += static_cast<char>((i * 7919) % 256);
    EXPECT_TRUE(GetAllConf(write(garbage)).err);
}

TEST_F(YamlFile, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    // Up to the cap the file is read; one byte more is the read error.
    const std::string head = "nextcloud:\n  login: ";
    // The head takes 20 bytes and the final newline 1, which leaves 1048555 for the value and
    // makes the file exactly 1048576 bytes.
    const size_t fits = (1u << 20) - head.size() - 1;
    Result<GlobalConf> r = GetAllConf(write(head + std::string(fits, 'x') + "\n"));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.Nextcloud.Login.size(), fits);

    const std::string big = write(head + std::string(fits + 1, 'x') + "\n");
    r = GetAllConf(big);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "read " + big + ": файл больше 1048576 байт");

    // A folder is refused as not a regular file, with the read error too.
    r = GetAllConf(dir_.text());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "read " + dir_.text() + ": не является обычным файлом");
}

TEST_F(YamlFile, MissingFileGivesTheReadError) {
    Result<GlobalConf> r = GetAllConf((dir_.path() / "absent.yaml").string());
    ASSERT_TRUE(r.err);
    // The "в файле" prefix belongs to errors in the YAML text; a file that could not be read gives
    // a message without it, though still with its name.
    EXPECT_EQ(r.err.text().find("в файле"), std::string::npos);
    EXPECT_NE(r.err.text().find("absent.yaml"), std::string::npos);
    EXPECT_TRUE(GetAllConf("").err);
}

TEST_F(YamlFile, VaultLayoutAtTheTop) {
    const std::string path = write(
        "url: https://vault.test:8200\nroleId: role\nsecretId: secret\n"
        "serverSecrets:\n  secretPath: Clients/%1%/%2%\n  apiKeySecrets: kv\n"
        "s3Secrets:\n  secretKey: SK\nsql:\n  port: word-ignored-here\n");
    // The value under sql would be refused by GetAllConf, but this layout does not convert it. The
    // placeholders in secretPath come back unsubstituted.
    Result<Vault> r = GetVaultConf(path);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.VaultURL, "https://vault.test:8200");
    EXPECT_EQ(r.value.RoleId, "role");
    EXPECT_EQ(r.value.SecretId, "secret");
    EXPECT_EQ(r.value.ServerSecrets.SecretPath, "Clients/%1%/%2%");
    EXPECT_EQ(r.value.ServerSecrets.ApiKeySecrets, "kv");
    EXPECT_EQ(r.value.S3Secrets.SecretKey, "SK");
    EXPECT_EQ(r.value.NextcloudSecrets.SecretPath, "");

    // A group this layout ignores still may not repeat a key.
    r = GetVaultConf(write("url: u\nsql:\n  port: 1\n  port: 2\n", "twice.yaml"));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("ключ \"port\" уже задан в строке 3"), std::string::npos)
        << r.err.text();
}

}  // namespace
}  // namespace velmor::config

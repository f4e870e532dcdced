/*
 * Runs whole command lines through ParseCommandLine and compares what comes back: the exact error
 * text, the filled record, or the action with pieces of the help. The cases sit in tables whose
 * loops pass the words on through the parse helper, so a new case is usually one more row. The
 * commands, flags and defaults come from the grammar table, so a change there can break the
 * expected texts here. The later tests compare a parsed line with a hand-made record through
 * DroppedFlags, and take the program name from a path.
 */
#include "config/cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmor::config {
namespace {

using Action = ParsedLine::Action;
using Words = std::vector<std::string>;

// Fixes the program name to the one that the usage lines in the help cases expect.
ParsedLine parse(const Words& w) { return ParseCommandLine(w, "velmor"); }

struct FailCase {
    Words words;
    // The complete text, compared for equality, so any change of wording has to be made here too.
    std::string message;
};

// A flag is known only once its command has been read, so --login before nextcloud is unknown,
// while sql's --port is still recognised after exec-query. Asking for help does not hide a later
// mistake: --help --bogus fails on --bogus. After -- a word no longer selects a command, so vault
// becomes an unexpected argument.
TEST(ParseCommandLine, Errors) {
    // Missing flags follow the grammar's order, a group's before its leaf's: --cluster-uid, then
    // --db-name and --db-pass. --db-server and --db-user are marked required too, but have
    // defaults and are not reported. The port 99999999999999999999 is all digits and fails because
    // it exceeds the 64-bit maximum, 9223372036854775807.
    const FailCase cases[] = {
        {{}, R"(expected one of "nextcloud",  "s-3",  "publication",  "rac",  "onec",  ...)"},
        {{"s-3"}, R"(expected one of "upload",  "list",  "download")"},
        {{"vault"}, R"(expected one of "server-secrets",  "nextcloud-secrets",  "s-3-secrets")"},
        {{"publication"}, "missing flags: --db=STRING"},
        {{"rac", "createdb"},
         "missing flags: --cluster-uid=STRING, --db-name=STRING, --db-pass=STRING"},
        {{"sql", "exec-file"}, "missing flags: --file-path=STRING"},
        {{"--login", "X", "nextcloud", "upload"}, "unknown flag --login"},
        {{"nextcloud", "--id", "X", "upload"}, "unknown flag --id"},
        {{"sql", "exec-query", "--query", "q", "--port", "abc"},
         R"(--port: expected a valid 64 bit int but got "abc")"},
        {{"sql", "--port=99999999999999999999", "exec-query", "--query", "q"},
         R"(--port: expected a valid 64 bit int but got "99999999999999999999")"},
        {{"--use-vault=maybe", "vault", "s-3-secrets"},
         R"(--use-vault: bool value must be true, 1, yes, false, 0 or no but got "maybe")"},
        {{"publication", "--db", "x", "--remove=TRUE"},
         R"(--remove: bool value must be true, 1, yes, false, 0 or no but got "TRUE")"},
        {{"nextclod"}, R"(unexpected argument nextclod, did you mean "nextcloud"?)"},
        {{"s-3", "upload", "--dir-scn", "x"},
         R"(unknown flag --dir-scn, did you mean "--dir-scan"?)"},
        {{"s-3", "upload", "--dir=x"},
         R"(unknown flag --dir, did you mean one of "--id", "--dir-scan", "--dir-prefix", "--dir-name"?)"},
        {{"vault", "server-secrets", "extra"}, "unexpected argument extra"},
        {{"--", "vault"}, "unexpected argument vault"},
        {{"publication", "--db"}, "--db: expected a value"},
        {{"-x"}, "unknown flag -x"},
        {{"--help", "--bogus"}, "unknown flag --bogus"},
        {{"vault", "server-secrets", "--help", "zzz"}, "unexpected argument zzz"},
    };
    for (const FailCase& c : cases) {
        ParsedLine r = parse(c.words);
        EXPECT_EQ(r.action, Action::Fail) << testing::PrintToString(c.words);
        EXPECT_EQ(r.text, c.message) << testing::PrintToString(c.words);
    }
}

struct RunCase {
    Words words;
    // The command words alone, without the flags between them: sql --port=-5 exec-file gives "sql
    // exec-file".
    std::string path;
    // Looks at the fields the row is about; the rest of the record is not compared.
    std::function<void(const GlobalConf&)> check;
};

// A value is split off at the first equals sign, so --password=p=q gives p=q. A short flag takes
// its value from the next word, glued on, or after an equals sign. The word after a flag that
// needs a value is taken even when it starts with a dash, as -dash is.
TEST(ParseCommandLine, Accepted) {
    const RunCase cases[] = {
        {{"vault", "s-3-secrets"}, "vault s-3-secrets",
         [](const GlobalConf& c) { EXPECT_EQ(c.Vault.S3Secrets.AccessId, "AccessId"); }},
        {{"onec", "createdb", "--db-name", "X", "--db-pass", "Y"}, "onec createdb",
         [](const GlobalConf& c) {
             EXPECT_EQ(c.Onec.Createdb.DbName, "X");
             EXPECT_EQ(c.Onec.Createdb.DbPass, "Y");
             // Not on the line: this and DbUser come from the grammar's defaults, which is enough
             // for a required flag.
             EXPECT_EQ(c.Onec.Createdb.DbServer, "localhost");
             EXPECT_EQ(c.Onec.Createdb.DbUser, "_1CSrvUsr1");
         }},
        {{"nextcloud", "upload", "--login", "X", "--password=p=q"}, "nextcloud upload",
         [](const GlobalConf& c) {
             EXPECT_EQ(c.Nextcloud.Login, "X");
             EXPECT_EQ(c.Nextcloud.Password, "p=q");
         }},
        {{"-c", "a.yaml", "vault", "s-3-secrets"}, "vault s-3-secrets",
         [](const GlobalConf& c) { EXPECT_EQ(c.ConfigFile, "a.yaml"); }},
        {{"vault", "-cb.yaml", "s-3-secrets"}, "vault s-3-secrets",
         [](const GlobalConf& c) { EXPECT_EQ(c.ConfigFile, "b.yaml"); }},
        {{"vault", "s-3-secrets", "-c=c.yaml"}, "vault s-3-secrets",
         [](const GlobalConf& c) { EXPECT_EQ(c.ConfigFile, "c.yaml"); }},
        {{"vault", "s-3-secrets", "--config-file=d.yaml", "--use-vault"}, "vault s-3-secrets",
         [](const GlobalConf& c) {
             EXPECT_EQ(c.ConfigFile, "d.yaml");
             EXPECT_TRUE(c.UseVault);
         }},
        {{"sql", "--port=-5", "exec-file", "--file-path", "x.sql", "--port", "+1434"},
         "sql exec-file",
         [](const GlobalConf& c) {
             // The flag is given before and after the subcommand, and the last one wins; a leading
             // plus is accepted.
             EXPECT_EQ(c.Sql.Port, 1434);
             EXPECT_EQ(c.Sql.ExecFile.FilePath, "x.sql");
         }},
        {{"publication", "--db", "base", "--remove=yes", "--remove=0"}, "publication",
         [](const GlobalConf& c) {
             EXPECT_FALSE(c.Publication.Remove);
             EXPECT_EQ(c.Publication.Db, "base");
         }},
        {{"publication", "--db=", "--remove"}, "publication",
         [](const GlobalConf& c) {
             EXPECT_TRUE(c.Publication.Remove);
             // An empty value after the equals sign still counts as given, so the required --db is
             // not reported as missing.
             EXPECT_EQ(c.Publication.Db, "");
         }},
        {{"s-3", "upload", "--url", "s3.local", "--dir-scan", "D:\\backups"}, "s-3 upload",
         [](const GlobalConf& c) {
             EXPECT_EQ(c.S3.Url, "s3.local");
             EXPECT_EQ(c.S3.Upload.DirScan, "D:\\backups");
             // The command decides which field --url fills: nextcloud download has a flag of the
             // same name, and its field must stay untouched.
             EXPECT_EQ(c.Nextcloud.Download.URL, "");
         }},
        {{"vault", "--secret-id", "-dash", "server-secrets"}, "vault server-secrets",
         [](const GlobalConf& c) { EXPECT_EQ(c.Vault.SecretId, "-dash"); }},
    };
    for (const RunCase& c : cases) {
        ParsedLine r = parse(c.words);
        // ASSERT ends the test here because conf is filled only for Run; going on would report
        // misleading differences in the fields.
        ASSERT_EQ(r.action, Action::Run) << testing::PrintToString(c.words) << ": " << r.text;
        EXPECT_EQ(r.path, c.path);
        c.check(r.conf);
    }
}

// Help comes before complaints about an incomplete line: publication -h works without --db, and
// sql -h without a subcommand.
TEST(ParseCommandLine, HelpAndVersion) {
    struct Case {
        Words words;
        Action action;
        // Pieces that must occur somewhere in the help, in any order; empty where only the action
        // matters.
        std::vector<std::string> helpHas;
    } cases[] = {
        {{"--help"}, Action::Help,
         {"Использование: velmor <команда> [флаги]", "-h, --help", "Show context-sensitive help.",
          "s-3 upload", "Загрузка данных в S3", "vault s-3-secrets"}},
        {{"s-3", "upload", "--help"}, Action::Help,
         {"Использование: velmor s-3 upload [флаги]", "--dir-scan=STRING",
          "(по умолчанию: Sync)", "-c, --config-file=STRING", "Флаги команды «s-3»:"}},
        {{"publication", "-h"}, Action::Help, {"--db=STRING", "Имя базы 1С (обязательный)"}},
        {{"sql", "-h"}, Action::Help, {"--port=INT", "exec-query"}},
        {{"rac", "--help=true"}, Action::Help, {"createdb"}},
        {{"-v"}, Action::Version, {}},
        {{"vault", "--version"}, Action::Version, {}},
        {{"-hv"}, Action::Help, {}},
    };
    for (const Case& c : cases) {
        ParsedLine r = parse(c.words);
        EXPECT_EQ(r.action, c.action) << testing::PrintToString(c.words) << ": " << r.text;
        for (const std::string& s : c.helpHas)
            EXPECT_NE(r.text.find(s), std::string::npos) << s << "\n" << r.text;
    }
}

// The text holds a backslash followed by the letter n, not a line break, and the help must print
// both characters as they are.
TEST(ParseCommandLine, HelpKeepsLiteralBackslashN) {
    ParsedLine r = parse({"nextcloud", "upload", "-h"});
    EXPECT_NE(r.text.find("file_latest.bak \\n Работает"), std::string::npos);
}

// A configuration file replaces the whole record: the flags the line gave
// are named when the file left them another value, each once, in the
// line's order; the file's own flag and a value the file repeats are not.
TEST(DroppedFlags, NamesTheValuesTheFileReplaced) {
    struct Case {
        Words words;
        std::function<void(GlobalConf&)> file;  // what the file holds besides defaults
        std::vector<std::string> dropped;
    };
    // The fourth row shows that the comparison is with the loaded record, not with the default:
    // velmor is the default of --id, yet the flag is named because loaded has an empty Id.
    const Case cases[] = {
        {{"s-3", "download", "-c", "job.yaml", "--object", "a/b.bak", "--dest", "D:/r"},
         [](GlobalConf&) {},
         {"--object", "--dest"}},
        {{"s-3", "download", "-c", "job.yaml", "--object", "a/b.bak", "--dest", "D:/r"},
         [](GlobalConf& c) { c.S3.Download.Object = "a/b.bak"; },
         {"--dest"}},
        {{"--use-vault", "s-3", "upload", "--file", "x.bak", "--file", "y.bak", "-c", "job.yaml"},
         [](GlobalConf& c) { c.UseVault = true; },
         {"--file"}},
        {{"s-3", "upload", "--id", "velmor", "-c", "job.yaml"}, [](GlobalConf&) {}, {"--id"}},
        {{"sql", "--port", "1433", "exec-query", "--query", "q", "-c", "job.yaml"},
         [](GlobalConf& c) { c.Sql.Port = 1433; },
         {"--query"}},
        {{"vault", "s-3-secrets", "-c", "job.yaml"}, [](GlobalConf&) {}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.words));
        const ParsedLine line = parse(k.words);
        ASSERT_EQ(line.action, Action::Run) << line.text;
        // A plain record, not Defaults(): its strings are empty and Sql.Port is 0 unless k.file
        // sets them.
        GlobalConf loaded;
        k.file(loaded);
        // Makes the path equal on both sides, so that -c does not count as replaced.
        loaded.ConfigFile = line.conf.ConfigFile;
        EXPECT_EQ(DroppedFlags(line, loaded), k.dropped);
    }
    EXPECT_EQ(DroppedFlagsWarning({"--object", "--dest"}, "job.yaml"),
              "Флаги командной строки, указанные вместе с файлом настроек, не применены: "
              "--object, --dest (все настройки берутся из файла job.yaml)");
}

// Both kinds of slash separate elements, whatever platform the test runs on, and the extension
// stays.
TEST(ProgramName, LastElement) {
    EXPECT_EQ(ProgramName("/usr/local/bin/velmor"), "velmor");
    EXPECT_EQ(ProgramName("C:\\Tools\\velmor.exe"), "velmor.exe");
    EXPECT_EQ(ProgramName("velmor"), "velmor");
}

}  // namespace
}  // namespace velmor::config

#include "tools/onec/onec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/paths.h"
#include "base/platform.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/host.h"

namespace velmor::onec {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

config::OneC group(const std::string& server, const std::string& user, const std::string& pass,
                   const std::string& dbms, bool jobsUnblock) {
    config::OneC c;
    c.Server = server;
    c.Port = "1541";
    c.ClusterUser = user;
    c.ClusterPass = pass;
    c.Createdb.DbName = "buh";
    c.Createdb.Dbms = dbms;
    c.Createdb.JobsUnblock = jobsUnblock;
    c.Createdb.DbServer = "sql01";
    c.Createdb.DbUser = "_1CSrvUsr1";
    c.Createdb.DbPass = "db-secret";
    return c;
}

// The parts after the optional ones are the same in every case.
Args tail(const std::string& dbms) {
    return {"Ref=buh;",           "LicDstr=Y;",        "DBMS=" + dbms + ";", "DBSrvr=sql01;",
            "DB=buh;",            "DBUID=_1CSrvUsr1;", "DBPwd=db-secret;",   "CrSQLDB=Y;",
            "Locale=ru_RU"};
}

Args join(Args head, const Args& rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

TEST(OneCConnection, PartsInOrderAndPresence) {
    struct Case {
        const char* name;
        config::OneC conf;
        Args want;
    };
    const Case cases[] = {
        {"user and password, MSSQL, jobs locked",
         group("srv1c", "admin", "cl-secret", "MSSQLServer", false),
         join({"Srvr=tcp://srv1c:1541;", "SUsr=admin;", "SPwd=cl-secret;", "SQLYOffs=2000;",
               "SchJobDn=Y;"},
              tail("MSSQLServer"))},
        {"no cluster user or password", group("srv1c", "", "", "MSSQLServer", false),
         join({"Srvr=tcp://srv1c:1541;", "SQLYOffs=2000;", "SchJobDn=Y;"}, tail("MSSQLServer"))},
        {"a password without a user", group("srv1c", "", "cl-secret", "MSSQLServer", false),
         join({"Srvr=tcp://srv1c:1541;", "SPwd=cl-secret;", "SQLYOffs=2000;", "SchJobDn=Y;"},
              tail("MSSQLServer"))},
        {"a user without a password", group("srv1c", "admin", "", "MSSQLServer", false),
         join({"Srvr=tcp://srv1c:1541;", "SUsr=admin;", "SQLYOffs=2000;", "SchJobDn=Y;"},
              tail("MSSQLServer"))},
        {"PostgreSQL has no date offset, jobs unlocked", group("srv1c", "", "", "PostgreSQL", true),
         join({"Srvr=tcp://srv1c:1541;", "SchJobDn=N;"}, tail("PostgreSQL"))},
        {"the offset only for the exact name", group("srv1c", "", "", "mssqlserver", false),
         join({"Srvr=tcp://srv1c:1541;", "SchJobDn=Y;"}, tail("mssqlserver"))},
    };
    for (const Case& c : cases) EXPECT_EQ(getConnectionArgs(c.conf), c.want) << c.name;
}

TEST(OneCConnection, TheClientGetsTheCommandFirstAndTheLogAsOneLastItem) {
    const config::OneC c = group("srv1c", "admin", "cl-secret", "MSSQLServer", false);
    const Args args = getArgs(c, R"(C:\Temp\my dir\onec.log)");
    ASSERT_EQ(args.size(), 2 + getConnectionArgs(c).size());
    EXPECT_EQ(args.front(), "CREATEINFOBASE");
    EXPECT_EQ(Args(args.begin() + 1, args.end() - 1), getConnectionArgs(c));
    EXPECT_EQ(args.back(), R"(/Out C:\Temp\my dir\onec.log)");
}

// A log that was there before the run, whoever left it, is never
// the run's log; the run's log is a new empty file in the given folder.
TEST(OneCLog, EachRunMakesANewEmptyLogBesideWhateverIsThere) {
    const fs::path dir = fs::temp_directory_path() / "velmor-onec-new-log";
    const char sep = platform::WindowsPaths() ? '\\' : '/';
    const std::string success = "Создание информационной базы успешно завершено";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> before;  // file name, text
    };
    const Case cases[] = {
        {"an empty folder", {}},
        {"a success log of an earlier run under the old fixed name", {{"onec.log", success}}},
        {"a client's log left by a failed run", {{"onec.log", "Ошибка СУБД"}}},
        {"logs of other runs under the new names",
         {{"onec-0000000000000000.log", success}, {"onec-ffffffffffffffff.log", success}}},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& [name, text] : c.before)
            std::ofstream(dir / name, std::ios::binary) << text;
        const std::string folder = PathText(dir);

        std::vector<std::string> made;
        for (int run = 0; run < 2; ++run) {
            Result<std::string> log = newLogFile(folder);
            ASSERT_FALSE(log.err) << c.name << ": " << log.err.text();
            const std::string name = log.value.substr(folder.size() + 1);
            EXPECT_EQ(log.value.substr(0, folder.size() + 1), folder + sep) << c.name;
            EXPECT_EQ(name.size(), std::string("onec-0123456789abcdef.log").size()) << name;
            EXPECT_TRUE(name.starts_with("onec-") && name.ends_with(".log")) << name;
            for (const auto& before : c.before) EXPECT_NE(name, before.first) << c.name;
            EXPECT_EQ(GetFileSize(log.value).value, 0) << c.name;
            for (const std::string& other : made) EXPECT_NE(log.value, other) << c.name;
            made.push_back(log.value);
        }
        // What was there is left as it was.
        for (const auto& [name, text] : c.before)
            EXPECT_EQ(GetFileContent(PathText(dir / name)).value, text) << c.name << " " << name;

    }
    fs::remove_all(dir);
}

TEST(OneCLog, AFolderThatCannotHoldTheLogIsAnError) {
    const std::string missing =
        PathText(fs::temp_directory_path() / "velmor-onec-no-such-folder" / "below");
    Result<std::string> log = newLogFile(missing);
    ASSERT_TRUE(log.err);
    EXPECT_NE(log.err.text().find("Не удалось создать лог файл 1С в папке " + missing),
              std::string::npos)
        << log.err.text();
}

class WaitForLog : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("velmor-onec-" +
                std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = PathText(dir_ / "onec.log");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void write(const std::string& text) { std::ofstream(U8Path(log_), std::ios::binary) << text; }

    fs::path dir_;
    std::string log_;
};

TEST_F(WaitForLog, AFileWrittenLaterEndsTheWait) {
    std::thread client([this] {
        write("");  // created empty first, as a client that opens its log early
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        write("Создание информационной базы успешно завершено");
    });
    const Error err =
        waitForLog(log_, std::chrono::milliseconds(20), std::chrono::milliseconds(20000));
    client.join();
    EXPECT_FALSE(err) << err.text();
}

TEST_F(WaitForLog, ANeverWrittenLogEndsTheWaitWithItsPath) {
    for (bool empty : {false, true}) {
        if (empty) write("");
        const auto start = std::chrono::steady_clock::now();
        const Error err =
            waitForLog(log_, std::chrono::milliseconds(20), std::chrono::milliseconds(250));
        ASSERT_TRUE(err) << empty;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
        EXPECT_NE(err.text().find(log_), std::string::npos) << err.text();
    }
}

}  // namespace
}  // namespace velmor::onec

/*
 * Checks the argument lists, the client path and the whole creation flow against a fake host, so
 * no cluster or database is needed. group builds a configuration from fixed values, own spells out
 * the options expected from them, and join adds the global part; complete lists are then compared,
 * order included. The flow tests start from reset, adjust the machine or the configuration, run
 * CreateDB and look at its error and at the calls the fake host recorded.
 */
#include "tools/rac/rac.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>

#include "base/paths.h"
#include "base/test_support.h"
#include "tools/common/fake_host.h"
#include "tools/common/onec_install.h"

#include "logger/logger.h"
#include "tools/common/host.h"

namespace velmor::rac {
namespace {

using Args = std::vector<std::string>;

// Ver is not set here, so CreateDB looks for the client through the running service unless a case
// names a version.
config::Rac group(const std::string& server, const std::string& user, const std::string& pass,
                  const std::string& dbms, bool jobsUnblock) {
    config::Rac c;
    c.Server = server;
    c.RasPort = "1545";
    c.ClusterUID = "6c2d1e5a-93c1-4a2b-9b7e-0f1d2c3b4a59";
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

// Written out by hand instead of being taken from ClientArgs, so that a changed spelling or order
// fails the tests. The values must match those in group; its DbName "buh" is expected twice, as
// --name and as --db-name.
Args own(const std::string& jobsDeny, const std::string& dbms) {
    return {"infobase",
            "create",
            "--create-database",
            "--license-distribution=allow",
            "--locale=ru",
            "--scheduled-jobs-deny=" + jobsDeny,
            "--name=buh",
            "--db-server=sql01",
            "--db-name=buh",
            "--db-user=_1CSrvUsr1",
            "--db-pwd=db-secret",
            "--dbms=" + dbms};
}

Args join(Args head, const Args& rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

// Must hold the same uid that group puts in ClusterUID.
const std::string kCluster = "--cluster=6c2d1e5a-93c1-4a2b-9b7e-0f1d2c3b4a59";

// The first case reaches all seventeen arguments: twelve own ones, the address, three cluster
// options and the date offset. The option denies jobs, so jobsUnblock false expects "on" and true
// expects "off".
TEST(RacArgs, SeventeenInOrderAndPresence) {
    struct Case {
        const char* name;
        config::Rac conf;
        Args want;
    };
    const Case cases[] = {
        {"everything, MSSQL, jobs locked", group("srv1c", "admin", "cl-secret", "MSSQLServer", false),
         join(own("on", "MSSQLServer"), {"srv1c:1545", kCluster, "--cluster-user=admin",
                                         "--cluster-pwd=cl-secret", "--date-offset=2000"})},
        {"no cluster user or password", group("srv1c", "", "", "MSSQLServer", false),
         join(own("on", "MSSQLServer"), {"srv1c:1545", kCluster, "--date-offset=2000"})},
        {"a password without a user", group("srv1c", "", "cl-secret", "MSSQLServer", false),
         join(own("on", "MSSQLServer"),
              {"srv1c:1545", kCluster, "--cluster-pwd=cl-secret", "--date-offset=2000"})},
        {"PostgreSQL has no date offset, jobs allowed", group("srv1c", "admin", "", "PostgreSQL", true),
         join(own("off", "PostgreSQL"), {"srv1c:1545", kCluster, "--cluster-user=admin"})},
        {"the offset only for the exact name", group("srv1c", "", "", "MSSQLSERVER", false),
         join(own("on", "MSSQLSERVER"), {"srv1c:1545", kCluster})},
    };
    for (const Case& c : cases) EXPECT_EQ(ClientArgs(c.conf), c.want) << c.name;
}

TEST(RacArgs, TheGlobalPartAlone) {
    EXPECT_EQ(GlobalArgs("uid-1", "", "", "srv1c", "1545"), (Args{"srv1c:1545", "--cluster=uid-1"}));
    EXPECT_EQ(GlobalArgs("uid-1", "u", "p", "srv1c", "2545"),
              (Args{"srv1c:2545", "--cluster=uid-1", "--cluster-user=u", "--cluster-pwd=p"}));
    // The cluster option stays even with nothing after its equals sign, unlike the user and the
    // password.
    EXPECT_EQ(GlobalArgs("", "", "", "srv1c", "1545"), (Args{"srv1c:1545", "--cluster="}));
}

// Only strings are compared, so none of these paths has to exist. The second path shows that
// trailing spaces and carriage returns are cut off.
TEST(RacPath, TheClientBesideTheService) {
    const struct {
        const char* ras;
        const char* rac;
    } cases[] = {
        {R"(C:\Program Files\1cv8\8.3.22.1709\bin\ras.exe)",
         R"(C:\Program Files\1cv8\8.3.22.1709\bin\rac.exe)"},
        {"C:\\Program Files\\1cv8\\8.3.22.1709\\bin\\ras.exe    \r\r",
         R"(C:\Program Files\1cv8\8.3.22.1709\bin\rac.exe)"},
        // Only the exact lower-case name is replaced, wherever it stands.
        {R"(D:\ras.exe.d\bin\ras.exe)", R"(D:\rac.exe.d\bin\rac.exe)"},
        {R"(C:\1cv8\bin\RAS.EXE)", R"(C:\1cv8\bin\RAS.EXE)"},
    };
    for (const auto& c : cases) EXPECT_EQ(RacBesideRas(c.ras), c.rac) << c.ras;
}


// A machine with the administration service of 8.3.22.1709 running from a
// root of its own; rac.exe is played by the fake host. Runs in a scratch
// working folder, since the flow logs to ./logs.
class RacFlow : public testing::Test {
public:  // the cases of a table set the machine up through the fixture
    // The old working folder is remembered before the change, and the logs folder exists by the
    // time InitLogFiles runs.
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::create_directories(dir_.path() / "logs");
        std::filesystem::current_path(dir_.path());
        logger::InitLogFiles();
    }
    // Leaves the scratch folder while dir_ still exists, since the fixture's members are destroyed
    // only after TearDown.
    void TearDown() override { std::filesystem::current_path(old_); }

    // Gives each case a fresh host, which also drops the calls recorded so far. The order matters:
    // client depends on oneCRoot, bin on client, and answer files its reply under client. The
    // files on disk are not reset.
    void reset() {
        host = FakeHost();
        host.oneCRoot = dir_.text() + sep + "1cv8";
        client = OneCProgramPath(host, "8.3.22.1709", "rac.exe");
        // Cuts the separator and "rac.exe", 1 + 7 = 8 characters, leaving the folder without a
        // trailing separator.
        bin = client.substr(0, client.size() - 8);
        host.processes = {{"ras.exe", bin + sep + "ras.exe"}};
        conf = group("", "admin", "cl-secret", "MSSQLServer", false);
        answer("infobase : 1f0e5b1c-2d3a-4b5c-8d7e-6f5a4b3c2d1e\n");
    }
    // Replaces the reply for the current client path. The closure holds its own copies of output
    // and err, and it ignores the arguments, which the tests check through the recorded calls
    // instead.
    void answer(std::string output, Error err = {}) {
        host.answers[client] = [=](const Args&) -> Result<std::string> { return {output, err}; };
    }

    testing_support::ScopedTempDir dir_{"velmor-rac-flow-"};
    std::filesystem::path old_;
    FakeHost host;
    const std::string sep{PathSeparator(NativeStyle())};
    std::string bin, client;
    config::Rac conf;
};

// Follows CreateDB through its ways of finding the client, running it and judging the output. runs
// tells whether the client must have been started, so that errors found earlier are shown to stop
// the flow before it.
TEST_F(RacFlow, FindRunJudge) {
    struct Case {
        const char* name;
        std::function<void(RacFlow&)> setUp;
        std::string err;  // "BIN" stands for the platform's bin folder
        bool standsAlone;
        bool runs;
    };
    // The success case puts no rac.exe on disk: a path derived from the service is used without a
    // file check. The next case returns no error but lacks the colon form of the marker, so it
    // must fail.
    const Case cases[] = {
        {"success beside the service", [](RacFlow&) {}, "", false, true},
        {"output without the marker", [](RacFlow& t) { t.answer("infobase created\n"); },
         "Вывод команды: infobase created\n\nОшибка: ", false, true},
        {"the client failing",
         [](RacFlow& t) {
             // The client echoes the cluster password here, and the expected text holds the mask
             // in its place.
             t.answer("--cluster-pwd=cl-secret\nОшибка соединения\n",
                      Error::New("программа завершилась с кодом 1"));
         },
         "Вывод команды: --cluster-pwd=********\nОшибка соединения\n\nОшибка: программа "
         "завершилась с кодом 1",
         false, true},
        {"no service running", [](RacFlow& t) { t.host.processes.clear(); },
         "Возможно не запущена и/или не установлена служба RAS", false, false},
        // Not told as a service that does not run: it runs, velmor may not look.
        {"the service's process not readable",
         [](RacFlow& t) { t.host.processes = {{"ras.exe", "", platform::ImageFailure::Denied}}; },
         "При поиске процесса ras.exe произошла ошибка: нет прав прочитать путь к исполняемому "
         "файлу процесса (PID 4): OpenProcess: Access is denied. Запустите velmor от имени "
         "администратора",
         true, false},
        {"a version without its client",
         [](RacFlow& t) {
             // The service is removed as well, so the expected message can come only from the
             // version branch; the service lookup would give a different one.
             t.conf.Ver = "8.3.20.2180";
             t.host.processes.clear();
         },
         "Не найден файл rac.exe по пути ROOT|8.3.20.2180|bin|rac.exe", false, false},
        {"a version with its client and no service",
         [](RacFlow& t) {
             t.conf.Ver = "8.3.22.1709";
             t.host.processes.clear();
             // PathExist is not given the fake host, so this case needs a real file at the client
             // path. Its content does not matter.
             std::filesystem::create_directories(U8Path(t.bin));
             std::ofstream(U8Path(t.client)).put('\n');
         },
         "", false, true},
        {"no host name",
         [](RacFlow& t) { t.host.hostName = {{}, Error::New("gethostname: нет имени")}; },
         "gethostname: нет имени", false, false},
    };
    for (const Case& c : cases) {
        reset();
        c.setUp(*this);
        testing::internal::CaptureStdout();
        const Error f = CreateDB(host, conf);
        const std::string console = testing::internal::GetCapturedStdout();
        std::string want = c.err;
        // The root lies in a temporary folder and the separator depends on the platform, so the
        // table writes ROOT and | for them. ROOT|8.3.20.2180|bin|rac.exe becomes a native path
        // under oneCRoot.
        if (size_t at = want.find("ROOT"); at != std::string::npos)
            want.replace(at, 4, host.oneCRoot);
        std::replace(want.begin(), want.end(), '|', sep[0]);
        EXPECT_EQ(f.text(), want) << c.name;
        EXPECT_EQ(f.standsAlone(), c.standsAlone) << c.name;
        // Covers the progress messages on the console; the returned error is compared in full
        // above.
        EXPECT_EQ(console.find("cl-secret"), std::string::npos) << c.name;
        const auto calls = host.callsOf(client);
        // An assertion, not an expectation, because calls[0] is read next. A mismatch ends the
        // whole test, leaving the later cases unrun.
        ASSERT_EQ(calls.size(), c.runs ? 1u : 0u) << c.name;
        if (c.runs) {
            EXPECT_EQ(calls[0], join(own("on", "MSSQLServer"),
                                     {"HOST01:1545", kCluster, "--cluster-user=admin",
                                      "--cluster-pwd=cl-secret", "--date-offset=2000"}))
                << c.name;
        }
    }
}

// An empty server is this host in upper case; a named one is used as it is.
TEST_F(RacFlow, TheServiceAddressNamesTheHostWhenNoServerIsGiven) {
    // Both runs share one reset, so their calls pile up in order: the first with the empty server,
    // the second with the named one.
    reset();
    host.hostName = {"HOST01", {}};
    testing::internal::CaptureStdout();
    ASSERT_FALSE(CreateDB(host, conf));
    conf.Server = "srv1c";
    ASSERT_FALSE(CreateDB(host, conf));
    testing::internal::GetCapturedStdout();
    const auto calls = host.callsOf(client);
    ASSERT_EQ(calls.size(), 2u);
    // The twelve own options take indexes 0 to 11, which puts the service address at 12.
    EXPECT_EQ(calls[0][12], "HOST01:1545");
    EXPECT_EQ(calls[1][12], "srv1c:1545");
}

}  // namespace
}  // namespace velmor::rac

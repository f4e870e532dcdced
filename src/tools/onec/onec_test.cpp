/*
 * Checks how the client's argument list is built, how a run gets its log file, how the wait for
 * that log ends, and the whole creation flow against a machine played by FakeHost. The argument
 * and log tests call the functions directly and compare complete results. The flow tests script
 * what the client writes, prints and returns, run CreateDB, then judge the error, the recorded
 * client calls, the console text and logs/output.log. They change the process's working folder and
 * capture its standard output, so they rely on running one at a time within a process.
 */
#include "tools/onec/onec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "base/platform.h"
#include "logger/logger.h"
#include "tools/common/files_and_folders.h"
#include "base/test_support.h"
#include "tools/common/fake_host.h"
#include "tools/common/host.h"
#include "tools/common/onec_install.h"

namespace velmor::onec {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Takes as parameters just the values that decide which optional parts appear or what they say.
// The rest is fixed, because tail() spells those same values out literally; a change here has to
// be made there too.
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
    // Ref and DB both come from DbName, hence the same "buh" twice. Locale closes the list and is
    // the one part without a trailing semicolon.
    return {"Ref=buh;",           "LicDstr=Y;",        "DBMS=" + dbms + ";", "DBSrvr=sql01;",
            "DB=buh;",            "DBUID=_1CSrvUsr1;", "DBPwd=db-secret;",   "CrSQLDB=Y;",
            "Locale=ru_RU"};
}

// Head is taken by value, so a braced list can be passed straight in and extended without touching
// anything of the caller's.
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
    // User and password are tried together, separately and not at all, since ConnectionArgs tests
    // each for emptiness on its own. The last case pins that the Dbms comparison is
    // case-sensitive: "mssqlserver" gets no SQLYOffs part but is still passed on as written.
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
    // Comparing whole vectors makes a missing, extra or misplaced part fail alike.
    for (const Case& c : cases) EXPECT_EQ(ConnectionArgs(c.conf), c.want) << c.name;
}

TEST(OneCConnection, TheClientGetsTheCommandFirstAndTheLogAsOneLastItem) {
    const config::OneC c = group("srv1c", "admin", "cl-secret", "MSSQLServer", false);
    const Args args = ClientArgs(c, R"(C:\Temp\my dir\onec.log)");
    // The two extra items are the command and the log: 14 connection parts here give 16 arguments.
    // This has to be an ASSERT, because the range from begin() + 1 to end() - 1 below is valid
    // only with at least two items.
    ASSERT_EQ(args.size(), 2 + ConnectionArgs(c).size());
    EXPECT_EQ(args.front(), "CREATEINFOBASE");
    EXPECT_EQ(Args(args.begin() + 1, args.end() - 1), ConnectionArgs(c));
    // The folder name contains a space on purpose: the path must stay within the one item, with no
    // quotes added at this level.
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
        // The folder has a fixed name, so files of the previous case, or of a test run that was
        // cut short, are cleared before the case lays out its own.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& [name, text] : c.before)
            std::ofstream(dir / name, std::ios::binary) << text;
        const std::string folder = PathText(dir);

        std::vector<std::string> made;
        // The first run's file is still there when the second asks for one, so the second name has
        // to differ from it as well as from the files laid out before.
        for (int run = 0; run < 2; ++run) {
            Result<std::string> log = NewLogFile(folder);
            // On an error the value is empty, and substr with a start beyond its end would throw,
            // so the test stops here instead.
            ASSERT_FALSE(log.err) << c.name << ": " << log.err.text();
            const std::string name = log.value.substr(folder.size() + 1);
            EXPECT_EQ(log.value.substr(0, folder.size() + 1), folder + sep) << c.name;
            // The expected length is 25: 5 for "onec-", 16 hex digits and 4 for ".log". Small
            // random numbers must therefore keep their leading zeros.
            EXPECT_EQ(name.size(), std::string("onec-0123456789abcdef.log").size()) << name;
            EXPECT_TRUE(name.starts_with("onec-") && name.ends_with(".log")) << name;
            for (const auto& before : c.before) EXPECT_NE(name, before.first) << c.name;
            // WaitForLog takes any size above zero as a written log, so a new file that was not
            // empty would end the wait before the client had reported.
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
    // Two levels are missing, so the file cannot be created. NewLogFile then finds nothing at the
    // path it tried, which rules out a name clash, and gives up after the first attempt instead of
    // using all 16.
    const std::string missing =
        PathText(fs::temp_directory_path() / "velmor-onec-no-such-folder" / "below");
    Result<std::string> log = NewLogFile(missing);
    ASSERT_TRUE(log.err);
    // Just the beginning of the message is compared, because the platform's own error text follows
    // it.
    EXPECT_NE(log.err.text().find("Не удалось создать лог файл 1С в папке " + missing),
              std::string::npos)
        << log.err.text();
}

// Gives each test a scratch folder named after the test, so that tests of this fixture do not meet
// in one folder. The log's path is set but the file is not created: a test starts with the log
// missing.
class LogWait : public testing::Test {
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
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The stream is a temporary, so the file is flushed and closed before write returns. An empty
    // text still creates the file, or truncates one that is there.
    void write(const std::string& text) { std::ofstream(U8Path(log_), std::ios::binary) << text; }

    fs::path dir_;
    std::string log_;
};

TEST_F(LogWait, AFileWrittenLaterEndsTheWait) {
    // The log goes through both states that must not end the wait, missing and empty, before it
    // gets its text after about 300 ms.
    std::thread client([this] {
        write("");  // created empty first, as a client that opens its log early
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        write("Создание информационной базы успешно завершено");
    });
    // The limit of 20 s is far above the 300 ms needed, so a slow machine does not fail the test;
    // a wait that works returns soon after the text appears.
    const Error err =
        WaitForLog(log_, std::chrono::milliseconds(20), std::chrono::milliseconds(20000));
    // The thread uses the fixture's members and writes into its folder, so it must end before
    // TearDown. Destroying a std::thread that is still joinable would also terminate the process.
    client.join();
    EXPECT_FALSE(err) << err.text();
}

TEST_F(LogWait, ANeverWrittenLogEndsTheWaitWithItsPath) {
    // The missing file has to come first, since write("") creates it for the second round. Both
    // must give the same outcome, because WaitForLog treats a failed size query like a size of
    // zero.
    for (bool empty : {false, true}) {
        if (empty) write("");
        const auto start = std::chrono::steady_clock::now();
        const Error err =
            WaitForLog(log_, std::chrono::milliseconds(20), std::chrono::milliseconds(250));
        ASSERT_TRUE(err) << empty;
        // The start is taken before the call, so the measured time cannot be shorter than the wait
        // itself: giving up before the limit fails here.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
        EXPECT_NE(err.text().find(log_), std::string::npos) << err.text();
    }
}


// A machine with the platform 8.3.22.1709 installed under a root of its own
// and its cluster manager running; the client 1cv8.exe is played by the fake
// host and writes its log as the real one does. Runs in a scratch working
// folder, since the flow logs to ./logs.
class CreateDBFlow : public testing::Test {
public:  // the cases of a table set the machine up through the fixture
    void SetUp() override {
        old_ = fs::current_path();
        fs::create_directories(dir_.path() / "work" / "logs");
        // The logs folder is created before this step, and the old working folder is remembered
        // for TearDown.
        fs::current_path(dir_.path() / "work");
        reset();
    }
    // Runs before the members are destroyed, so the process has left the scratch folder by the
    // time dir_ goes; Windows does not remove a folder that is some process's current one.
    void TearDown() override { fs::current_path(old_); }

    // Puts the machine back into its working state. SetUp calls it once and the table test before
    // each case, because a case may clear the processes or plant failures. The root is set before
    // the client's path is computed, since that path is built from the host.
    void reset() {
        host = FakeHost();
        host.oneCRoot = dir_.text() + sep + "1cv8";
        client = OneCProgramPath(host, "8.3.22.1709", "1cv8.exe");
        // Cuts off the separator and "1cv8.exe", 1 + 8 = 9 characters, leaving the version's bin
        // folder without a trailing separator.
        bin = client.substr(0, client.size() - 9);
        fs::create_directories(U8Path(bin));
        // FindClient checks that the client exists on disk, so a real file is needed although it
        // is never executed; the answer registered for its path plays the program.
        std::ofstream(U8Path(client)).put('\n');
        host.processes = {{"rmngr.exe", bin + sep + "rmngr.exe"}};
        // Anything else run is a mistake of the flow (or of the test).
        host.otherwise = [](const Args&) -> Result<std::string> {
            return {{}, Error::New("не та программа")};
        };
        // The empty server makes CreateDB ask the host for its name, which the "no host name" case
        // relies on.
        conf = group("", "admin", "cl-secret", "MSSQLServer", false);
    }

    // The client: writes logText (unless empty) to the file after "/Out ",
    // then prints output and ends with err.
    void clientAnswers(std::string logText, std::string output = "", Error err = {}) {
        // The answer runs later, inside CreateDB, so the texts and the error are captured by copy.
        // The fixture is captured by pointer, which lets the answer leave logPath for the checks.
        host.answers[client] = [=, this](const Args& args) -> Result<std::string> {
            // Skips the five characters of "/Out ". For "/Out /tmp/a.log" the path is
            // "/tmp/a.log".
            logPath = args.back().substr(5);
            if (!logText.empty()) std::ofstream(U8Path(logPath), std::ios::binary) << logText;
            return {output, err};
        };
    }

    static std::string read(const std::string& path) {
        std::ifstream in(U8Path(path), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The texts of the output log's lines.
    static Args outputLines() {
        Args lines;
        std::istringstream in(read("logs/output.log"));
        static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
        std::smatch m;
        // Keeps what follows the time stamp: "2024/01/02 10:20:30 text" becomes "text". Lines
        // without a stamp, such as the later lines of a multi-line message, are dropped. The
        // suffix is copied before the next getline changes the string that the match points into.
        for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, m, stamp)) lines.push_back(m.suffix());
        return lines;
    }

    testing_support::ScopedTempDir dir_{"velmor-onec-flow-"};
    fs::path old_;
    FakeHost host;
    const std::string sep{PathSeparator(NativeStyle())};
    std::string bin, client, logPath;
    config::OneC conf;
};

TEST_F(CreateDBFlow, FindRunWaitJudgeCleanUp) {
    const std::string success = "Создание информационной базы успешно завершено\r\n";
    const std::string failure = "Ошибка СУБД: нет доступа, DBPwd=db-secret;";
    // The setUp functions receive the fixture as a parameter and change it after reset().
    // standsAlone is true just for the two cases where the lookup of the running platform fails,
    // and clientRuns is false where CreateDB must return before starting the client.
    struct Case {
        const char* name;
        std::function<void(CreateDBFlow&)> setUp;
        std::string err;  // "" for success; "LOG" stands for the log's path
        bool standsAlone;
        bool clientRuns;
    };
    const Case cases[] = {
        {"success", [&](CreateDBFlow& t) { t.clientAnswers(success); }, "", false, true},
        {"the log says failure", [&](CreateDBFlow& t) { t.clientAnswers(failure); },
         "Ошибка СУБД: нет доступа, DBPwd=********;", false, true},
        {"the client failing",
         [&](CreateDBFlow& t) {
             t.clientAnswers("", "SPwd=cl-secret;\nНе удалось соединиться\n",
                             Error::New("программа завершилась с кодом 1"));
         },
         "\nВывод команды: SPwd=********;\nНе удалось соединиться\n\nОшибка: программа "
         "завершилась с кодом 1",
         false, true},
        {"no cluster manager running", [](CreateDBFlow& t) { t.host.processes.clear(); },
         "Ошибка: процесс rmngr.exe не найден среди запущенных процессов", true, false},
        {"the process list unavailable",
         [](CreateDBFlow& t) { t.host.listFailure = Error::New("CreateToolhelp32Snapshot: сбой"); },
         "При поиске процесса rmngr.exe произошла ошибка: CreateToolhelp32Snapshot: сбой", true,
         false},
        {"a version without its client",
         [](CreateDBFlow& t) {
             t.host.processes = {{"rmngr.exe", "/srv/8.3.24.1467/bin/rmngr.exe"}};
         },
         "Не могу найти 1С по пути ROOT|8.3.24.1467|bin|1cv8.exe", false, false},
        {"no host name",
         [](CreateDBFlow& t) { t.host.hostName = {{}, Error::New("gethostname: нет имени")}; },
         "gethostname: нет имени", false, false},
    };
    for (const Case& c : cases) {
        reset();
        c.setUp(*this);
        // Comes before each run, because the checks below read the first five lines of
        // logs/output.log as this case's and count its messages.
        logger::InitLogFiles();
        testing::internal::CaptureStdout();
        // No assertion stands between starting and ending the capture, so the capture is closed
        // before a check can report or leave the test.
        const Error f = CreateDB(host, conf);
        const std::string console = testing::internal::GetCapturedStdout();
        std::string want = c.err;
        // Expected paths are written without knowing the machine: ROOT gives way to the scratch
        // root, then each bar to the native separator. With "/" the text
        // "ROOT|8.3.24.1467|bin|1cv8.exe" ends in "/8.3.24.1467/bin/1cv8.exe".
        if (size_t at = want.find("ROOT"); at != std::string::npos)
            want.replace(at, 4, host.oneCRoot);
        std::replace(want.begin(), want.end(), '|', sep[0]);
        EXPECT_EQ(f.text(), want) << c.name;
        EXPECT_EQ(f.standsAlone(), c.standsAlone) << c.name;
        EXPECT_EQ(host.callsOf(client).size(), c.clientRuns ? 1u : 0u) << c.name;
        // The passwords are looked for in every case, as they could reach the console through the
        // logged command line as well as through the client's output. The masked error texts are
        // covered by the exact comparison above.
        EXPECT_EQ(console.find("cl-secret"), std::string::npos) << c.name;
        EXPECT_EQ(console.find("db-secret"), std::string::npos) << c.name;
        // Without a client run logPath was not set by this case and may still name an earlier
        // case's file, so the remaining checks would mean nothing.
        if (!c.clientRuns) continue;
        // The log is the run's own and goes whatever the verdict.
        EXPECT_FALSE(fs::exists(U8Path(logPath))) << c.name;
        const Args lines = outputLines();
        EXPECT_EQ(Args(lines.begin(), lines.begin() + 5),
                  (Args{"Начало создания базы", "Формирование аргументов", "Запуск создания базы",
                        "Версия 1С: 8.3.22.1709", "Запуск программы " + client}))
            << c.name;
        // Works in both directions: the success message must be the last line of a good run and
        // must not be the last line of a failed one.
        EXPECT_EQ(lines.back() == "База успешно создалась", c.err.empty()) << c.name;
        // A failing client makes CreateDB return before the wait. A log that reports failure is
        // still waited for and read, so that case has the line once.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Ждём логи"),
                  std::string(c.name) == "the client failing" ? 0 : 1)
            << c.name;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Лог файл " + logPath + " удалён"), 1)
            << c.name;
    }
}

// An empty server is this host in upper case, as the host names it.
TEST_F(CreateDBFlow, AnEmptyServerIsThisHost) {
    clientAnswers("Создание информационной базы успешно завершено");
    logger::InitLogFiles();
    host.hostName = {"HOST01", {}};
    testing::internal::CaptureStdout();
    ASSERT_FALSE(CreateDB(host, conf));
    // CreateDB takes its configuration by value, so the host name filled in by the first run did
    // not reach conf. Setting the server now shows that a given name is used as it is.
    conf.Server = "srv1c";
    ASSERT_FALSE(CreateDB(host, conf));
    testing::internal::GetCapturedStdout();
    const auto calls = host.callsOf(client);
    ASSERT_EQ(calls.size(), 2u);
    // The last item is left out because it holds the log's path, which is random for each run.
    EXPECT_EQ(Args(calls[0].begin(), calls[0].end() - 1),
              join({"CREATEINFOBASE", "Srvr=tcp://HOST01:1541;", "SUsr=admin;", "SPwd=cl-secret;",
                    "SQLYOffs=2000;", "SchJobDn=Y;"},
                   tail("MSSQLServer")));
    EXPECT_EQ(calls[1][1], "Srvr=tcp://srv1c:1541;");
}

// Two runs at once each read their own log: here the second run starts and
// ends while the first one's client is still running, and the first one's
// client writes its log only afterwards.
TEST_F(CreateDBFlow, TwoRunsAtOnceEachReadTheirOwnLog) {
    logger::InitLogFiles();
    // The copy shares the installed client's path but has its own answers and its own record of
    // calls, so the two runs can be scripted and checked separately.
    FakeHost second = host;
    second.answers[client] = [](const Args& args) -> Result<std::string> {
        std::ofstream(U8Path(args.back().substr(5))) << "Ошибка СУБД: база занята";
        return {};
    };
    Error inner;
    std::string innerLog;
    // The second run is nested in the first one's client call, which gives the overlap without
    // threads or timing. By then the outer run has made its log, still empty; with a shared file
    // the inner run would delete it and the outer verdict would rest on the wrong text.
    host.answers[client] = [&](const Args& args) -> Result<std::string> {
        inner = CreateDB(second, conf);
        innerLog = second.callsOf(client).at(0).back();
        std::ofstream(U8Path(args.back().substr(5))) << "Создание информационной базы успешно завершено";
        return {};
    };
    testing::internal::CaptureStdout();
    const Error outer = CreateDB(host, conf);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(outer) << outer.text();
    EXPECT_EQ(inner.text(), "Ошибка СУБД: база занята");
    // Both sides are the whole "/Out <log>" items, so they differ exactly when the log paths do.
    EXPECT_NE(innerLog, host.callsOf(client).at(0).back());
}

}  // namespace
}  // namespace velmor::onec

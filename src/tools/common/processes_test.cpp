#include "tools/common/processes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/common/fake_host.h"
#include "tools/common/host.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/test_support.h"
#include "logger/logger.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// The child program of these tests: velmor_probe, whose child-* commands
// behave in known ways on every system.
std::string probePath() {
    if (const char* p = std::getenv("VELMOR_PROBE"); p != nullptr && *p != '\0') return p;
    return VELMOR_PROBE_PATH;
}

// Runs in a scratch working folder, since RunProgram logs to ./logs.
class RunProgramTest : public testing::Test {
protected:
    void SetUp() override {
        // Absolute before the working folder changes.
        probe_ = PathText(fs::absolute(U8Path(probePath())));
        ASSERT_TRUE(fs::exists(U8Path(probe_))) << probe_;
        old_ = fs::current_path();
        dir_ = tmp_.path();
        fs::create_directories(dir_ / "logs");
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
    }

    // RunProgram with the console line captured into console.
    Result<std::string> run(const std::string& exec, const std::vector<std::string>& args,
                            const std::vector<std::string>& hidden = {}) {
        testing::internal::CaptureStdout();
        RealHost host;
        Result<std::string> r = RunProgram(host, logger::Logger("[Тест]"), exec, args, hidden);
        console = testing::internal::GetCapturedStdout();
        return r;
    }

    std::string outputLog() const {
        std::ifstream in(dir_ / "logs" / "output.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string probe_, console;
    testing_support::ScopedTempDir tmp_{"velmor-run-"};
    fs::path old_, dir_;
};

TEST_F(RunProgramTest, BothStreamsInTheOrderWritten) {
    Result<std::string> r = run(probe_, {"child-streams", "0"});
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "out 1\nerr 1\nout 2\nerr 2\n");
}

TEST_F(RunProgramTest, AFailureKeepsTheOutput) {
    Result<std::string> r = run(probe_, {"child-streams", "3"});
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find('3'), std::string::npos) << r.err.text();
    EXPECT_EQ(r.value, "out 1\nerr 1\nout 2\nerr 2\n");
}

TEST_F(RunProgramTest, EachArgumentArrivesWhole) {
    const std::vector<std::string> args = {
        "", "two words", "tab\there", "q\"uote", "\"", "trailing\\", "with blank\\",
        R"(\\server\share\)", R"(a\\"b)", "кириллица и пробел", "/S:\"D:\\1C Bases\\Base\"",
        "semi;colon&amp|pipe<lt>gt", "$HOME %PATH% `x`", "*"};
    std::vector<std::string> full = {"child-args"};
    full.insert(full.end(), args.begin(), args.end());
    Result<std::string> r = run(probe_, full);
    ASSERT_FALSE(r.err) << r.err.text();
    std::string want;
    for (const std::string& a : args) want += "[" + a + "]\n";
    EXPECT_EQ(r.value, want);
}

TEST_F(RunProgramTest, StandardInputIsEmpty) {
    Result<std::string> r = run(probe_, {"child-stdin"});
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "stdin 0\n");
}

TEST_F(RunProgramTest, ThePathIsTrimmedAndMayHoldBlanks) {
    // A copy of the child in a folder with a blank, named with a blank.
    const fs::path src = U8Path(probe_);
    const fs::path copy = dir_ / "my tools" / ("probe copy" + src.extension().string());
    fs::create_directories(copy.parent_path());
    fs::copy_file(src, copy);
    const std::string copyPath = PathText(copy);

    // As a ProcessPath line would give it: blanks and carriage returns around.
    Result<std::string> r = run("  " + copyPath + " \r\r\n", {"child-args", "x"});
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "[x]\n");
    EXPECT_EQ(console, "Запуск программы " + copyPath + "\n" + copyPath + " child-args x\n");
    EXPECT_NE(outputLog().find("[Тест][Инфо]"), std::string::npos);
    EXPECT_NE(outputLog().find(" Запуск программы " + copyPath + "\n"), std::string::npos)
        << outputLog();
}

TEST_F(RunProgramTest, TheConsoleLineHidesSecretsAndTheLogShowsOnlyThePath) {
    const std::string secret = "s3cr3t-пароль";
    Result<std::string> r = run(probe_, {"child-args", "/P", secret, "Srvr=x;Pwd=" + secret + ";"},
                                {"", secret});
    ASSERT_FALSE(r.err) << r.err.text();
    // The log line's echo, then the command line.
    EXPECT_EQ(console, "Запуск программы " + probe_ + "\n" + probe_ + " child-args /P " +
                           kHiddenMask + " Srvr=x;Pwd=" + kHiddenMask + ";\n");
    const std::string log = outputLog();
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find("child-args"), std::string::npos) << log;
    EXPECT_NE(log.find("Запуск программы " + probe_ + "\n"), std::string::npos) << log;
    // The child itself gets the real value.
    EXPECT_NE(r.value.find("[" + secret + "]"), std::string::npos);
}

TEST_F(RunProgramTest, AProgramThatCannotBeFoundIsAnError) {
    const std::string missing = PathText(dir_ / "no-such-dir" / "no-such-program");
    for (const std::string& exec : {missing, std::string("velmor-no-such-program")}) {
        Result<std::string> r = run(exec, {"a"});
        EXPECT_TRUE(r.err) << exec;
        EXPECT_EQ(r.value, "");
        EXPECT_EQ(console, "Запуск программы " + exec + "\n" + exec + " a\n");  // as given
        EXPECT_NE(outputLog().find("Запуск программы " + exec + "\n"), std::string::npos);
    }
}

TEST(IsAdministrator, FalseOffWindows) {
    if (platform::WindowsPaths()) GTEST_SKIP() << "the answer depends on the account";
    EXPECT_FALSE(RealHost().IsAdministrator());
}

// The lookup in the system's process list: the first listed process of the
// name, and the failures that callers tell apart (their own words for a
// process that does not run; the lookup's, standing alone, for the system's).
TEST(ProcessPath, TheFirstListedProcessAndTheFailures) {
    using platform::ImageFailure;
    const std::string rmngr = R"(C:\Program Files\1cv8\8.3.22.1709\bin\rmngr.exe)";
    const std::string other = R"(C:\Program Files\1cv8\8.3.24.1467\bin\rmngr.exe)";
    const std::string lookupFailed = "При поиске процесса rmngr.exe произошла ошибка: ";
    struct Case {
        const char* name;
        std::vector<FakeHost::Process> processes;
        std::string path, err;
        bool standsAlone;
    };
    const Case cases[] = {
        {"several: the first listed, letter case aside",
         {{"ragent.exe", R"(C:\x\ragent.exe)"}, {"RMNGR.EXE", rmngr}, {"rmngr.exe", other}},
         rmngr, "", false},
        {"one that ended meanwhile is passed over",
         {{"rmngr.exe", "", ImageFailure::Gone}, {"rmngr.exe", other}}, other, "", false},
        {"none running", {{"ragent.exe", R"(C:\x\ragent.exe)"}, {"rmngr.exe.bak", rmngr}}, "",
         "процесс rmngr.exe не найден среди запущенных процессов", false},
        {"the only one ended", {{"rmngr.exe", "", ImageFailure::Gone}}, "",
         "процесс rmngr.exe не найден среди запущенных процессов", false},
        // The first decides: another one readable later would be another
        // platform than the one an administrator's run would find.
        {"a service of another account",
         {{"rmngr.exe", "", ImageFailure::Denied}, {"rmngr.exe", other}}, "",
         lookupFailed + "нет прав прочитать путь к исполняемому файлу процесса (PID 4): "
                        "OpenProcess: Access is denied. Запустите velmor от имени администратора",
         true},
        {"unreadable for another reason",
         {{"ragent.exe", "C:\\x\\ragent.exe"}, {"rmngr.exe", "", ImageFailure::Other}}, "",
         lookupFailed + "не удалось прочитать путь к исполняемому файлу процесса (PID 8): "
                        "OpenProcess: Unspecified error",
         true},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.processes = c.processes;
        Result<std::string> r = ProcessPath(host, "rmngr.exe");
        EXPECT_EQ(r.value, c.path) << c.name;
        EXPECT_EQ(r.err.text(), c.err) << c.name;
        EXPECT_EQ(r.err.standsAlone(), c.standsAlone) << c.name;
        EXPECT_TRUE(host.calls.empty()) << c.name << ": no program is run to look";
    }

    FakeHost host;
    host.processes = {{"rmngr.exe", rmngr}};
    host.listFailure = Error::New("CreateToolhelp32Snapshot: Not enough memory resources");
    Result<std::string> r = ProcessPath(host, "rmngr.exe");
    EXPECT_EQ(r.err.text(), lookupFailed + "CreateToolhelp32Snapshot: Not enough memory resources");
    EXPECT_TRUE(r.err.standsAlone());
}

// The program is found through the host and run with the arguments as
// given; the output comes back with a failure.
TEST(RunProgram, GoesThroughTheHost) {
    FakeHost host;
    host.onPath["iisreset"] = "C:\\Windows\\System32\\iisreset.exe";
    host.answers["C:\\Windows\\System32\\iisreset.exe"] = [](const auto&) -> Result<std::string> {
        return {"Access is denied.\r\n", Error::New("программа завершилась с кодом 5")};
    };
    testing_support::ScopedTempDir dir("velmor-run-");
    fs::create_directories(dir.path() / "logs");
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    testing::internal::CaptureStdout();
    Result<std::string> r = RunProgram(host, logger::Logger("[Тест]"), " iisreset\r\n", {"/restart"}, {});
    fs::current_path(old);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Запуск программы iisreset\nC:\\Windows\\System32\\iisreset.exe /restart\n");
    EXPECT_EQ(r.value, "Access is denied.\r\n");
    EXPECT_EQ(r.err.text(), "программа завершилась с кодом 5");
    EXPECT_EQ(host.calls, (std::vector<FakeHost::Call>{
                              {"C:\\Windows\\System32\\iisreset.exe", {"/restart"}}}));
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

// The system's own list holds this process under its executable's file name,
// and the path of that executable; an id that no process has is gone.
TEST(ProcessList, HoldsThisProcessAndItsExecutable) {
    Result<std::vector<platform::ProcessEntry>> list = platform::ListProcesses();
    ASSERT_FALSE(list.err) << list.err.text();
    std::string image;
    for (const platform::ProcessEntry& p : list.value)
        if (p.pid == platform::ProcessId()) image = p.image;
    ASSERT_FALSE(image.empty());

    platform::ProcessImage self = platform::ProcessImagePath(platform::ProcessId());
    ASSERT_EQ(self.failure, platform::ImageFailure::None) << self.err.text();
    const fs::path path = U8Path(self.path);
    EXPECT_TRUE(path.is_absolute()) << self.path;
    EXPECT_EQ(PathText(path.filename()), image);
    EXPECT_TRUE(fs::is_regular_file(path)) << self.path;

    platform::ProcessImage none = platform::ProcessImagePath(2147483641);
    EXPECT_EQ(none.failure, platform::ImageFailure::Gone) << none.err.text();
    EXPECT_TRUE(none.err);
}

// What a download's leftovers are judged by: a live id (this process) runs,
// an id that no process can have (beyond Linux's pid_max, and odd where
// Windows ids are multiples of four) does not.
TEST(ProcessRunning, TellsALiveProcessFromAnIdNoneHas) {
    EXPECT_TRUE(platform::ProcessRunning(platform::ProcessId()));
    EXPECT_FALSE(platform::ProcessRunning(2147483641));
}

}  // namespace
}  // namespace velmor

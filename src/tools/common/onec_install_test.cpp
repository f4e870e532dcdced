#include "tools/common/onec_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "base/platform.h"
#include "base/test_support.h"
#include "logger/logger.h"
#include "tools/common/fake_host.h"

namespace velmor {
namespace {

struct PathCase {
    const char* path;  // as the process lookup gives it (untrimmed)
    const char* version;
    const char* folder;  // Windows rules
};

const PathCase kPaths[] = {
    {R"(C:\Program Files\1cv8\8.3.22.1709\bin\rmngr.exe)", "8.3.22.1709",
     R"(C:\Program Files\1cv8\8.3.22.1709\bin)"},
    // "86" is a run of digits too short to count.
    {R"(C:\Program Files (x86)\1cv8\8.3.22.1709\bin\rmngr.exe)", "8.3.22.1709",
     R"(C:\Program Files (x86)\1cv8\8.3.22.1709\bin)"},
    // Blanks and carriage returns around the path do not count.
    {"C:\\Program Files\\1cv8\\8.3.24.1467\\bin\\rmngr.exe      \r\r", "8.3.24.1467",
     R"(C:\Program Files\1cv8\8.3.24.1467\bin)"},
    // A longer run gives its first eleven characters.
    {R"(D:\1cv8\8.3.22.17091\bin\rmngr.exe)", "8.3.22.1709", R"(D:\1cv8\8.3.22.17091\bin)"},
    // A run of ten before the version folder does not count.
    {R"(D:\1C\20240101.5\8.3.23.1865\bin\rmngr.exe)", "8.3.23.1865",
     R"(D:\1C\20240101.5\8.3.23.1865\bin)"},
    // The leftmost run wins, even before the version folder.
    {R"(D:\1.2.3.4.5.6.7\8.3.23.1865\bin\rmngr.exe)", "1.2.3.4.5.6", R"(D:\1.2.3.4.5.6.7\8.3.23.1865\bin)"},
    // A ten-character version has no run of eleven.
    {R"(C:\Program Files\1cv8\8.3.9.2170\bin\rmngr.exe)", "", R"(C:\Program Files\1cv8\8.3.9.2170\bin)"},
    // Forward slashes and doubled separators come out cleaned.
    {"C:/Program Files/1cv8/8.3.22.1709/bin/rmngr.exe", "8.3.22.1709",
     R"(C:\Program Files\1cv8\8.3.22.1709\bin)"},
    {R"(C:\Program Files\\1cv8\8.3.22.1709\bin\\rmngr.exe)", "8.3.22.1709",
     R"(C:\Program Files\1cv8\8.3.22.1709\bin)"},
    {R"(\\srv\share\8.3.22.1709\bin\rmngr.exe)", "8.3.22.1709", R"(\\srv\share\8.3.22.1709\bin)"},
    {R"(C:\rmngr.exe)", "", R"(C:\)"},
    {"rmngr.exe", "", "."},
    {"", "", "."},
};

TEST(OneCPath, VersionAndFolderOfTheClusterManager) {
    for (const PathCase& c : kPaths) {
        EXPECT_EQ(OneCVersionFromPath(c.path), c.version) << c.path;
        EXPECT_EQ(OneCFolderFromPath(c.path, PathStyle::Windows), c.folder) << c.path;
    }
}

TEST(OneCPath, PosixFoldersKeepBackslashesAsCharacters) {
    EXPECT_EQ(OneCFolderFromPath("/opt/1cv8/8.3.22.1709/bin/rmngr.exe \r\r", PathStyle::Posix),
              "/opt/1cv8/8.3.22.1709/bin");
    EXPECT_EQ(OneCFolderFromPath("/rmngr.exe", PathStyle::Posix), "/");
    EXPECT_EQ(OneCFolderFromPath(R"(C:\x\rmngr.exe)", PathStyle::Posix), ".");
}

TEST(OneCPath, ProgramsUnderTheInstallRoot) {
    EXPECT_EQ(OneCProgramPath(R"(C:\Program Files\1cv8)", "8.3.20.2180", "rac.exe", PathStyle::Windows),
              R"(C:\Program Files\1cv8\8.3.20.2180\bin\rac.exe)");
    EXPECT_EQ(OneCProgramPath(R"(C:\Program Files\1cv8)", "8.3.22.1709", "1cv8.exe", PathStyle::Windows),
              R"(C:\Program Files\1cv8\8.3.22.1709\bin\1cv8.exe)");
    EXPECT_EQ(OneCProgramPath(R"(C:\Program Files\1cv8)", "", "1cv8.exe", PathStyle::Windows),
              R"(C:\Program Files\1cv8\\bin\1cv8.exe)");
    EXPECT_EQ(OneCProgramPath("/opt/1cv8", "8.3.20.2180", "rac.exe", PathStyle::Posix),
              "/opt/1cv8/8.3.20.2180/bin/rac.exe");
}

TEST(OneCPath, TheRealHostUsesTheStandardInstallFolder) {
    RealHost host;
    EXPECT_EQ(OneCProgramPath(host, "8.3.20.2180", "rac.exe"),
              platform::WindowsPaths() ? R"(C:\Program Files\1cv8\8.3.20.2180\bin\rac.exe)"
                                       : "/opt/1cv8/8.3.20.2180/bin/rac.exe");
}

// The running platform through the host's process list: the version and the folder
// with their log lines; every failure stands alone, since the caller ends
// the run with it as it is.
TEST(RunningPlatform, VersionAndFolderOrAFailureInItsOwnWords) {
    testing_support::ScopedTempDir dir("velmor-onec-");
    std::filesystem::create_directories(dir.path() / "logs");
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    struct Case {
        const char* name;
        std::vector<FakeHost::Process> processes;
        std::string version, folder, err;
    };
    const std::string bin = R"(C:\Program Files\1cv8\8.3.22.1709\bin)";
    const Case cases[] = {
        {"running", {{"ras.exe", "C:\\x\\ras.exe"}, {"rmngr.exe", bin + "\\rmngr.exe"}},
         "8.3.22.1709", bin, ""},
        {"not running", {{"ras.exe", "C:\\x\\ras.exe"}}, "", "",
         "Ошибка: процесс rmngr.exe не найден среди запущенных процессов"},
        {"not readable", {{"rmngr.exe", "", platform::ImageFailure::Denied}}, "", "",
         "При поиске процесса rmngr.exe произошла ошибка: нет прав прочитать путь к исполняемому "
         "файлу процесса (PID 4): OpenProcess: Access is denied. Запустите velmor от имени "
         "администратора"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.style = PathStyle::Windows;
        host.processes = c.processes;
        testing::internal::CaptureStdout();
        const logger::Logger log("[Тест]");
        Result<std::string> version = Get1CVersionWindows(host, log);
        Result<std::string> folder = Get1CFolder(host, log);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(version.value, c.version) << c.name;
        EXPECT_EQ(folder.value, c.folder) << c.name;
        EXPECT_EQ(version.err.text(), c.err) << c.name;
        EXPECT_EQ(folder.err.text(), c.err) << c.name;
        EXPECT_EQ(version.err.standsAlone(), !c.err.empty()) << c.name;
        EXPECT_EQ(folder.err.standsAlone(), !c.err.empty()) << c.name;
        EXPECT_EQ(console, c.err.empty() ? "Версия 1С: " + c.version + "\nПапка 1С: " + c.folder + "\n"
                                         : "")
            << c.name;
    }
    // A ten-character version names no client: said so, not a missing file.
    FakeHost host;
    host.processes = {{"rmngr.exe", R"(C:\1cv8\8.3.9.2170\bin\rmngr.exe   )"}};
    Result<std::string> version = Get1CVersionWindows(host, logger::Logger("[Тест]"));
    EXPECT_EQ(version.err.text(), R"(Не удалось определить версию 1С по пути C:\1cv8\8.3.9.2170\bin\rmngr.exe)");
    EXPECT_TRUE(version.err.standsAlone());
    std::filesystem::current_path(old);
}

}  // namespace
}  // namespace velmor

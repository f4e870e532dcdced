#include "tools/common/onec.h"

#include <gtest/gtest.h>

#include "base/platform.h"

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
    // wmic pads its rows with blanks and ends them with CR CR.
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

TEST(OneCPath, TheWindowsProgramUsesTheStandardInstallFolder) {
    if (!platform::WindowsPaths()) GTEST_SKIP() << "the POSIX build's root is the tests' choice";
    EXPECT_EQ(OneCProgramPath("8.3.20.2180", "rac.exe"),
              R"(C:\Program Files\1cv8\8.3.20.2180\bin\rac.exe)");
}

}  // namespace
}  // namespace velmor

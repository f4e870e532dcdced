/*
 * Checks the path text rules as tables of input and expected output, for the Windows and the POSIX
 * style in one run, so both sets are tested on whichever system builds it. The style goes in as an
 * argument and the program search asks a callback about files, so nothing here reads the disk. The
 * search tests fill a set of made-up files, build the folder list with the list splitter under
 * test, and then compare both the result and, for one name, the candidates that were asked about.
 * File name refusals are matched by a piece of the Russian reason.
 */
#include "base/path_rules.h"

#include <gtest/gtest.h>

#include <set>

namespace velmor {
namespace {

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

// One table row. The results compare as std::string against want, so by content and not by
// pointer; the loops print in on a failure, because the line number alone would not tell which row
// failed.
struct PathCase {
    PathStyle style;
    const char* in;
    const char* want;
};

TEST(PathRules, FileNameWithoutExt) {
    const PathCase cases[] = {
        {W, R"(D:\backup\base.bak)", "base"},
        {W, "archive.tar.gz", "archive.tar"},
        {W, R"(D:\dir.old\file)", "file"},
        {W, ".bak", "."},
        {W, "noext", "noext"},
        {W, "D:/backup/base.bak", "base"},
        {W, R"(D:\dir.old\)", "dir.old"},
        {W, R"(D:\backup\)", "backup"},
        {W, "base.", "base"},
        {W, "a.b/c.d", "c"},
        {W, "C:base.bak", "base"},
        {W, R"(\\server\share\base.bak)", "base"},
        {W, R"(D:\)", R"(\)"},
        {W, "///", R"(\)"},
        {W, "", "."},
        {P, "/var/backups/base.bak", "base"},
        {P, R"(D:\backup\base.bak)", R"(D:\backup\base)"},  // '\' is a name character
        {P, "dir.old/", "dir.old"},
        {P, ".bak", "."},
        {P, "/", "/"},
    };
    for (const PathCase& c : cases)
        EXPECT_EQ(FileNameWithoutExt(c.in, c.style), c.want) << c.in;
}

TEST(PathRules, ReplacePathSeparator) {
    const PathCase cases[] = {
        {W, "D:/backups", R"(D:\backups)"},
        {W, " D:/a//b/ ", R"( D:\a\\b\ )"},  // nothing trimmed or collapsed
        {W, R"(\\srv/share\x)", R"(\\srv\share\x)"},
        {W, "", ""},
        {P, R"(/a/b\c//d)", R"(/a/b\c//d)"},
    };
    for (const PathCase& c : cases)
        EXPECT_EQ(ReplacePathSeparator(c.in, c.style), c.want) << c.in;
}

// The two leading backslashes of \\server\share belong to the volume and survive, while POSIX has
// no volumes and "//a" shrinks to "/a". C:a\\b must not gain a separator after the colon, since
// that would turn a drive-relative path into an absolute one. A path with nothing left becomes
// ".", or the root if it began with one.
TEST(PathRules, CleanPath) {
    const PathCase cases[] = {
        {W, R"(D:\backups\\a.bak)", R"(D:\backups\a.bak)"},
        {W, R"(D:\backups\.\x\.\a.bak)", R"(D:\backups\x\a.bak)"},
        {W, "D:/backups/", R"(D:\backups)"},
        {W, R"(D:\..\x\..\y)", R"(D:\..\x\..\y)"},  // ".." is the file system's business
        {W, R"(.\a)", "a"},
        {W, ".", "."},
        {W, R"(\\server\share\\dir\.\f)", R"(\\server\share\dir\f)"},
        {W, R"(C:a\\b)", R"(C:a\b)"},
        {W, R"(\a\\b)", R"(\a\b)"},
        {P, "//a//b/./c/", "/a/b/c"},
        {P, "a/./b", "a/b"},
        {P, "./", "."},
        {P, "/", "/"},
        {P, "/./", "/"},
        {P, R"(a\\b)", R"(a\\b)"},
    };
    for (const PathCase& c : cases) EXPECT_EQ(CleanPath(c.in, c.style), c.want) << c.in;
}

TEST(PathRules, JoinPath) {
    EXPECT_EQ(JoinPath(R"(D:\b)", "x", W), R"(D:\b\x)");
    EXPECT_EQ(JoinPath(R"(D:\b\)", "x", W), R"(D:\b\x)");
    // Separators already in dir are not rewritten: the closing '/' counts as one on Windows, so no
    // backslash is added after it.
    EXPECT_EQ(JoinPath("D:/b/", "x", W), "D:/b/x");
    EXPECT_EQ(JoinPath("C:", "x", W), "C:x");  // relative to C:'s current folder
    EXPECT_EQ(JoinPath("/a", "x", P), "/a/x");
    EXPECT_EQ(JoinPath("/", "x", P), "/x");
    // Under POSIX rules "C:" is an ordinary folder name, so it gets a separator like any other.
    EXPECT_EQ(JoinPath("C:", "x", P), "C:/x");
}

TEST(PathRules, VolumesAndAbsolutePaths) {
    EXPECT_EQ(VolumeNameLength(R"(C:\x)", W), 2u);
    // The length stops before the separator that follows the share: 2 backslashes + "srv" (3) + 1
    // + "share" (5) = 11.
    EXPECT_EQ(VolumeNameLength(R"(\\srv\share\x)", W), 11u);
    EXPECT_EQ(VolumeNameLength("//srv/share", W), 11u);
    // A UNC volume needs both a server and a share. Here the share is missing, and in the next
    // case the server name is empty, so neither has a volume.
    EXPECT_EQ(VolumeNameLength(R"(\\srv)", W), 0u);
    EXPECT_EQ(VolumeNameLength(R"(\\\x\y)", W), 0u);
    EXPECT_EQ(VolumeNameLength(R"(C:\x)", P), 0u);

    EXPECT_TRUE(IsAbsolutePath(R"(C:\Windows)", W));
    EXPECT_TRUE(IsAbsolutePath(R"(\\srv\share)", W));
    EXPECT_FALSE(IsAbsolutePath("C:Windows", W));
    EXPECT_FALSE(IsAbsolutePath(R"(\Windows)", W));  // on the current drive
    EXPECT_FALSE(IsAbsolutePath(R"(.\bin)", W));
    EXPECT_FALSE(IsAbsolutePath("", W));
    EXPECT_TRUE(IsAbsolutePath("/usr/bin", P));
    EXPECT_FALSE(IsAbsolutePath("bin", P));
    EXPECT_FALSE(IsAbsolutePath(R"(C:\Windows)", P));
}

TEST(PathRules, SplitPathListAndExtensions) {
    using V = std::vector<std::string>;
    // The semicolon inside the quotes does not split, and the quotes themselves are dropped from
    // the item. The doubled semicolon yields an empty item, which the search later passes over.
    EXPECT_EQ(SplitPathList(R"(C:\a;"C:\Program Files;x";;D:\b)", W),
              (V{R"(C:\a)", R"(C:\Program Files;x)", "", R"(D:\b)"}));
    // A closing ':' gives one more empty item, yet a wholly empty list gives no items at all, as
    // the next check shows.
    EXPECT_EQ(SplitPathList("/a::/b:", P), (V{"/a", "", "/b", ""}));
    EXPECT_EQ(SplitPathList("", P), V{});
    EXPECT_EQ(ExecutableExtensions(".COM;.EXE;.Bat"), (V{".com", ".exe", ".bat"}));
    // A missing dot is added and an empty item is skipped, unlike in SplitPathList, where empty
    // items are kept.
    EXPECT_EQ(ExecutableExtensions("EXE;;.Cmd"), (V{".exe", ".cmd"}));
    EXPECT_EQ(ExecutableExtensions(""), (V{".com", ".exe", ".bat", ".cmd"}));
}

// The program search against a made-up set of files.
class SearchProgramTest : public testing::Test {
protected:
    // Runs the search with the default extensions, whose order (.com, .exe, .bat, .cmd) decides
    // between files of one folder. Lookups in files are exact and case-sensitive, so a candidate
    // with a doubled separator or another case would not be found.
    Result<std::string> search(std::string_view name, const std::vector<std::string>& path,
                               PathStyle style) {
        return SearchProgram(name, path, ExecutableExtensions(""), style,
                             [this](const std::string& f) {
                                 // Logged before the answer is given, so that misses are recorded
                                 // as well as the hit.
                                 asked.push_back(f);
                                 return files.count(f) > 0;
                             });
    }
    std::set<std::string> files;
    // Candidates in the order they were asked about. It grows over successive searches until a
    // test clears it.
    std::vector<std::string> asked;
};

TEST_F(SearchProgramTest, Windows) {
    // evil.exe and bin\evil.exe do exist in the set, so a search that tried the current folder or
    // the relative item "bin" would find them and fail the test. wmic.exe lies in two folders to
    // show that the order of the list decides.
    files = {R"(C:\Windows\System32\net.exe)", R"(C:\tools\wmic.bat)", R"(C:\tools\wmic.exe)",
             R"(D:\x\run.cmd)", R"(bin\evil.exe)", "evil.exe", R"(C:\Windows\System32\wmic.exe)"};
    // Holds an empty item, a relative one, a folder with a closing separator and a quoted one.
    const std::vector<std::string> list = SplitPathList(
        R"(;bin;C:\tools\;"C:\Windows\System32")", W);
    struct {
        const char* name;
        const char* want;  // empty: not found
    } cases[] = {
        {"net", R"(C:\Windows\System32\net.exe)"},
        {"wmic", R"(C:\tools\wmic.exe)"},  // first folder wins, .exe before .bat
        {"net.exe", R"(C:\Windows\System32\net.exe)"},
        {R"(D:\x\run)", R"(D:\x\run.cmd)"},  // a path is not searched, but gets extensions
        {R"(D:\x\run.cmd)", R"(D:\x\run.cmd)"},
        {R"(D:\x\missing)", ""},
        {"evil", ""},  // the current folder and relative PATH items are never searched
        {"", ""},
    };
    for (const auto& c : cases) {
        Result<std::string> r = search(c.name, list, W);
        EXPECT_EQ(r.value, c.want) << c.name;
        // An error must be set exactly when no program is expected; an empty value without an
        // error would fail here.
        EXPECT_EQ(static_cast<bool>(r.err), *c.want == '\0') << c.name;
    }
    // Drops the candidates of the table's searches, so the check below sees only those of this one
    // bare name.
    asked.clear();
    (void)search("evil", list, W);
    for (const std::string& f : asked) EXPECT_TRUE(IsAbsolutePath(f, W)) << f;
}

TEST_F(SearchProgramTest, Posix) {
    files = {"/usr/local/bin/tool", "/usr/bin/tool", "/usr/bin/ls", "bin/evil", "evil"};
    // Splits into "", "bin", ".", "/usr/local/bin" and "/usr/bin/"; only the last two are absolute
    // and get searched. The closing '/' of the last must not be doubled, or "/usr/bin/ls" would
    // not match.
    const std::vector<std::string> list = SplitPathList(":bin:.:/usr/local/bin:/usr/bin/", P);
    EXPECT_EQ(search("tool", list, P).value, "/usr/local/bin/tool");
    EXPECT_EQ(search("ls", list, P).value, "/usr/bin/ls");
    // "./x" is not in files: a POSIX name with a separator comes back without isProgram being
    // asked.
    EXPECT_EQ(search("./x", list, P).value, "./x");  // a path goes to the start as it is
    Result<std::string> evil = search("evil", list, P);
    EXPECT_TRUE(evil.err);
    Result<std::string> missing = search("no-such-tool", list, P);
    EXPECT_EQ(missing.value, "");
    ASSERT_TRUE(missing.err);
    EXPECT_NE(missing.err.text().find("\"no-such-tool\""), std::string::npos);
    EXPECT_NE(missing.err.text().find("PATH"), std::string::npos);
}

// Names Windows would keep under another name, open as a device, or put
// outside the folder; every one is refused on every system alike.
TEST(PathRules, CheckFileName) {
    struct NameCase {
        const char* name;
        const char* why;  // a piece of the reason; nullptr for a name that is fine
    };
    // Rows also pin which reason wins: "..." is refused for its trailing dot, not as a folder
    // reference. "nul .bak" is cut at the first dot to "nul ", then loses its blank and matches
    // NUL. The bytes C2 B9 and C2 B3 are superscript 1 and 3 in UTF-8. The literal after \x7f is
    // split because 'b' is a hex digit and would otherwise join the escape.
    const NameCase cases[] = {
        {"erp_latest.bak", nullptr},
        {"База 1С.bak", nullptr},
        {".hidden", nullptr},
        {"a..b", nullptr},
        {" leading blank.bak", nullptr},
        {"com0.bak", nullptr},   // only COM1-COM9 are devices
        {"COM10", nullptr},
        {"console.bak", nullptr},
        {"nul_copy.bak", nullptr},
        {"lpt", nullptr},
        {"CONIN", nullptr},
        {"", "пустое"},
        {".", "обозначение папки"},
        {"..", "обозначение папки"},
        {"a/b.bak", "разделитель пути"},
        {"a\\b.bak", "разделитель пути"},
        {"c:evil.bak", "двоеточие"},
        {"erp.bak:stream", "двоеточие"},
        {"a\tb", "управляющий символ"},
        {"a\nb", "управляющий символ"},
        {"a\x7f" "b", "управляющий символ"},
        {"what?.bak", "недопустимый в именах файлов Windows"},
        {"a*b", "недопустимый в именах файлов Windows"},
        {"a<b>c", "недопустимый в именах файлов Windows"},
        {"a|b", "недопустимый в именах файлов Windows"},
        {"a\"b", "недопустимый в именах файлов Windows"},
        {"erp.bak.", "кончается точкой или пробелом"},
        {"erp.bak ", "кончается точкой или пробелом"},
        {"...", "кончается точкой или пробелом"},
        {"CON", "CON в Windows — имя устройства"},
        {"aux", "AUX в Windows — имя устройства"},
        {"nul.bak", "NUL в Windows — имя устройства"},
        {"Prn.tar.gz", "PRN в Windows — имя устройства"},
        {"COM1.bak", "COM1 в Windows — имя устройства"},
        {"com9", "COM9 в Windows — имя устройства"},
        {"LPT5.bak", "LPT5 в Windows — имя устройства"},
        {"nul .bak", "NUL в Windows — имя устройства"},
        {"COM\xC2\xB9.bak", "имя устройства"},
        {"lpt\xC2\xB3", "имя устройства"},
        {"conout$.log", "CONOUT$ в Windows — имя устройства"},
        {"CONIN$", "CONIN$ в Windows — имя устройства"},
    };
    for (const NameCase& c : cases) {
        const Error err = CheckFileName(c.name);
        if (c.why == nullptr) {
            EXPECT_FALSE(err) << c.name << ": " << err.text();
            // A good name has no reason to compare, and c.why is null here, so it must not reach
            // the find below.
            continue;
        }
        // An assertion, not an expectation: it leaves the test at once, so later rows are not run
        // after a name is wrongly accepted.
        ASSERT_TRUE(err) << c.name;
        EXPECT_NE(err.text().find(c.why), std::string::npos) << c.name << ": " << err.text();
    }
}

}  // namespace
}  // namespace velmor

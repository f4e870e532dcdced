/*
 * Checks the naming rule, the checks on remote names, the building of the plan and the errors of a
 * run without files. Most tests are tables or literal values that need no disk; CollectBackups
 * reads real folders, so its test builds a small tree under the temporary directory and removes it
 * at the end. An Error is true when it holds a failure, hence EXPECT_FALSE for accepted input.
 * Several tests compare parts of the Russian messages, and NothingFound whole ones, so a reworded
 * message must be changed here as well.
 */
#include "tools/common/backup_sources.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/platform.h"

namespace velmor {
namespace {

TEST(CheckRemotePathPiece, RefusesDotSegmentsAndControlCharacters) {
    struct Case {
        std::string value;
        bool ok;
    };
    // The value with a zero byte is built with its length, 5. From the bare literal the string
    // would end at "nul", hold no control character and be accepted.
    const Case cases[] = {
        {"DB_backups", true},
        {"foo/bar", true},
        {"foo//bar/", true},      // empty segments are the server's business
        {"...", true},            // only "." and ".." move a path
        {"db..bak", true},
        {".hidden", true},
        {"Базы 1С", true},
        {"", true},
        {".", false},
        {"..", false},
        {"../../other-bucket/x", false},
        {"x/..", false},
        {"a/./b", false},
        {"a\tb", false},
        {"line\nbreak", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
    };
    for (const Case& c : cases) {
        const Error err = CheckRemotePathPiece("--dir-name", c.value);
        EXPECT_EQ(!err, c.ok) << '"' << c.value << "\": " << err.text();
        if (err) {
            // rfind from position 0 can match only at the start, so this asks that the message
            // open with the caller's label and the quoted value.
            EXPECT_EQ(err.text().rfind("--dir-name \"", 0), 0u) << err.text();
        }
    }
}

TEST(CheckDistinctRemoteNames, TwoFilesOnOneNameAreNamedInTheError) {
    EXPECT_FALSE(CheckDistinctRemoteNames({}));
    EXPECT_FALSE(CheckDistinctRemoteNames({{"bk/y.bak", "y_latest.bak"}, {"bk/z.bak", "z_latest.bak"}}));
    // The same file twice stores the same bytes twice: nothing is lost.
    EXPECT_FALSE(CheckDistinctRemoteNames({{"bk/y.bak", "bk_latest.bak"}, {"bk/y.bak", "bk_latest.bak"}}));

    // The first file has a name of its own and must not disturb the result; the clash is between
    // the second and the third.
    const Error err = CheckDistinctRemoteNames(
        {{"a/x.bak", "a_latest.bak"}, {"bk/y.bak", "bk_latest.bak"}, {"bk/z.bak", "bk_latest.bak"}});
    ASSERT_TRUE(err);
    for (const char* part : {"bk/y.bak", "bk/z.bak", "bk_latest.bak"})
        EXPECT_NE(err.text().find(part), std::string::npos) << err.text();
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

// One name rule for every store: the holding folder of a file at a root is
// the root itself, as the path's parent names it.
TEST(RemoteFileName, NamedFilesFoldersAndRoots) {
    struct Case {
        const char *local, *files, *folders, *postfix, *want;
    };
    // The folder of a file at a root is the separator itself, which the native path style writes
    // as a backslash on Windows and as a slash elsewhere.
    const bool win = platform::WindowsPaths();
    // The third row sets both lists, and the folder name wins. For a bare "y.bak" the holder is
    // ".", and with the extension the name is "..bak". In the last row both lists are blank, so
    // postfix and extension are dropped too and the name is empty.
    const Case cases[] = {
        {"bk/erp.bak", "bk/erp.bak", "", "latest", "erp_latest.bak"},
        {"bk/ERP/erp_1.bak", "", "bk/ERP", "latest", "ERP_latest.bak"},
        {"bk/y.bak", "bk/y.bak", "bk/ERP", "latest", "bk_latest.bak"},
        {"y.bak", "y.bak", "x", "", "..bak"},
        {"/y.bak", "/y.bak", "x", "latest", win ? "\\_latest.bak" : "/_latest.bak"},
        {"bk//y", "bk//y", "x", "p", "bk_p"},
        {"bk/y.bak", " ", "  ", "latest", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemoteFileName(c.local, {c.files, c.folders, c.postfix}), c.want) << c.local;
}

TEST(CollectBackups, NamedFilesFirstBlanksSkippedTwinsRefused) {
    // The random number keeps runs that share one temporary directory from meeting in the same
    // folder.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velmor-sources-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir / "ERP");
    std::filesystem::create_directories(dir / "Пусто" / "вложенная");
    std::ofstream(dir / "a.bak") << "a";
    std::ofstream(dir / "ERP" / "erp.bak") << "e";
    const std::string a = (dir / "a.bak").string(), erp = (dir / "ERP").string();
    const std::string empty = (dir / "Пусто").string();
    const logger::Logger log("[Тест]");

    // The file list splits into a.bak and two blank items, the folder list into a blank, the
    // folder without files and ERP. Two files and one empty folder must remain.
    Result<BackupPlan> got = CollectBackups({a + ", ,", " ," + empty + "," + erp, "latest"}, log);
    ASSERT_FALSE(got.err) << got.err.text();
    ASSERT_EQ(got.value.files.size(), 2u);
    // a.bak was named directly, yet it takes the name of the folder that holds it, because a
    // folder list is set as well.
    EXPECT_EQ(got.value.files[0].remote, dir.filename().string() + "_latest.bak");
    EXPECT_EQ(got.value.files[1].local, (dir / "ERP" / "erp.bak").string());
    EXPECT_EQ(got.value.files[1].remote, "ERP_latest.bak");
    // a folder that holds only folders gives no file: it is named, and no
    // blank path joins the files
    EXPECT_EQ(got.value.emptyFolders, std::vector<std::string>{empty});

    // a named file of ERP/ and ERP's newest file: both would be ERP_latest.bak
    std::ofstream(dir / "ERP" / "old.bak") << "o";
    got = CollectBackups({(dir / "ERP" / "old.bak").string(), erp, "latest"}, log);
    EXPECT_TRUE(got.err);
    std::filesystem::remove_all(dir);
}

TEST(CheckHasSource, OnlyAnItemThatIsNotBlankCounts) {
    struct Case {
        const char* files;
        const char* folders;
        bool has;
    } const cases[] = {
        {"", "", false},      {" ", "\t", false},       {" , ,", ",", false},
        {"a.bak", "", true},  {"", " ,D:\\B", true},    {" , b.bak", "", true},
    };
    for (const Case& c : cases) {
        const Error err = CheckHasSource({c.files, c.folders, "latest", "--file", "--dir"});
        EXPECT_EQ(!err, c.has) << "[" << c.files << "] [" << c.folders << "]";
        if (err) {
            EXPECT_NE(err.text().find("Нечего загружать"), std::string::npos) << err.text();
            // The brackets come from the message's own format, so this shows that the name of the
            // folder setting reaches the user.
            EXPECT_NE(err.text().find("(--dir)"), std::string::npos) << err.text();
        }
    }
}

TEST(NothingFound, NamesTheEmptyFoldersAndWhetherAnythingWent) {
    EXPECT_FALSE(NothingFound({}, 0));
    // Without empty folders there is no error whatever the count, even for the zero sent above.
    EXPECT_FALSE(NothingFound({}, 3));
    EXPECT_EQ(NothingFound({"D:\\A"}, 0).text(), "Нечего загружать: в папке D:\\A нет ни одного файла");
    // Two folders switch the wording to the plural; with files sent, the message below gives their
    // number first.
    EXPECT_EQ(NothingFound({"D:\\A", "E:\\B"}, 0).text(),
              "Нечего загружать: в папках D:\\A, E:\\B нет ни одного файла");
    EXPECT_EQ(NothingFound({"D:\\A"}, 2).text(),
              "Загружено файлов: 2, но в папке D:\\A нет ни одного файла: из неё ничего не загружено");
}

}  // namespace
}  // namespace velmor

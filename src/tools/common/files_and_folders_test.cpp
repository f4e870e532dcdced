/*
 * Runs the file helpers against real files in a scratch folder that is made anew for each test.
 * The fixture creates files with chosen modification times, so a search for the newest file has
 * one predictable answer, and it builds expected paths with the system's own separator. The search
 * tests come first: order of the walk, ties, epoch limit, links, failures. The later ones cover
 * existence, size, trimmed content and the line search with its length limit. Tests for links or
 * unreadable folders skip themselves where the system or account cannot set up the case.
 */
#include "tools/common/files_and_folders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/paths.h"
#include "base/run.h"
#include "base/test_support.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// A scratch folder that is also the working folder (the logs go to ./logs).
class FilesTest : public testing::Test {
protected:
    // The old working folder is remembered before the switch, because TearDown has to return to
    // it.
    void SetUp() override {
        old_ = fs::current_path();
        root_ = tmp_.path();
        fs::create_directories(root_ / "logs");
        fs::current_path(root_);
    }
    // The working folder is left first, since some systems refuse to remove a folder that is in
    // use as one. The loop body runs before the iterator descends, so a closed subfolder gets its
    // rights back just before it is entered. The scratch folder itself goes later, when tmp_ is
    // destroyed.
    void TearDown() override {
        fs::current_path(old_);
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(root_, ec))  // undo chmod 000
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }

    // The path of rel under the scratch folder, written the system's way.
    std::string at(const std::string& rel) const {
        return PathText((root_ / U8Path(rel)).make_preferred());
    }

    // A file with the modification time t (seconds since 1970, UTC).
    std::string file(const std::string& rel, std::int64_t t, const std::string& content = "x") {
        // The stream is a temporary that closes at the end of its statement. Only then is the time
        // set, as a later write would replace it with the current time.
        const fs::path p = root_ / U8Path(rel);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        setTime(p, t);
        return at(rel);
    }

    static void setTime(const fs::path& p, std::int64_t t) {
        // The file clock may count from another epoch than 1970, so the time is converted from the
        // system clock rather than cast.
        const std::chrono::sys_seconds s{std::chrono::seconds{t}};
        fs::last_write_time(p, fs::file_time_type::clock::from_sys(s));
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    testing_support::ScopedTempDir tmp_{"velmor-files-"};
    fs::path old_, root_;
};

constexpr std::int64_t T = 1700000000;  // 2023-11-14

// Although b.bak is created first, a.bak wins the tie: names decide the order, not creation. One
// second more is then enough to beat both.
TEST_F(FilesTest, LatestFileTiesGoToTheFirstInWalkOrder) {
    file("tree/b.bak", T);
    file("tree/a.bak", T);
    EXPECT_EQ(GetLatestFile(at("tree")).value, at("tree/a.bak"));

    file("tree/z/c.bak", T + 1);  // newer, deeper, last in order: still wins
    Result<std::string> r = GetLatestFile(at("tree"));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, at("tree/z/c.bak"));
}

TEST_F(FilesTest, LatestFileWalksInByteOrderDescendingOnTheWay) {
    // Byte order: "B" < "a" < "c" < "z" < "я"; the file in folder "a" comes before
    // "c.bak". (No two names differ only in case: Windows would take them as one.)
    file("tree/я.bak", T);
    // All files here share the time T, so each step adds a name that sorts before the previous
    // winner and must take its place. In UTF-8 "я" starts with a byte above "z" and therefore
    // loses to it.
    file("tree/z.bak", T);
    EXPECT_EQ(GetLatestFile(at("tree")).value, at("tree/z.bak"));
    file("tree/c.bak", T);
    file("tree/a/inner.bak", T);
    EXPECT_EQ(GetLatestFile(at("tree")).value, at("tree/a/inner.bak"));
    file("tree/B.bak", T);
    EXPECT_EQ(GetLatestFile(at("tree")).value, at("tree/B.bak"));
}

// Times 0 and -100000 give an empty result without an error, as if there were no file. Time 1 is
// the smallest that can win.
TEST_F(FilesTest, LatestFileNeverChoosesTimesAtOrBeforeTheEpoch) {
    file("tree/zero.bak", 0);
    file("tree/before.bak", -100000);
    Result<std::string> r = GetLatestFile(at("tree"));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, "");
    file("tree/z/one.bak", 1);
    EXPECT_EQ(GetLatestFile(at("tree")).value, at("tree/z/one.bak"));
}

// The folders were modified just now, yet their own times do not count; only files are candidates.
TEST_F(FilesTest, LatestFileOfFoldersOnlyIsEmpty) {
    fs::create_directories(root_ / "tree/a/b");
    fs::create_directories(root_ / "tree/c");
    Result<std::string> r = GetLatestFile(at("tree"));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, "");
}

TEST_F(FilesTest, LatestFileOfAMissingFolderIsTheFileSystemsError) {
    Result<std::string> r = GetLatestFile(at("missing"));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.value, "");
    EXPECT_NE(r.err.text().find(at("missing")), std::string::npos) << r.err.text();
}

// The epoch rule holds for a file given directly too: with time 0 it is not its own result.
TEST_F(FilesTest, LatestFileOfAFileIsThatFile) {
    const std::string f = file("single.bak", T);
    EXPECT_EQ(GetLatestFile(f).value, f);
    file("old.bak", 0);
    EXPECT_EQ(GetLatestFile(at("old.bak")).value, "");
}

TEST_F(FilesTest, LatestFilePathIsJoinedAndCleaned) {
    file("tree/sub/a.bak", T);
    // Forward slashes, a doubled separator and "." elements in the folder given.
    const std::string messy = PathText(root_) + "/tree//./sub/";
    Result<std::string> r = GetLatestFile(messy);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, at("tree/sub/a.bak"));
}

TEST_F(FilesTest, LatestFileCountsLinksWithTheirOwnTime) {
    // Far-future files, so a link made now is older than any of them.
    const std::int64_t future = T + 100LL * 365 * 24 * 3600;
    // Here a_link sorts before z_real, so a walk that followed it would meet the same newest file
    // there first and return the wrong path. The hundred years come to 3,153,600,000 seconds, more
    // than 32 signed bits hold, hence the LL in the sum.
    file("tree/old.bak", future);
    file("tree/z_real/new.bak", future + 100);
    std::error_code ec;
    fs::create_directory_symlink(root_ / "tree/z_real", root_ / "tree/a_link", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    // Followed, a_link/new.bak would come first in the walk.
    EXPECT_EQ(GetLatestFile(at("tree")).value, at("tree/z_real/new.bak"));

    // A link to an old file: its own (new) time counts, not the target's.
    file("links/a.bak", T + 1);
    // Were the target's time T used for the link, a.bak with T + 1 would win. The link's own time
    // is the moment of its creation, which is later than both.
    file("links/target.bak", T);
    fs::create_symlink(root_ / "links/target.bak", root_ / "links/link", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(GetLatestFile(at("links")).value, at("links/link"));
}

TEST_F(FilesTest, LatestFileStopsAtAnUnreadableFolderWithoutAPartialResult) {
    // By the time the walk reaches folder b it has already seen a.bak, so an empty value shows
    // that the candidate is dropped on an error.
    file("tree/a.bak", T);
    file("tree/b/c.bak", T - 1);
    fs::permissions(root_ / "tree/b", fs::perms::none);
    std::error_code ec;
    // Some accounts and systems still read a folder without permissions; the probe finds that out,
    // as no error could be expected then.
    fs::directory_iterator probe(root_ / "tree/b", ec);
    if (!ec) GTEST_SKIP() << "the folder stays readable for this account";
    Result<std::string> r = GetLatestFile(at("tree"));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.value, "");
    EXPECT_NE(r.err.text().find(at("tree/b")), std::string::npos) << r.err.text();
}

TEST_F(FilesTest, ExistenceSizeAndContentUseTheTrimmedOrTheGivenPath) {
    // The size counts the raw bytes: 4 in the first line, 14 in the second and 2 in the last make
    // 20. Trimming affects the content alone and keeps the inner tab.
    const std::string f = file("data.txt", T, "  \r\n hello\tworld \n\t\n");
    EXPECT_EQ(GetFileSize(f).value, 20);
    EXPECT_EQ(GetFileContent(f).value, "hello\tworld");

    // With a blank in front the three helpers part ways: PathExist trims it and finds the file,
    // while the other two go on to open the untrimmed path and fail.
    const std::string blankFirst = " " + f;
    Result<bool> exists = PathExist(blankFirst);
    EXPECT_TRUE(exists.value);
    EXPECT_FALSE(exists.err);
    Result<std::int64_t> size = GetFileSize(blankFirst);
    EXPECT_TRUE(size.err);
    EXPECT_EQ(size.value, 0);
    Result<std::string> content = GetFileContent(blankFirst);
    EXPECT_TRUE(content.err);
    EXPECT_EQ(content.value, "");

    for (const std::string& missing : {at("missing.txt"), at("missing/x.txt")}) {
        Result<bool> e = PathExist(missing);
        EXPECT_FALSE(e.value);
        EXPECT_TRUE(e.err);
        EXPECT_TRUE(GetFileSize(missing).err);
        EXPECT_TRUE(GetFileContent(missing).err);
    }
}

TEST_F(FilesTest, ContentIsTrimmedOfUnicodeWhiteSpace) {
    Result<std::string> onlyLineEnds = GetFileContent(file("ends.txt", T, "\r\n\n\r\n"));
    EXPECT_FALSE(onlyLineEnds.err);
    EXPECT_EQ(onlyLineEnds.value, "");
    // The bytes are a no-break space in front and an ideographic space behind. The literal is
    // split after \xA0 because the compiler would otherwise read the following "1C" as more hex
    // digits.
    EXPECT_EQ(GetFileContent(file("u.txt", T, "\xC2\xA0" "1C:Предприятие\xE3\x80\x80\n")).value,
              "1C:Предприятие");
    EXPECT_EQ(GetFileSize(file("empty.txt", T, "")).value, 0);
}

TEST_F(FilesTest, FindAfterString) {
    // For "DocumentRoot " the commented line fails because it begins with "#", the lower-case one
    // because case matters, and the last one comes too late. The indented line matches since it is
    // trimmed first, which also removes its trailing blanks.
    const std::string conf = file("httpd.conf", T,
                                  "# DocumentRoot \"C:/commented\"\r\n"
                                  "ServerRoot \"C:/Apache24\"\r\n"
                                  "documentroot \"C:/wrong case\"\r\n"
                                  "   DocumentRoot \"C:/Apache24/htdocs\"   \r\n"
                                  "DocumentRoot \"C:/second\"\n"
                                  "  Listen 80");
    struct {
        const char* search;
        const char* want;
    } cases[] = {
        {"DocumentRoot ", "\"C:/Apache24/htdocs\""},
        {"ServerRoot", " \"C:/Apache24\""},
        {"Listen ", "80"},  // last line, no line feed
        {"ErrorLog ", ""},
        {"#", " DocumentRoot \"C:/commented\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindAfterStringInTextFile(conf, c.search).value, c.want) << c.search;
}

TEST_F(FilesTest, FindAfterStringStopsAtALineTooLongForTheBuffer) {
    // A line and its line feed share 65,536 bytes of buffer.
    const std::string fits(65535, 'a'), tooLong(65536, 'a');
    // The limit counts what precedes the line feed: 65,535 bytes pass, and so do 65,534 with a
    // carriage return. One byte more ends the search, so the key on the next line stays unfound.
    EXPECT_EQ(FindAfterStringInTextFile(file("fits.txt", T, fits + "\nKey v"), "Key ").value,
              "v");
    EXPECT_EQ(FindAfterStringInTextFile(file("fits-crlf.txt", T, fits.substr(1) + "\r\nKey v"),
                                        "Key ").value,
              "v");
    EXPECT_EQ(FindAfterStringInTextFile(file("long.txt", T, tooLong + "\nKey v"), "Key ").value,
              "");
    // Without a line feed the limit is the same: "Key " plus 65,531 bytes is found, plus 65,532 it
    // is not.
    EXPECT_EQ(FindAfterStringInTextFile(file("last.txt", T, "x\nKey " + fits.substr(4)), "Key ").value,
              fits.substr(4));
    EXPECT_EQ(FindAfterStringInTextFile(file("lastlong.txt", T, "x\nKey " + fits.substr(3)),
                                        "Key ").value,
              "");
}

TEST_F(FilesTest, FindAfterStringFailsWhenTheFileCannotBeOpened) {
    const std::string missing = at("missing.conf");
    Result<std::string> r = FindAfterStringInTextFile(missing, "DocumentRoot ");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.text().starts_with("Ошибка открытия файла: ")) << r.err.text();
    EXPECT_NE(r.err.text().find(missing), std::string::npos) << r.err.text();
}

}  // namespace
}  // namespace velmor

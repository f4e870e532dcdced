// Paths longer than MAX_PATH, with Cyrillic names, written with backslashes,
// forward slashes or relative to the working folder: the file helpers and the
// files of the transfers work on them, and texts shown to the user keep the
// path as it was given.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tools/common/files_and_folders.h"
#include "base/path_rules.h"
#include "base/platform.h"
#include "base/run.h"
#include "base/test_support.h"
#include "base/wide.h"

namespace velmor {
namespace {

using platform::Narrow;
using platform::SystemPath;
using platform::Widen;

constexpr std::int64_t T = 1700000000;  // 2023-11-14

// Gives the same path as a user might type it with forward slashes.
std::string slashed(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// The buffer is far larger than MAX_PATH, so a long working folder fits. The call returns the
// length without the terminating null, and the resize cuts the string to exactly that.
std::string currentFolder() {
    std::wstring buf(32768, L'\0');
    buf.resize(::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data()));
    return Narrow(buf);
}

// Removes a folder tree whose paths may be long.
void removeTree(const std::string& path) {
    std::vector<platform::DirEntry> entries;
    if (platform::ListFolder(path, entries)) return;
    // Windows removes only empty folders, so the contents go first, deepest level before its
    // parent. A folder that cannot be listed is left as it is.
    for (const platform::DirEntry& e : entries) {
        const std::string p = path + "\\" + e.name;
        if (e.isDir)
            removeTree(p);
        else
            (void)platform::RemoveFile(p);
    }
    ::RemoveDirectoryW(SystemPath(path).c_str());
}

// A scratch folder in the temporary folder, also the working folder (the
// logs go to ./logs), holding a tree deeper than MAX_PATH.
class LongPaths : public testing::Test {
protected:
    void SetUp() override {
        old_ = currentFolder();
        root_ = tmp_.text();
        makeFolder(root_ + "\\logs");
        // The short root becomes the working folder, not the deep one: the process's working
        // folder is itself bound by MAX_PATH.
        ASSERT_TRUE(::SetCurrentDirectoryW(Widen(root_).c_str()));
        deep_ = root_;
        // The length is measured in UTF-16 units, as Windows counts it; the UTF-8 text is longer
        // because a Cyrillic letter takes two bytes. A level adds 37 units while its number has
        // one digit, and the loop ends past 300, well over the 260 of MAX_PATH. Folders are made
        // one by one since CreateDirectoryW does not create missing parents.
        for (int level = 1; Widen(deep_).size() <= 300; ++level) {
            deep_ += "\\Резервные копии " + std::to_string(level) + " — база бухгалтерии";
            makeFolder(deep_);
        }
        // The extra 1 skips the separator, which would otherwise make the path start at the root
        // of the drive.
        relativeDeep_ = deep_.substr(root_.size() + 1);
    }
    // The tree is too deep for the helper's own removal; it is emptied here.
    void TearDown() override {
        ::SetCurrentDirectoryW(Widen(old_).c_str());
        // This must follow the return to the old working folder, because Windows does not remove a
        // folder that a process is working in.
        removeTree(root_);
    }

    static void makeFolder(const std::string& path) {
        ASSERT_TRUE(::CreateDirectoryW(SystemPath(path).c_str(), nullptr))
            << path << ": error " << ::GetLastError();
    }

    // Writes a new file through the platform layer and sets its modification
    // time (seconds since 1970, UTC).
    static void writeFile(const std::string& path, std::string_view content, std::int64_t mtime) {
        Result<platform::File> f = platform::File::CreateNew(path);
        ASSERT_FALSE(f.err) << f.err.text();
        ASSERT_FALSE(f.value.Write(content.data(), content.size()));
        // The file is closed before it is opened again below: that second open shares with nobody
        // and would fail beside another open handle.
        ASSERT_FALSE(f.value.Close());
        HANDLE h = ::CreateFileW(SystemPath(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
        // FILETIME counts steps of 100 nanoseconds from 1601, so seconds are multiplied by
        // 10,000,000 and the distance to 1970 is added. T gives 17,000,000,000,000,000 +
        // 116,444,736,000,000,000 = 133,444,736,000,000,000, which is then split into its low and
        // high 32 bits.
        const std::uint64_t ticks =
            static_cast<std::uint64_t>(mtime) * 10000000 + 116444736000000000ULL;
        FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
        ::CloseHandle(h);
    }

    static std::string readAll(const std::string& path) {
        Result<std::string> data = platform::ReadFile(path, 1 << 20);
        EXPECT_FALSE(data.err) << data.err.text();
        return data.value;
    }

    testing_support::ScopedTempDir tmp_{"velmor-длинные-пути-"};
    std::string old_, root_, deep_, relativeDeep_;
};

TEST_F(LongPaths, TheSystemCallGetsTheFullExtendedForm) {
    const std::wstring wideDeep = Widen(deep_);
    ASSERT_GT(wideDeep.size(), 300u);
    ASSERT_TRUE(IsAbsolutePath(deep_, PathStyle::Windows)) << deep_;
    // For a network path the two leading backslashes are replaced by \\?\UNC\, which is why the
    // expected value takes the text from its third character on.
    const std::string longUnc = R"(\\fileserver\backups\)" + relativeDeep_;
    const struct {
        const char* name;
        std::string in;
        std::wstring want;
    } cases[] = {
        {"long, backslashes", deep_, L"\\\\?\\" + wideDeep},
        {"long, forward slashes", slashed(deep_), L"\\\\?\\" + wideDeep},
        {"long, with . and ..", deep_ + "\\.\\x\\..\\файл.bak",
         L"\\\\?\\" + wideDeep + L"\\файл.bak"},
        {"long once made full", relativeDeep_, L"\\\\?\\" + wideDeep},
        {"short relative", "x/../файл.bak", Widen(root_ + "\\файл.bak")},
        {"short absolute", root_ + "/logs", Widen(root_ + "\\logs")},
        {"long UNC", longUnc, L"\\\\?\\UNC\\" + Widen(longUnc.substr(2))},
        {"extended already", "\\\\?\\" + deep_, L"\\\\?\\" + wideDeep},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemPath(c.in), c.want) << c.name;
}

TEST_F(LongPaths, FileHelpersOnADeepCyrillicTree) {
    // Three times a minute apart: the newest file lies one folder deeper than the one with T,
    // beside the oldest, so the search has to descend to find it.
    writeFile(deep_ + "\\старая копия.bak", "old", T);
    makeFolder(deep_ + "\\Новая папка");
    const std::string content =
        "  \r\nServerRoot \"C:/Apache24\"\r\n  DocumentRoot \"D:/Сайты\"  \r\n";
    writeFile(deep_ + "\\Новая папка\\свежая копия.bak", content, T + 60);
    writeFile(deep_ + "\\Новая папка\\ещё старее.bak", "older", T - 60);

    // Results take over separators but not the prefix or the full form: forward slashes come back
    // as backslashes, and a relative folder gives a relative result.
    const struct {
        const char* name;
        std::string folder;  // the deep folder as the user writes it
        std::string shown;   // how results write it
    } forms[] = {
        {"backslashes", deep_, deep_},
        {"forward slashes", slashed(deep_), deep_},
        {"relative to the working folder", relativeDeep_, relativeDeep_},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        Result<std::string> latest = GetLatestFile(f.folder);
        EXPECT_FALSE(latest.err) << latest.err.text();
        EXPECT_EQ(latest.value, f.shown + "\\Новая папка\\свежая копия.bak");

        // The forward slashes added here mix both separators in one path for the backslash and
        // relative forms.
        const std::string file = f.folder + "/Новая папка/свежая копия.bak";
        Result<bool> exists = PathExist(file);
        EXPECT_TRUE(exists.value);
        EXPECT_FALSE(exists.err) << exists.err.text();
        EXPECT_TRUE(PathExist(" " + f.folder + " ").value);
        Result<std::int64_t> size = GetFileSize(file);
        EXPECT_FALSE(size.err) << size.err.text();
        EXPECT_EQ(size.value, static_cast<std::int64_t>(content.size()));
        Result<std::string> text = GetFileContent(file);
        EXPECT_FALSE(text.err) << text.err.text();
        // Only the outer white space is gone; the line end and the indent between the two lines
        // stay. The line search then trims its own line, which removes the blanks after the
        // closing quote.
        EXPECT_EQ(text.value, "ServerRoot \"C:/Apache24\"\r\n  DocumentRoot \"D:/Сайты\"");
        EXPECT_EQ(FindAfterStringInTextFile(file, "DocumentRoot ").value, "\"D:/Сайты\"");

        // Only "not found" is absence; the error names the path as given.
        for (const std::string& missing :
             {f.folder + "/нет такого.bak", f.folder + "/нет такой папки/копия.bak"}) {
            Result<bool> e = PathExist(missing);
            EXPECT_FALSE(e.value) << missing;
            ASSERT_TRUE(e.err) << missing;
            EXPECT_NE(e.err.text().find(missing), std::string::npos) << e.err.text();
            EXPECT_EQ(e.err.text().find("\\\\?\\"), std::string::npos) << e.err.text();
            EXPECT_TRUE(GetFileSize(missing).err);
            EXPECT_TRUE(GetFileContent(missing).err);
        }
    }
}

TEST_F(LongPaths, AnUnopenableDeepFileIsAnErrorNamingThePathAsGiven) {
    // The whole path is in forward slashes, so finding it unchanged in the message shows that
    // neither the cleaned nor the prefixed form leaks into it.
    const std::string missing = slashed(deep_) + "/httpd.conf";
    Result<std::string> r = FindAfterStringInTextFile(missing, "DocumentRoot ");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.text().starts_with("Ошибка открытия файла: open " + missing + ": "))
        << r.err.text();
}

// What a download does with its file (a new part file beside the target, put
// in the target's place) and what an upload and the logs do with theirs.
TEST_F(LongPaths, TransferFilesOpenWriteReplaceAndRemove) {
    // The part file is written with backslashes and the target with forward slashes, so the rename
    // below gets one of each.
    const std::string part = deep_ + "\\.velmor-0123456789abcdef.part";
    const std::string target = slashed(deep_) + "/база ЗУП.bak";
    writeFile(target, "previous content", T);

    {
        Result<platform::File> f = platform::File::CreateNew(part);
        ASSERT_FALSE(f.err) << f.err.text();
        const std::string body(70000, 'z');
        ASSERT_FALSE(f.value.Write(body.data(), body.size()));
        ASSERT_FALSE(f.value.Close());
    }
    // Creating a file that exists must fail, so that one download cannot overwrite the part file
    // of another.
    Result<platform::File> again = platform::File::CreateNew(part);
    ASSERT_TRUE(again.err) << "created twice";
    EXPECT_NE(again.err.text().find(part), std::string::npos) << again.err.text();
    EXPECT_EQ(again.err.text().find("\\\\?\\"), std::string::npos) << again.err.text();

    // The target already holds other content here, so this is a replacement and not just a move;
    // the part name must be gone afterwards.
    ASSERT_FALSE(platform::ReplaceByRename(part, target));
    EXPECT_FALSE(PathExist(part).value);
    {
        Result<platform::File> f = platform::File::OpenRead(target);
        ASSERT_FALSE(f.err) << f.err.text();
        EXPECT_EQ(f.value.Size().value, 70000);
        // The buffer is larger than the file, so surplus bytes would show up in the total. A read
        // may return less than asked, hence the loop, which ends at a read of zero bytes.
        std::string got(80000, '\0');
        std::int64_t total = 0;
        for (;;) {
            Result<std::int64_t> n = f.value.Read(got.data() + total, got.size() - total);
            ASSERT_FALSE(n.err) << n.err.text();
            if (n.value == 0) break;
            total += n.value;
        }
        EXPECT_EQ(total, 70000);
        EXPECT_EQ(got.substr(0, 70000), std::string(70000, 'z'));
    }

    // The logs folder, made again on every run, and a file standing in its place.
    const std::string logs = deep_ + "\\logs";
    // Making the folder again, in the other spelling, succeeds because it is already a folder. A
    // file under that name is an error instead.
    ASSERT_FALSE(platform::MakeFolder(logs)) << platform::MakeFolder(logs).text();
    EXPECT_FALSE(platform::MakeFolder(slashed(logs)));
    ASSERT_FALSE(platform::CreateEmptyFile(deep_ + "\\занято"));
    Error taken = platform::MakeFolder(deep_ + "\\занято");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken.text().rfind("mkdir " + deep_ + "\\занято: ", 0), 0u) << taken.text();

    const std::string log = deep_ + "\\журнал.log";
    ASSERT_FALSE(platform::CreateEmptyFile(log));
    // The second append must land behind the first line, not replace it.
    ASSERT_FALSE(platform::AppendFile(log, "строка 1\n"));
    ASSERT_FALSE(platform::AppendFile(log, "строка 2\n"));
    EXPECT_EQ(readAll(log), "строка 1\nстрока 2\n");

    // Removing can be repeated without an error, while opening the removed file is one, and its
    // text keeps the target's forward slashes.
    ASSERT_FALSE(platform::RemoveFile(target));
    EXPECT_FALSE(PathExist(target).value);
    EXPECT_FALSE(platform::RemoveFile(target)) << "a missing file is no error";
    Result<platform::File> gone = platform::File::OpenRead(target);
    ASSERT_TRUE(gone.err);
    EXPECT_EQ(gone.err.text().rfind("open " + target + ": ", 0), 0u) << gone.err.text();
}

}  // namespace
}  // namespace velmor

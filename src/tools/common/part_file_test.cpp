#include "tools/common/part_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "base/platform.h"
#include "base/test_support.h"

namespace velmor {
namespace {

// Only a name made the way a download makes its temporary file is taken for
// one: anything else in the folder is the user's and is never removed.
TEST(PartFile, DownloadPartNamesAreReadExactlyAsTheyAreMade) {
    const std::string host = "SRV-1C";
    struct Case {
        const char* name;
        std::int64_t owner;
    } cases[] = {
        {".velmor-SRV-1C-4242-0123456789abcdef.part", 4242},
        {".velmor-SRV-1C-1-ffffffffffffffff.part", 1},
        {".velmor-SRV-1C-4242-my_backup_copy_1.part", -1},   // 16 characters, no hex
        {".velmor-SRV-1C-4242-0123456789ABCDEF.part", -1},   // upper-case hex
        {".velmor-SRV-1C-4242-0123456789abcde.part", -1},    // 15 digits
        {".velmor-SRV-1C-4242-0123456789abcdef0.part", -1},  // 17 digits
        {".velmor-SRV-1C-4242-0123456789abcdeg.part", -1},
        {".velmor-SRV-1C-4242-0123456789-bcdef.part", -1},
        {".velmor-SRV-1C-04242-0123456789abcdef.part", -1},  // a leading zero
        {".velmor-SRV-1C--0123456789abcdef.part", -1},
        {".velmor-SRV-1C-42x-0123456789abcdef.part", -1},
        {".velmor-SRV-1C-4242-0123456789abcdef.part.bak", -1},
        {".velmor-SRV-1C-4242-0123456789abcdef.PART", -1},
        {".velmor-OTHER-4242-0123456789abcdef.part", -1},    // another computer
        {".velmor-srv-1c-4242-0123456789abcdef.part", -1},
        {"velmor-SRV-1C-4242-0123456789abcdef.part", -1},
        {".velmor-SRV-1C-99999999999999999999-0123456789abcdef.part", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(DownloadPartOwner(c.name, host), c.owner) << c.name;
    EXPECT_EQ(DownloadPartName(host, 4242, "0123456789abcdef"), cases[0].name);
    // A host whose name holds the separator reads back all the same.
    EXPECT_EQ(DownloadPartOwner(DownloadPartName("a-1-b", 7, "00000000000000aa"), "a-1-b"), 7);
    EXPECT_EQ(DownloadPartOwner(DownloadPartName("a-1-b", 7, "00000000000000aa"), "a"), -1);
}


// A record is read back only whole: one cut short by a kill, or of another
// format, continues nothing.
TEST(PartFile, RecordsAreReadBackOnlyWhole) {
    const PartRecord r{"https://cloud/remote.php/webdav/a b.bak", "\"5f-1\"", 1234567890123};
    const std::string text = FormatPartRecord(r);
    EXPECT_EQ(ParsePartRecord(text), r);
    for (size_t cut = 0; cut < text.size(); ++cut)
        EXPECT_FALSE(ParsePartRecord(text.substr(0, cut))) << cut;
    for (const char* bad : {"velmor download 2\nurl u\netag e\nsize 1\nend\n",
                            "velmor download 1\nurl u\netag e\nsize -1\nend\n",
                            "velmor download 1\nurl u\netag e\nsize 1x\nend\n",
                            "velmor download 1\nurl \netag e\nsize 1\nend\n",
                            "velmor download 1\netag e\nurl u\nsize 1\nend\n",
                            "velmor download 1\nurl u\netag e\nsize 1\nend\nmore\n"})
        EXPECT_FALSE(ParsePartRecord(bad)) << bad;
    EXPECT_EQ(PartRecordPath("/d/.velmor-H-1-0123456789abcdef.part"),
              "/d/.velmor-H-1-0123456789abcdef.resume");
}

// What dead downloads left: the one that continues the address is taken
// over (renamed to this process's name, with its record); whatever cannot be
// continued goes; a running download's file and the user's files stay.
TEST(PartFile, ClaimLeftoverKeepsOnlyWhatContinuesTheAddress) {
    const std::string host = platform::HostName().value;
    std::int64_t deadPid = 999999937;
    while (platform::ProcessRunning(deadPid)) --deadPid;
    const std::int64_t self = platform::ProcessId();
    const std::string url = "https://cloud/f.bak";
    struct Entry {
        std::string name;
        std::string bytes;
        std::optional<std::string> record;  // its text, none for no record
        std::int64_t age = 0;               // seconds before now
    };
    auto tag = [](char c) { return std::string(kPartTagDigits, c); };
    // The record an S3 download keeps beside its file.
    auto otherRecord = [](const std::string& part) { return part + ".ranges"; };
    auto rec = [](const std::string& u, std::int64_t size) {
        return FormatPartRecord({u, "\"e\"", size});
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string claimed;              // the bytes of the one taken over; "" for none
        std::vector<std::string> stays;   // names left besides the claimed one and its record
    } cases[] = {
        {"the same address", {{DownloadPartName(host, deadPid, tag('a')), "12345", rec(url, 10)}},
         "12345", {}},
        {"another address", {{DownloadPartName(host, deadPid, tag('a')), "12", rec("https://cloud/g", 10)}},
         "", {}},
        {"older than a week",
         {{DownloadPartName(host, deadPid, tag('a')), "12", rec(url, 10), kPartKeepSeconds + 60}},
         "", {}},
        {"a week young", {{DownloadPartName(host, deadPid, tag('a')), "12", rec(url, 10), kPartKeepSeconds - 60}},
         "12", {}},
        {"longer than the file", {{DownloadPartName(host, deadPid, tag('a')), "12345", rec(url, 4)}},
         "", {}},
        {"a record cut short", {{DownloadPartName(host, deadPid, tag('a')), "12", rec(url, 10).substr(0, 20)}},
         "", {}},
        {"no record", {{DownloadPartName(host, deadPid, tag('a')), "12", std::nullopt}}, "", {}},
        {"the longest of two",
         {{DownloadPartName(host, deadPid, tag('a')), "12", rec(url, 10)},
          {DownloadPartName(host, deadPid, tag('b')), "1234", rec(url, 10)},
          {DownloadPartName(host, deadPid, tag('c')), "123", rec(url, 10)}},
         "1234", {}},
        {"a running download's",
         {{DownloadPartName(host, self, tag('a')), "12", rec(url, 10)}},
         "", {DownloadPartName(host, self, tag('a')),
              PartRecordPath(DownloadPartName(host, self, tag('a')))}},
        {"another computer's",
         {{DownloadPartName(host + "X", deadPid, tag('a')), "12", rec(url, 10)}},
         "", {DownloadPartName(host + "X", deadPid, tag('a')),
              PartRecordPath(DownloadPartName(host + "X", deadPid, tag('a')))}},
        {"a record without its file",
         {{PartRecordPath(DownloadPartName(host, deadPid, tag('a'))), rec(url, 10), std::nullopt}},
         "", {}},
        {"the user's files", {{"f.bak", "1", std::nullopt}, {"x.resume", "1", std::nullopt}},
         "", {"f.bak", "x.resume"}},
        {"another kind of download's, with its own record",
         {{DownloadPartName(host, deadPid, tag('a')), "12", std::nullopt},
          {otherRecord(DownloadPartName(host, deadPid, tag('a'))), "r", std::nullopt}},
         "", {DownloadPartName(host, deadPid, tag('a')),
              otherRecord(DownloadPartName(host, deadPid, tag('a')))}},
    };
    for (const Case& c : cases) {
        testing_support::ScopedTempDir dir;
        const std::string d = dir.text();
        for (const Entry& e : c.entries) {
            const std::filesystem::path p = std::filesystem::path(d) / e.name;
            std::ofstream(p, std::ios::binary) << e.bytes;
            std::filesystem::last_write_time(
                p, std::filesystem::file_time_type::clock::now() -
                       std::chrono::seconds(e.age));
            if (e.record) std::ofstream(PartRecordPath(p.string()), std::ios::binary) << *e.record;
        }
        // The files' times count from the real clock.
        const std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
        const std::optional<Leftover> got = ClaimLeftover(d, url, at);
        std::vector<std::string> names;
        for (const auto& p : std::filesystem::directory_iterator(d))
            names.push_back(p.path().filename().string());
        std::vector<std::string> want = c.stays;
        if (c.claimed.empty()) {
            EXPECT_FALSE(got) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name;
            const std::string mine = std::filesystem::path(got->path).filename().string();
            EXPECT_EQ(DownloadPartOwner(mine, host), self) << c.name;
            EXPECT_EQ(got->bytes, static_cast<std::int64_t>(c.claimed.size())) << c.name;
            EXPECT_EQ(got->record.url, url) << c.name;
            std::ifstream in(got->path, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.claimed) << c.name;
            want.push_back(mine);
            want.push_back(std::filesystem::path(PartRecordPath(got->path)).filename().string());
        }
        std::sort(names.begin(), names.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want) << c.name;
    }
}

// A part keeps its record and bytes only when told to; otherwise both go.
TEST(PartFile, KeptOnlyWhenAskedAndWithARecord) {
    for (const bool keep : {false, true}) {
        for (const bool record : {false, true}) {
            testing_support::ScopedTempDir dir;
            {
                PartFile part;
                ASSERT_FALSE(part.Create(dir.text()));
                if (record) {
                    ASSERT_FALSE(part.WriteRecord({"https://c/f", "\"e\"", 10}));
                }
                ASSERT_FALSE(part.Write("abc", 3));
                EXPECT_EQ(part.Bytes(), 3);
                if (keep) part.Keep();
            }
            const auto n = std::distance(std::filesystem::directory_iterator(dir.path()),
                                         std::filesystem::directory_iterator());
            EXPECT_EQ(n, keep && record ? 2 : 0) << keep << record;
        }
    }
}

// What someone else put under a dead run's name (a link into another file, a
// second name of another file, a folder) is never taken over: the other file
// keeps its bytes, and the planted entry and its record stay as they were.
TEST(PartFile, ClaimLeftoverLeavesAloneWhatIsNotASoleFile) {
    const std::string host = platform::HostName().value;
    std::int64_t deadPid = 999999937;
    while (platform::ProcessRunning(deadPid)) --deadPid;
    const std::string url = "https://cloud/f.bak";
    const std::string part = DownloadPartName(host, deadPid, std::string(kPartTagDigits, 'a'));
    const std::string record = FormatPartRecord({url, "\"e\"", 100});
    enum class Planted { Symlink, Hardlink, Folder };
    for (const Planted kind : {Planted::Symlink, Planted::Hardlink, Planted::Folder}) {
        // Symbolic links under Wine are the Unix side's, followed by Wine
        // itself; a Windows link is a reparse point, refused by its attribute.
        if (kind == Planted::Symlink && platform::WindowsPaths()) continue;
        testing_support::ScopedTempDir dir;
        const std::filesystem::path d = dir.path();
        const std::filesystem::path other = d / "other.bak";
        std::ofstream(other, std::ios::binary) << "another file";
        const std::filesystem::path planted = d / part;
        if (kind == Planted::Symlink) std::filesystem::create_symlink(other, planted);
        if (kind == Planted::Hardlink) std::filesystem::create_hard_link(other, planted);
        if (kind == Planted::Folder) std::filesystem::create_directory(planted);
        std::ofstream(PartRecordPath(planted.string()), std::ios::binary) << record;
        const int name = static_cast<int>(kind);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        EXPECT_FALSE(ClaimLeftover(dir.text(), url, now)) << name;
        // A download that then starts afresh writes a file of its own.
        {
            PartFile fresh;
            ASSERT_FALSE(fresh.Create(dir.text())) << name;
            ASSERT_FALSE(fresh.Write("new bytes", 9)) << name;
        }
        std::ifstream in(other, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another file") << name;
        std::vector<std::string> names;
        for (const auto& p : std::filesystem::directory_iterator(d))
            names.push_back(p.path().filename().string());
        std::sort(names.begin(), names.end());
        std::vector<std::string> want = {"other.bak", part,
                                         std::filesystem::path(PartRecordPath(part)).string()};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want) << name;
        if (kind == Planted::Symlink) {
            EXPECT_TRUE(std::filesystem::is_symlink(planted));
        }
    }
}

// A file that is not a download's own is neither opened for writing nor put
// in a target's place: a link is not followed, a second name of a file is
// refused, a folder is refused.
TEST(PartFile, OnlyASoleFileIsWrittenOrRenamed) {
    enum class Planted { Symlink, Hardlink, Folder, Sole };
    for (const Planted kind : {Planted::Symlink, Planted::Hardlink, Planted::Folder, Planted::Sole}) {
        if (kind == Planted::Symlink && platform::WindowsPaths()) continue;
        testing_support::ScopedTempDir dir;
        const std::filesystem::path other = dir.path() / "other.bak";
        std::ofstream(other, std::ios::binary) << "another file";
        const std::filesystem::path p = dir.path() / "x.part";
        if (kind == Planted::Symlink) std::filesystem::create_symlink(other, p);
        if (kind == Planted::Hardlink) std::filesystem::create_hard_link(other, p);
        if (kind == Planted::Folder) std::filesystem::create_directory(p);
        if (kind == Planted::Sole) std::ofstream(p, std::ios::binary) << "mine";
        const std::string path = p.string(), target = (dir.path() / "target.bak").string();
        const bool sole = kind == Planted::Sole;
        const int name = static_cast<int>(kind);
        EXPECT_EQ(!platform::SoleFileInfo(path).err, sole) << name;
        Result<platform::File> append = platform::File::OpenAppend(path);
        EXPECT_EQ(!append.err, sole) << name;
        if (!append.err) {
            ASSERT_FALSE(append.value.Write("+", 1));
            ASSERT_FALSE(append.value.Close());
        }
        Result<platform::File> write = platform::File::OpenWrite(path);
        EXPECT_EQ(!write.err, sole) << name;
        if (!write.err) {
            ASSERT_FALSE(write.value.Close());
        }
        EXPECT_EQ(!platform::ReplaceByRename(path, target), sole) << name;
        std::ifstream in(other, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another file") << name;
        if (sole) {
            std::ifstream t(target, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(t), {}), "mine+") << name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(target)) << name;
        }
        // A link is never followed to create a file elsewhere either.
        if (kind == Planted::Symlink) {
            const std::filesystem::path dangling = dir.path() / "dangling.part";
            std::filesystem::create_symlink(dir.path() / "made-through-link", dangling);
            EXPECT_TRUE(platform::File::CreateNew(dangling.string()).err);
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "made-through-link"));
        }
    }
}

// The name a download saves under: the server's, or the one given with --as,
// both by the same rules; a refused name of the server's points to --as.
TEST(PartFile, SaveNameTakesAsInPlaceOfTheServersName) {
    EXPECT_EQ(SaveName("erp.bak", "").value, "erp.bak");
    EXPECT_EQ(SaveName("a:b.bak", "erp.bak").value, "erp.bak");
    EXPECT_EQ(SaveName("nul.bak", "nul2.bak").value, "nul2.bak");
    for (const auto& [server, as] : std::vector<std::pair<std::string, std::string>>{
             {"erp.bak.", ""}, {"COM1.bak", ""}, {"a\\b", ""}, {"erp.bak", "aux"},
             {"erp.bak", "sub/erp.bak"}, {"erp.bak", "erp.bak "}}) {
        const Result<std::string> got = SaveName(server, as);
        ASSERT_TRUE(got.err) << server << " " << as;
        EXPECT_NE(got.err.text().find("--as"), std::string::npos) << got.err.text();
    }
}

}  // namespace
}  // namespace velmor

#include "tools/s3/s3_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "base/platform.h"
#include "base/test_support.h"
#include "tools/common/part_file.h"

namespace velmor::s3 {
namespace {

RangeRecord sample() {
    return {"Sync/id/HOST/DB_backups/База 1С\n%_latest.bak", "9b2cf535f27731c974343645a3985328-3",
            "База 1С\n%_latest.bak", 25165824, kRangeSize, {}};
}

TEST(S3Download, RecordIsReadBackAsWritten) {
    const RangeRecord r = sample();
    const std::string text = r.Head() + RangeRecord::DoneLine(2) + RangeRecord::DoneLine(0);
    const std::optional<RangeRecord> back = RangeRecord::Parse(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Continues(r));
    EXPECT_EQ(back->key, r.key);
    EXPECT_EQ(back->target, r.target);
    EXPECT_EQ(back->done, (std::vector<std::int64_t>{2, 0}));
    // A kill in the middle of a line: the line is left out, the rest holds.
    const std::optional<RangeRecord> cut = RangeRecord::Parse(text + "done 1");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->done, (std::vector<std::int64_t>{2, 0}));
}

TEST(S3Download, RecordOfAnotherObjectOrBrokenIsNotContinued) {
    const RangeRecord r = sample();
    RangeRecord changed = r;
    changed.etag = "0cc175b9c0f1b6a831c399e269772661";
    EXPECT_FALSE(changed.Continues(r));
    RangeRecord resized = r;
    resized.size += 1;
    EXPECT_FALSE(resized.Continues(r));
    for (const std::string& text : {
             std::string(),
             r.Head().substr(0, r.Head().size() - 1),
             r.Head() + "done 3\n",  // past the last range
             r.Head() + "done x\n",
             "velmor s3 download 2" + r.Head().substr(r.Head().find('\n')),
         })
        EXPECT_FALSE(RangeRecord::Parse(text)) << text;
}

TEST(S3Download, TargetNameIsTheKeysLastSegment) {
    EXPECT_EQ(TargetName("Sync/a/H/DB_backups/erp_latest.bak").value, "erp_latest.bak");
    EXPECT_EQ(TargetName("plain.bak").value, "plain.bak");
    for (const char* key : {"Sync/a/", "Sync/..", "Sync/a\\b.bak", "Sync/c:d.bak", "x/a\tb",
                            "Sync/erp.bak.", "Sync/nul.bak", "Sync/COM1.bak", "aux"}) {
        const Result<std::string> name = TargetName(key);
        ASSERT_TRUE(name.err) << key;
        EXPECT_NE(name.err.text().find("--as"), std::string::npos) << name.err.text();
    }
    // --as names the file in place of any last segment, by the same rules.
    EXPECT_EQ(TargetName("Sync/c:d.bak", "cd.bak").value, "cd.bak");
    EXPECT_EQ(TargetName("Sync/folder/", "folder.bak").value, "folder.bak");
    EXPECT_TRUE(TargetName("Sync/ok.bak", "sub/ok.bak").err);
    EXPECT_TRUE(TargetName("Sync/ok.bak", "LPT1").err);
}

// A dead run's leftover is taken over only when it is a sole file with a
// sole record: a link into another file, a second name of another file or a
// folder in its place (or a link as its record) is left alone, the other
// file keeps its bytes, and the download gets a fresh file of its own.
TEST(S3Download, LeftoverThatIsNotASoleFileIsLeftAlone) {
    const std::string host = platform::HostName().value;
    std::int64_t deadPid = 999999937;
    while (platform::ProcessRunning(deadPid)) --deadPid;
    RangeRecord want = sample();
    want.target = "erp.bak";
    const std::string part = DownloadPartName(host, deadPid, std::string(kPartTagDigits, 'a'));
    enum class Planted { SymlinkPart, HardlinkPart, FolderPart, SymlinkRecord, Sole };
    for (const Planted kind : {Planted::SymlinkPart, Planted::HardlinkPart, Planted::FolderPart,
                               Planted::SymlinkRecord, Planted::Sole}) {
        if ((kind == Planted::SymlinkPart || kind == Planted::SymlinkRecord) &&
            platform::WindowsPaths())
            continue;  // Wine follows the Unix side's links itself
        const int name = static_cast<int>(kind);
        testing_support::ScopedTempDir tmp;
        const std::filesystem::path d = tmp.path();
        const std::filesystem::path other = d / "other.bak", planted = d / part;
        const std::filesystem::path record = U8Path(RecordPath(PathText(planted)));
        std::ofstream(other, std::ios::binary) << want.Head();
        switch (kind) {
            case Planted::SymlinkPart: std::filesystem::create_symlink(other, planted); break;
            case Planted::HardlinkPart: std::filesystem::create_hard_link(other, planted); break;
            case Planted::FolderPart: std::filesystem::create_directory(planted); break;
            case Planted::SymlinkRecord:
            case Planted::Sole: std::ofstream(planted, std::ios::binary) << "abc"; break;
        }
        if (kind == Planted::SymlinkRecord) std::filesystem::create_symlink(other, record);
        else std::ofstream(record, std::ios::binary) << want.Head();

        Result<RangePart> got = PrepareRangePart(tmp.text(), want, host);
        ASSERT_FALSE(got.err) << name << ": " << got.err.text();
        std::ifstream in(other, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), want.Head()) << name;
        if (kind == Planted::Sole) {
            EXPECT_TRUE(got.value.continued);
            continue;
        }
        EXPECT_FALSE(got.value.continued) << name;
        EXPECT_NE(got.value.path, PathText(planted)) << name;
        EXPECT_FALSE(platform::SoleFileInfo(got.value.path).err) << name;
        // Written as a download writes it, the new file is its own.
        Result<platform::File> f = platform::File::OpenWrite(got.value.path);
        ASSERT_FALSE(f.err) << name << ": " << f.err.text();
        ASSERT_FALSE(f.value.Write("xyz", 3));
        ASSERT_FALSE(f.value.Close());
        ASSERT_FALSE(platform::AppendFile(RecordPath(got.value.path), RangeRecord::DoneLine(0)));
        std::ifstream again(other, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), want.Head()) << name;
        // The planted entries are where they were.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(planted))) << name;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(record))) << name;
    }
}

// The ranges of a download are written by handles of their own, each at its
// own place of one file.
TEST(S3Download, HandlesOfOneFileWriteAtTheirOwnPlaces) {
    testing_support::ScopedTempDir tmp;
    const std::string path = PathText(tmp.path() / U8Path("часть.part"));
    {
        Result<platform::File> made = platform::File::CreateNew(path);
        ASSERT_FALSE(made.err) << made.err.text();
        ASSERT_FALSE(made.value.Close());
    }
    Result<platform::File> a = platform::File::OpenWrite(path);
    Result<platform::File> b = platform::File::OpenWrite(path);
    ASSERT_FALSE(a.err) << a.err.text();
    ASSERT_FALSE(b.err) << b.err.text();
    ASSERT_FALSE(b.value.Seek(4));
    ASSERT_FALSE(b.value.Write("EFGH", 4));
    ASSERT_FALSE(a.value.Seek(0));
    ASSERT_FALSE(a.value.Write("abcd", 4));
    ASSERT_FALSE(a.value.Close());
    ASSERT_FALSE(b.value.Close());
    Result<std::string> text = platform::ReadFile(path, 100);
    ASSERT_FALSE(text.err) << text.err.text();
    EXPECT_EQ(text.value, "abcdEFGH");
    EXPECT_TRUE(platform::File::OpenWrite(path + ".missing").err);
}

}  // namespace
}  // namespace velmor::s3

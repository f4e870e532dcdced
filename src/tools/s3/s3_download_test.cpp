#include "tools/s3/s3_download.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/platform.h"
#include "base/test_support.h"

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
    for (const char* key : {"Sync/a/", "Sync/..", "Sync/a\\b.bak", "Sync/c:d.bak", "x/a\tb"})
        EXPECT_TRUE(TargetName(key).err) << key;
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

#include "tools/s3/s3_download.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmor::s3

#include "tools/s3/part_hashes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace velmor::s3 {
namespace {

platform::Md5Digest SystemMd5(const std::string& bytes) {
    platform::Md5 md5;
    md5.Update(bytes.data(), bytes.size());
    return md5.Final();
}

class PartHashesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 gen(5);
        bytes_.resize(3 * 1000 * 1000 + 17);
        for (char& c : bytes_) c = static_cast<char>(gen());
        path_ = dir_.text() + "/backup.bak";
        std::ofstream(dir_.path() / "backup.bak", std::ios::binary) << bytes_;
    }

    testing_support::ScopedTempDir dir_;
    std::string bytes_, path_;
};

// Parts of uneven sizes in an order of their own (as a continued upload
// sends only the missing ones), more than a group so that the hashing goes
// group by group as the parts are taken; as many lanes as senders.
TEST_F(PartHashesTest, EveryPartIsTheMd5OfItsRange) {
    const std::vector<PartRange> parts = {
        {0, 400000},       {800000, 400000},  {1200000, 0},     {400000, 400000},
        {1200000, 900000}, {2100000, 900017}, {2999999, 18},    {5, 64},
        {69, 1},
    };
    for (int lanes = 1; lanes <= 4; ++lanes) {
        SCOPED_TRACE(lanes);
        PartHashes hashes(path_, parts, lanes);
        for (size_t i = 0; i < parts.size(); ++i) {
            hashes.Taken(i);
            Result<platform::Md5Digest> got = hashes.Get(i);
            ASSERT_FALSE(got.err) << got.err.text();
            EXPECT_EQ(got.value, SystemMd5(bytes_.substr(static_cast<size_t>(parts[i].offset),
                                                         static_cast<size_t>(parts[i].length))))
                << i;
        }
    }
}

// The hashing keeps within a lead of what the senders read, but a sender
// that waits for a digest is never kept waiting by that lead: here the
// parts of a group are far larger than the lead and nothing reports bytes
// sent. (The file is sparse: its bytes are zeros.)
TEST_F(PartHashesTest, AWaitingSenderIsNotHeldByTheLead) {
    const std::string big = dir_.text() + "/big.bak";
    const std::int64_t part = PartHashes::kLeadBytes + 3 * 1024 * 1024;
    {
        std::ofstream(dir_.path() / "big.bak", std::ios::binary).put('\0');
        std::filesystem::resize_file(dir_.path() / "big.bak", static_cast<std::uintmax_t>(2 * part));
    }
    PartHashes hashes(big, {{0, part}, {part, part}}, 2);
    hashes.Taken(0);
    Result<platform::Md5Digest> got = hashes.Get(0);
    ASSERT_FALSE(got.err) << got.err.text();
    platform::Md5 zeros;
    const std::string block(1 << 20, '\0');
    for (std::int64_t n = 0; n < part; n += static_cast<std::int64_t>(block.size()))
        zeros.Update(block.data(), static_cast<size_t>(std::min<std::int64_t>(part - n, block.size())));
    EXPECT_EQ(got.value, zeros.Final());
}

TEST_F(PartHashesTest, AFileShorterThanItsPartsOrMissingIsAnError) {
    {
        PartHashes hashes(path_, {{0, 1000}, {2999000, 2000}}, 2);
        hashes.Taken(1);
        EXPECT_NE(hashes.Get(1).err.text().find("короче"), std::string::npos);
    }
    PartHashes hashes(path_ + ".absent", {{0, 1000}}, 1);
    hashes.Taken(0);
    Result<platform::Md5Digest> got = hashes.Get(0);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.kind(), ErrorKind::LocalFile);
}

// A sender that stops early leaves parts untaken: the hashing waits for
// them and must end when the upload does.
TEST_F(PartHashesTest, EndsWithPartsNeverTaken) {
    std::vector<PartRange> parts(40, PartRange{0, 1000});
    PartHashes hashes(path_, parts, 4);
    hashes.Taken(0);
    EXPECT_FALSE(hashes.Get(0).err);
}

}  // namespace
}  // namespace velmor::s3

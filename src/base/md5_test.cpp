#include "base/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::platform {
namespace {

TEST(Md5, KnownDigestsAndPiecewiseFeeding) {
    struct Case {
        std::string input, hex;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const Case& c : cases) {
        Md5 whole;
        whole.Update(c.input.data(), c.input.size());
        EXPECT_EQ(HexDigest(whole.Final()), c.hex) << c.input;
        // byte by byte gives the same, and Final starts the object over
        Md5 split;
        for (char ch : c.input) split.Update(&ch, 1);
        EXPECT_EQ(HexDigest(split.Final()), c.hex);
        split.Update("abc", 3);
        EXPECT_EQ(HexDigest(split.Final()), "900150983cd24fb0d6963f7d28e17f72");
        EXPECT_FALSE(split.err()) << split.err().text();
    }
}

// A digest that the system failed to give says which one and where.
TEST(Md5, TheSystemsFailureIsAnError) {
    EXPECT_EQ(DigestFailure(DigestKind::Md5, "EVP_DigestInit_ex", "unsupported").text(),
              "Не удалось посчитать контрольную сумму MD5 (EVP_DigestInit_ex): unsupported");
    EXPECT_EQ(DigestFailure(DigestKind::Sha1, "BCryptHashData", "код 0xc0000008").text(),
              "Не удалось посчитать контрольную сумму SHA1 (BCryptHashData): код 0xc0000008");
}

}  // namespace
}  // namespace velmor::platform

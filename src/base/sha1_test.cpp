/*
 * Checks SHA-1 against known digests, with the input fed whole and in growing pieces, and checks
 * that an object can be used again after Final.
 */
#include "base/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velmor::platform {
namespace {

TEST(Sha1, KnownDigestsAndPiecewiseFeeding) {
    struct Case {
        std::string input, hex;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        Sha1 whole;
        whole.Update(c.input.data(), c.input.size());
        EXPECT_EQ(HexDigest(whole.Final()), c.hex) << c.input.size();
        // in uneven pieces gives the same, and Final starts the object over
        Sha1 split;
        // Steps grow as 1, 4, 13, 40 and so on, and min trims the last piece: "abc" goes in as 1
        // and 2 bytes. For the empty input the loop does not run, so Final is called without any
        // Update.
        for (size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1)
            split.Update(c.input.data() + at, std::min(step, c.input.size() - at));
        EXPECT_EQ(HexDigest(split.Final()), c.hex) << c.input.size();
        split.Update("abc", 3);
        EXPECT_EQ(HexDigest(split.Final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    }
}

}  // namespace
}  // namespace velmor::platform

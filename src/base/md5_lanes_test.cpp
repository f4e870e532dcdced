#include "base/md5_lanes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace velmor::platform {
namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

Md5Digest SystemMd5(const std::vector<std::uint8_t>& bytes) {
    Md5 md5;
    md5.Update(bytes.data(), bytes.size());
    return md5.Final();
}

// Lane i of a fresh Md5Lanes fed only with bytes.
Md5Digest LaneDigest(int lane, const std::vector<std::uint8_t>& bytes) {
    Md5Lanes lanes;
    const std::uint8_t* data[Md5Lanes::kLanes] = {};
    std::size_t size[Md5Lanes::kLanes] = {};
    data[lane] = bytes.data();
    size[lane] = bytes.size();
    lanes.Update(data, size);
    return lanes.Final(lane);
}

// The ways of Four and Eight; the AVX-512 ones are skipped where the CPU
// has none.
struct Way {
    const char* name;
    md5_blocks::FourFn four;
    md5_blocks::EightFn eight;
};

void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

class Md5LanesWays : public testing::TestWithParam<Way> {
protected:
    void SetUp() override {
        if (GetParam().four == nullptr) GTEST_SKIP() << GetParam().name << ": not on this CPU";
    }
};

INSTANTIATE_TEST_SUITE_P(Ways, Md5LanesWays,
                         testing::Values(Way{"portable", &md5_blocks::FourPortable,
                                             &md5_blocks::EightPortable},
                                         Way{"avx512", md5_blocks::FourAvx512(),
                                             md5_blocks::EightAvx512()}),
                         [](const testing::TestParamInfo<Way>& way) { return way.param.name; });

TEST(Md5Lanes, KnownDigestsAroundTheBlockAndPaddingEdges) {
    const std::string abc = "abc";
    EXPECT_EQ(HexDigest(LaneDigest(2, {abc.begin(), abc.end()})),
              "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(HexDigest(LaneDigest(3, {})), "d41d8cd98f00b204e9800998ecf8427e");
    // Lengths on both sides of 55/56 (one padding block or two) and 64.
    for (std::size_t n : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        const auto bytes = RandomBytes(n, static_cast<std::uint32_t>(n));
        EXPECT_EQ(LaneDigest(static_cast<int>(n % Md5Lanes::kLanes), bytes), SystemMd5(bytes)) << n;
    }
}

// All the lanes in one Update, of lengths around the block and padding
// edges and unequal: the lanes side by side for as many blocks as the
// shortest has, then fewer of them (eight wide, four wide, two, one), then
// the partial blocks.
TEST_P(Md5LanesWays, LanesOfUnequalLengthsAroundTheEdges) {
    constexpr int kLanes = Md5Lanes::kLanes;
    const std::size_t lengths[][kLanes] = {
        {64, 64, 64, 64, 64, 64, 64, 64},
        {63, 64, 65, 128, 0, 0, 0, 0},
        {55, 56, 57, 119, 120, 0, 1, 64},
        {1000, 999, 1001, 64, 640, 0, 0, 0},
        {128, 191, 192, 193, 0, 256, 320, 65},
        {4096, 4095, 64 * 9 + 1, 56, 8192, 4097, 64, 700},
        {0, 0, 0, 0, 0, 0, 0, 4096},
    };
    for (const auto& row : lengths) {
        std::vector<std::uint8_t> files[kLanes];
        const std::uint8_t* data[kLanes];
        std::size_t size[kLanes];
        for (int i = 0; i < kLanes; ++i) {
            files[i] = RandomBytes(row[i], static_cast<std::uint32_t>(row[i] * kLanes + i));
            data[i] = files[i].data();
            size[i] = files[i].size();
        }
        Md5Lanes lanes(GetParam().four, GetParam().eight);
        lanes.Update(data, size);
        for (int i = 0; i < kLanes; ++i)
            EXPECT_EQ(lanes.Final(i), SystemMd5(files[i])) << row[i] << " in lane " << i;
    }
}

// All the lanes fed in pieces of uneven sizes, none at times, so that lanes
// leave and join the side-by-side work and carry partial blocks; each lane
// is finished and starts over at its own moment.
TEST_P(Md5LanesWays, LanesOfUnevenPieces) {
    constexpr int kLanes = Md5Lanes::kLanes;
    Md5Lanes lanes(GetParam().four, GetParam().eight);
    std::mt19937 gen(42);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<std::uint8_t>> files;
        for (int i = 0; i < kLanes; ++i)
            files.push_back(RandomBytes(60000 + 977 * static_cast<std::size_t>(i + round),
                                        100u + static_cast<std::uint32_t>(kLanes * round + i)));
        std::vector<std::size_t> at(kLanes, 0);
        bool left = true;
        while (left) {
            const std::uint8_t* data[kLanes];
            std::size_t size[kLanes];
            left = false;
            for (int i = 0; i < kLanes; ++i) {
                size[i] = std::min<std::size_t>(files[i].size() - at[i],
                                                gen() % 4 == 0 ? 0 : gen() % 9000);
                data[i] = files[i].data() + at[i];
                at[i] += size[i];
                left = left || at[i] < files[i].size();
            }
            lanes.Update(data, size);
        }
        for (int i = 0; i < kLanes; ++i)
            EXPECT_EQ(lanes.Final(i), SystemMd5(files[i])) << round << i;
    }
}

TEST_P(Md5LanesWays, SideBySideMatchesOneAtATime) {
    const auto bytes = RandomBytes(8 * 64 * 9, 7);
    std::uint32_t one[8][4], two[2][4], four[4][4], eight[8][4];
    std::uint32_t* fours[4];
    std::uint32_t* eights[8];
    const std::uint8_t* data[8];
    for (int lane = 0; lane < 8; ++lane) {
        for (int w = 0; w < 4; ++w) one[lane][w] = eight[lane][w] = 0x01020304u * (lane + w + 1);
        if (lane < 4) std::memcpy(four[lane], one[lane], sizeof four[lane]);
        if (lane < 2) std::memcpy(two[lane], one[lane], sizeof two[lane]);
        data[lane] = bytes.data() + lane * 64 * 9;
        if (lane < 4) fours[lane] = four[lane];
        eights[lane] = eight[lane];
        md5_blocks::One(one[lane], data[lane], 9);
    }
    GetParam().four(fours, data, 9);
    EXPECT_EQ(std::memcmp(one, four, sizeof four), 0);
    GetParam().eight(eights, data, 9);
    EXPECT_EQ(std::memcmp(one, eight, sizeof eight), 0);
    std::uint32_t* const pair[2] = {two[0], two[1]};
    md5_blocks::Two(pair, data, 9);
    EXPECT_EQ(std::memcmp(one, two, sizeof two), 0);
}

}  // namespace
}  // namespace velmor::platform

#include "base/md5_lanes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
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

TEST(Md5Lanes, KnownDigestsAroundTheBlockAndPaddingEdges) {
    Md5Lanes lanes;
    Md5Lanes::Stream stream(lanes);
    const std::string abc = "abc";
    stream.Add(abc.data(), abc.size());
    EXPECT_EQ(HexDigest(stream.Final()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(HexDigest(stream.Final()), "d41d8cd98f00b204e9800998ecf8427e");
    // Lengths on both sides of 55/56 (one padding block or two) and 64.
    for (std::size_t n : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        const auto bytes = RandomBytes(n, static_cast<std::uint32_t>(n));
        stream.Add(bytes.data(), bytes.size());
        EXPECT_EQ(stream.Final(), SystemMd5(bytes)) << n;
    }
}

TEST(Md5Lanes, SideBySideMatchesOneAtATime) {
    const auto bytes = RandomBytes(4 * 64 * 9, 7);
    std::uint32_t one[4][4], two[2][4], four[4][4];
    std::uint32_t* states[4];
    const std::uint8_t* data[4];
    for (int lane = 0; lane < 4; ++lane) {
        for (int w = 0; w < 4; ++w) one[lane][w] = four[lane][w] = 0x01020304u * (lane + w + 1);
        if (lane < 2) std::memcpy(two[lane], one[lane], sizeof two[lane]);
        data[lane] = bytes.data() + lane * 64 * 9;
        states[lane] = four[lane];
        md5_blocks::One(one[lane], data[lane], 9);
    }
    md5_blocks::Four(states, data, 9);
    EXPECT_EQ(std::memcmp(one, four, sizeof one), 0);
    std::uint32_t* const pair[2] = {two[0], two[1]};
    md5_blocks::Two(pair, data, 9);
    EXPECT_EQ(std::memcmp(one, two, sizeof two), 0);
}

// Several streams take turns on one thread, each fed in pieces of its own
// sizes, and each settles its pieces at its own moments; every digest must
// be the plain MD5 of what that stream was given.
TEST(Md5Lanes, InterleavedStreamsOfUnevenPieces) {
    Md5Lanes lanes;
    constexpr int kStreams = 6;
    std::vector<std::vector<std::uint8_t>> files;
    for (int i = 0; i < kStreams; ++i)
        files.push_back(RandomBytes(100000 + 977 * static_cast<std::size_t>(i), 100u + i));
    std::vector<std::unique_ptr<Md5Lanes::Stream>> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<Md5Lanes::Stream>(lanes));
    std::vector<std::size_t> at(kStreams, 0);
    std::mt19937 gen(42);
    bool left = true;
    while (left) {
        left = false;
        for (int i = 0; i < kStreams; ++i) {
            const std::size_t rest = files[i].size() - at[i];
            if (rest == 0) continue;
            left = true;
            const std::size_t n = std::min<std::size_t>(rest, gen() % 5000);
            streams[i]->Add(files[i].data() + at[i], n);
            at[i] += n;
            if (gen() % 3 == 0) streams[i]->Settle();
        }
    }
    for (int i = 0; i < kStreams; ++i) EXPECT_EQ(streams[i]->Final(), SystemMd5(files[i])) << i;
}

TEST(Md5Lanes, RestartForgetsWhatWasAdded) {
    Md5Lanes lanes;
    Md5Lanes::Stream stream(lanes), other(lanes);
    const auto junk = RandomBytes(70000, 1), bytes = RandomBytes(70000, 2);
    stream.Add(junk.data(), junk.size());
    other.Add(bytes.data(), bytes.size());
    other.Settle();  // hashes part of the junk along
    stream.Restart();
    stream.Add(bytes.data(), bytes.size());
    EXPECT_EQ(stream.Final(), SystemMd5(bytes));
    EXPECT_EQ(other.Final(), SystemMd5(bytes));
}

// Threads that reuse a few windows each by turns, as upload workers do: a
// window is overwritten only once all but the newer windows' bytes are
// settled, while other threads may be hashing it.
TEST(Md5Lanes, ThreadsReusingTheirWindows) {
    Md5Lanes lanes;
    constexpr int kThreads = 5;
    constexpr std::size_t kWindows = 3;
    std::vector<std::vector<std::uint8_t>> files;
    for (int i = 0; i < kThreads; ++i)
        files.push_back(RandomBytes(3 * 1000 * 1000 + 13 * static_cast<std::size_t>(i), 7u + i));
    std::vector<Md5Digest> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Md5Lanes::Stream stream(lanes);
            const std::size_t size = 64 * 1024 + 8 * static_cast<std::size_t>(i);
            std::vector<std::uint8_t> windows(kWindows * size);
            const std::vector<std::uint8_t>& file = files[i];
            std::size_t turn = 0;
            for (std::size_t at = 0; at < file.size(); ++turn) {
                stream.SettleAllBut(std::min(turn, kWindows - 1));
                std::uint8_t* window = windows.data() + (turn % kWindows) * size;
                const std::size_t n = std::min(size, file.size() - at);
                std::memcpy(window, file.data() + at, n);
                stream.Add(window, n);
                at += n;
            }
            got[i] = stream.Final();
            std::memset(windows.data(), 0, windows.size());
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], SystemMd5(files[i])) << i;
}

}  // namespace
}  // namespace velmor::platform

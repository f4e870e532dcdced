#include "tools/common/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace velmor::progress {
namespace {

using namespace std::chrono_literals;

TEST(Progress, IECSize) {
    struct Case {
        std::int64_t count;
        const char* want;
    } cases[] = {
        {0, "0 B"},           {7, "7 B"},          {9, "9 B"},
        {10, "10 B"},         {1023, "1023 B"},    {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},    {10239, "10 KiB"},   {10240, "10 KiB"},
        {1048575, "1024 KiB"}, {1048576, "1.0 MiB"}, {1073741824, "1.0 GiB"},
        {5368709120LL, "5.0 GiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(IECSize(c.count), c.want) << c.count;
}

TEST(Progress, BarSize) {
    struct Case {
        std::int64_t count;
        const char* want;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536000, "1.46 MiB"},
        {1073741824, "1.00 GiB"},
        {1099511627776LL * 3, "3.00 TiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(BarSize(c.count), c.want) << c.count;
}

TEST(Progress, BarLineShowsDoneTotalPercentAndSpeed) {
    const std::string line = BarLine(512 * 1024, 1024 * 1024, 2.0);
    EXPECT_EQ(line.rfind("512.00 KiB / 1.00 MiB [", 0), 0u) << line;
    EXPECT_NE(line.find("]  50%"), std::string::npos) << line;
    EXPECT_NE(line.find("256.00 KiB/s"), std::string::npos) << line;
    // An unknown total: no bar and no percentage.
    const std::string unknown = BarLine(100, -1, 1.0);
    EXPECT_EQ(unknown.find('%'), std::string::npos) << unknown;
    EXPECT_EQ(unknown.rfind("100 B", 0), 0u) << unknown;
    // An empty file is complete.
    EXPECT_NE(BarLine(0, 0, 0.0).find("100%"), std::string::npos);
}

// Drives a CountingReader over a text with a clock the test moves.
struct UploadFixture {
    std::string data;
    size_t pos = 0;
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> writes;

    CountingReader make(bool console) {
        return CountingReader(
            [this](char* buf, size_t n) -> Result<std::int64_t> {
                n = std::min(n, data.size() - pos);
                std::memcpy(buf, data.data() + pos, n);
                pos += n;
                return {static_cast<std::int64_t>(n), {}};
            },
            static_cast<std::int64_t>(data.size()),
            Output{[this](std::string_view s) { writes.emplace_back(s); }, console},
            [this] { return now; });
    }
};

TEST(Progress, UploadLineDrawsFirstOncePerSecondAndLast) {
    UploadFixture f;
    f.data.assign(3000, 'x');
    CountingReader r = f.make(false);
    char buf[1000];
    ASSERT_EQ(r.Read(buf, 1000).value, 1000);  // draws 0 B, then 1000 B (first data)
    f.now += 500ms;
    ASSERT_EQ(r.Read(buf, 1000).value, 1000);  // within the second: nothing
    f.now += 600ms;
    ASSERT_EQ(r.Read(buf, 500).value, 500);  // a second has passed: draws
    ASSERT_EQ(r.Read(buf, 1000).value, 500);  // the last bytes: final line and end signal
    r.Finish();                               // nothing more once ended
    const std::vector<std::string> want = {
        "Загрузка 0 B/2.9 KiB\n", "Загрузка 1000 B/2.9 KiB\n", "Загрузка 2.4 KiB/2.9 KiB\n",
        "Загрузка 2.9 KiB/2.9 KiB\n", "\n"};
    EXPECT_EQ(f.writes, want);
    EXPECT_EQ(r.Count(), 3000);
}

TEST(Progress, UploadLinePaddedOnAConsoleWhenItShrinks) {
    UploadFixture f;
    f.data.assign(1048576, 'x');
    CountingReader r = f.make(true);
    std::vector<char> buf(1048576);
    ASSERT_EQ(r.Read(buf.data(), 1048575).value, 1048575);
    ASSERT_EQ(r.Read(buf.data(), 1).value, 1);
    ASSERT_EQ(f.writes.size(), 4u);
    EXPECT_EQ(f.writes[1], "Загрузка 1024 KiB/1.0 MiB\r");
    // "1.0 MiB" is shorter than "1024 KiB": blanks cover the rest.
    EXPECT_EQ(f.writes[2], "Загрузка 1.0 MiB/1.0 MiB \r");
    EXPECT_EQ(f.writes[3], "\n");
}

TEST(Progress, EmptyUploadDrawsZeroOfZeroThenEnds) {
    UploadFixture f;
    CountingReader r = f.make(false);
    r.Finish();  // the HTTP layer had nothing to read
    const std::vector<std::string> want = {"Загрузка 0 B/0 B\n", "Загрузка 0 B/0 B\n", "\n"};
    EXPECT_EQ(f.writes, want);
}

TEST(Progress, InterruptEndsOnlyABegunLine) {
    UploadFixture f;
    f.data.assign(100, 'x');
    CountingReader untouched = f.make(false);
    untouched.Interrupt();
    EXPECT_TRUE(f.writes.empty());
    CountingReader r = f.make(false);
    char buf[40];
    ASSERT_EQ(r.Read(buf, 40).value, 40);
    r.Interrupt();
    ASSERT_EQ(f.writes.size(), 4u);
    EXPECT_EQ(f.writes[2], "Загрузка 40 B/100 B\n");
    EXPECT_EQ(f.writes[3], "\n");
}

// The S3 rate line: fed by parts in flight, drawn at most once per gap, the
// last count always; in place on a console, ended by Finish.
TEST(Progress, RateLineKeepsItsPaceAndEndsTheConsoleLine) {
    for (const bool console : {false, true}) {
        std::chrono::steady_clock::time_point now{};
        std::vector<std::string> writes;
        RateLine line("Загрузка в S3", Output{[&](std::string_view s) { writes.emplace_back(s); }, console},
                      [&] { return now; });
        line.Start();
        now += 1s;
        line.Update(1 << 20, 4 << 20);  // first: drawn
        now += 100ms;
        line.Update(2 << 20, 4 << 20);  // too soon for either
        now += 150ms;
        line.Update(3 << 20, 4 << 20);  // a console's 200 ms have passed
        line.Update(4 << 20, 4 << 20);  // the last count: always
        line.Finish();
        const std::string cr = console ? "\r" : "";
        const std::string lf = console ? "" : "\n";
        std::vector<std::string> want = {cr + "Загрузка в S3: 1.0 MiB из 4.0 MiB, 1.0 MiB/с" + lf};
        if (console) want.push_back(cr + "Загрузка в S3: 3.0 MiB из 4.0 MiB, 2.4 MiB/с" + lf);
        want.push_back(cr + "Загрузка в S3: 4.0 MiB из 4.0 MiB, 3.2 MiB/с" + lf);
        if (console) want.push_back("\n");
        EXPECT_EQ(writes, want) << (console ? "console" : "pipe");
    }
}

// A continued download starts with bytes an earlier run fetched: they count
// towards the total but not towards this run's speed.
TEST(Progress, RateLineOfAContinuedTransferCountsOnlyItsOwnBytes) {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> writes;
    RateLine line("Скачивание из S3", Output{[&](std::string_view s) { writes.emplace_back(s); }, false},
                  [&] { return now; });
    line.Start(30 << 20);
    now += 2s;
    line.Update(32 << 20, 40 << 20);
    EXPECT_EQ(writes, std::vector<std::string>{"Скачивание из S3: 32 MiB из 40 MiB, 1.0 MiB/с\n"});
}

TEST(Progress, DownloadBarEndsWithTheFinalCount) {
    std::vector<std::string> writes;
    {
        DownloadBar bar(2048, Output{[&](std::string_view s) { writes.emplace_back(s); }, true});
        bar.Start();
        bar.Add(1024);
        bar.Add(1024);
        bar.Finish();
    }
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.front().rfind("\r0 B / 2.00 KiB [", 0), 0u) << writes.front();
    EXPECT_EQ(writes.back().rfind("\r2.00 KiB / 2.00 KiB [", 0), 0u) << writes.back();
    EXPECT_NE(writes.back().find("100%"), std::string::npos);
    EXPECT_EQ(writes.back().back(), '\n');
}

}  // namespace
}  // namespace velmor::progress

#include "tools/s3/s3_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/platform.h"
#include "base/test_support.h"
#include "tools/s3/s3_client.h"

namespace velmor::s3 {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

std::string bytes(std::int64_t size) {
    std::mt19937 gen(42);
    std::string s(static_cast<size_t>(size), '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

platform::Md5Digest md5(std::string_view s) {
    platform::Md5 m;
    m.Update(s.data(), s.size());
    return m.Final();
}

// The ETag a store gives an upload of data in parts of partSize.
std::string multipartETag(const std::string& data, std::int64_t partSize) {
    std::vector<platform::Md5Digest> parts;
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(data.size()); at += partSize)
        parts.push_back(md5(std::string_view(data).substr(static_cast<size_t>(at),
                                                          static_cast<size_t>(partSize))));
    return MultipartETag(parts);
}

ContentCheck::Outcome check(const std::string& etag, std::int64_t size, const std::string& data,
                            const std::vector<Layout>& layouts, size_t piece = 65536) {
    ContentCheck c(etag, size, layouts);
    for (size_t at = 0; at < data.size(); at += piece)
        c.Update(data.data() + at, std::min(piece, data.size() - at));
    return c.Finish();
}

TEST(S3Check, LayoutsInTheirOrder) {
    struct Case {
        const char* name;
        std::int64_t size, parts;
        LayoutHints hints;
        std::vector<std::int64_t> want;
    };
    const Case cases[] = {
        {"recorded wins", 20 * kMiB, 3, {7 * kMiB, 8 * kMiB}, {7 * kMiB}},
        {"part 1 answered", 20 * kMiB, 2, {std::nullopt, 10 * kMiB}, {10 * kMiB}},
        {"whole object for part 1 is no answer", 20 * kMiB, 3, {std::nullopt, 20 * kMiB},
         {8 * kMiB}},
        {"velmor's rule and 8 MiB are one", 20 * kMiB, 3, {}, {8 * kMiB}},
        {"5 MiB", 20 * kMiB + 1, 5, {}, {5 * kMiB}},
        {"16 MiB", 20 * kMiB, 2, {}, {16 * kMiB}},
        {"8 and 5 MiB fit the same count", 9 * kMiB, 2, {}, {8 * kMiB, 5 * kMiB}},
        {"nothing fits", 20 * kMiB, 7, {}, {}},
        {"velmor's rule for a large object", 100000 * kMiB, 10000, {}, {10 * kMiB}},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> got;
        for (const Layout& l : CandidateLayouts(c.size, c.parts, c.hints)) got.push_back(l.partSize);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(S3Check, ComparesTheBytesWithTheETag) {
    const std::string data = bytes(11 * kMiB + 3);
    std::string flipped = data;
    flipped[6 * kMiB] ^= 1;
    const std::string plain = platform::HexDigest(md5(data));
    const std::string by5 = multipartETag(data, 5 * kMiB);
    const std::string by8 = multipartETag(data, 8 * kMiB);
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    const std::vector<Layout> two = {{8 * kMiB, "8"}, {5 * kMiB, "5"}};
    struct Case {
        const char* name;
        std::string etag;
        const std::string* body;
        std::int64_t size;
        std::vector<Layout> layouts;
        ContentCheck::Kind kind;
        bool compared, matches;
        std::int64_t layout;
    };
    const Case cases[] = {
        {"plain MD5", plain, &data, size, {}, ContentCheck::Kind::Md5, true, true, 0},
        {"plain MD5 in capitals", [&] {
             std::string s = plain;
             for (char& ch : s) ch = static_cast<char>(std::toupper(ch));
             return s;
         }(), &data, size, {}, ContentCheck::Kind::Md5, true, true, 0},
        {"plain MD5, a byte flipped", plain, &flipped, size, {}, ContentCheck::Kind::Md5, true,
         false, 0},
        {"parts, the second layout fits", by5, &data, size, two, ContentCheck::Kind::Multipart,
         true, true, 5 * kMiB},
        {"parts, the first layout fits", by8, &data, size, two, ContentCheck::Kind::Multipart,
         true, true, 8 * kMiB},
        {"parts, a byte flipped", by8, &flipped, size, two, ContentCheck::Kind::Multipart, true,
         false, 0},
        {"parts without a layout", by8, &data, size, {}, ContentCheck::Kind::SizeOnly, false,
         true, 0},
        {"encrypted: size only", "a1b2c3", &flipped, size, {}, ContentCheck::Kind::SizeOnly, false,
         true, 0},
        {"encrypted, short", "a1b2c3", &data, size + 1, {}, ContentCheck::Kind::SizeOnly, false,
         false, 0},
        {"plain MD5, short", plain, &data, size + 1, {}, ContentCheck::Kind::Md5, true, false, 0},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{4093}, size_t{1 << 20}, c.body->size()}) {
            ContentCheck probe(c.etag, c.size, c.layouts);
            EXPECT_EQ(probe.kind(), c.kind) << c.name;
            const ContentCheck::Outcome got = check(c.etag, c.size, *c.body, c.layouts, piece);
            EXPECT_EQ(got.compared, c.compared) << c.name << " " << piece;
            EXPECT_EQ(got.matches, c.matches) << c.name << " " << piece;
            if (c.matches && c.compared) {
                EXPECT_EQ(got.layout.partSize, c.layout) << c.name;
            }
        }
    }
}

TEST(S3Check, AMismatchNamesWhatTheBytesGive) {
    const std::string data = bytes(9 * kMiB);
    const std::string by8 = multipartETag(data, 8 * kMiB);
    std::string other = data;
    other[0] ^= 1;
    const ContentCheck::Outcome got =
        check(by8, 9 * kMiB, other, {{8 * kMiB, "части по 8 MiB"}});
    EXPECT_FALSE(got.matches);
    EXPECT_EQ(got.computed, multipartETag(other, 8 * kMiB));
    const ContentCheck::Outcome two =
        check(by8, 9 * kMiB, other, {{8 * kMiB, "части по 8 MiB"}, {5 * kMiB, "части по 5 MiB"}});
    EXPECT_EQ(two.computed, multipartETag(other, 8 * kMiB) + " (части по 8 MiB, 8.0 MiB), " +
                                multipartETag(other, 5 * kMiB) + " (части по 5 MiB, 5.0 MiB)");
}

TEST(S3Check, EmptyObject) {
    EXPECT_TRUE(check("d41d8cd98f00b204e9800998ecf8427e", 0, "", {}).matches);
    EXPECT_FALSE(check("d41d8cd98f00b204e9800998ecf8427f", 0, "", {}).matches);
}

Error put(const std::string& path, std::string_view bytes) {
    (void)platform::RemoveFile(path);
    return platform::AppendFile(path, bytes);
}

// A download's check behind its writers: the ranges are written side by
// side in small pieces, and what lies in the file beyond the point a range's
// writer reached is other bytes (a run's leftover, or nothing yet): the
// check may hash only what was reached, or it would compare the wrong bytes.
TEST(S3Check, TrailingCheckHashesOnlyWhatTheWritersReached) {
    struct Case {
        const char* name;
        std::int64_t size, rangeSize;
        int lanes;          // 0: in order through the check
        std::int64_t knownPart;  // the layout the ETag is made with
        std::vector<int> whole;  // ranges already in the file
    };
    const Case cases[] = {
        {"parts side by side", 10 * kMiB + 5, 2 * kMiB, 4, 2 * kMiB, {}},
        {"two lanes, a continued run", 7 * kMiB, 1 * kMiB, 2, 1 * kMiB, {0, 3, 6}},
        {"one part", 3 * kMiB + 1, 8 * kMiB, 4, 8 * kMiB, {}},
        {"in order, multipart of another size", 9 * kMiB, 2 * kMiB, 0, 5 * kMiB, {1}},
        {"in order, plain MD5", 5 * kMiB + 3, 1 * kMiB, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = bytes(c.size);
        testing_support::ScopedTempDir tmp;
        const std::string path = PathText(tmp.path() / U8Path("объект.part"));
        // Bytes that are not the object's wherever nothing was written yet.
        std::string stale(data);
        for (char& ch : stale) ch = static_cast<char>(~ch);
        const std::int64_t ranges = (c.size + c.rangeSize - 1) / c.rangeSize;
        std::vector<char> whole(static_cast<size_t>(ranges), 0);
        for (int w : c.whole) {
            whole[static_cast<size_t>(w)] = 1;
            const size_t at = static_cast<size_t>(w * c.rangeSize);
            stale.replace(at, std::min<size_t>(c.rangeSize, data.size() - at),
                          data.substr(at, static_cast<size_t>(c.rangeSize)));
        }
        ASSERT_FALSE(put(path, stale));

        const std::string etag = c.knownPart ? multipartETag(data, c.knownPart)
                                             : platform::HexDigest(md5(data));
        const std::vector<Layout> layouts = c.knownPart
                                                ? std::vector<Layout>{{c.knownPart, "test"}}
                                                : std::vector<Layout>{};
        ContentCheck check(etag, c.size, layouts);
        EXPECT_EQ(check.KnownPartSize(), c.knownPart);
        {
            TrailingCheck trail(path, c.size, c.rangeSize, whole, check, c.lanes);
            std::vector<std::thread> writers;
            for (std::int64_t r = 0; r < ranges; ++r) {
                if (whole[static_cast<size_t>(r)]) continue;
                writers.emplace_back([&, r] {
                    Result<platform::File> f = platform::File::OpenWrite(path);
                    ASSERT_FALSE(f.err);
                    const std::int64_t start = r * c.rangeSize;
                    const std::int64_t length = std::min(c.rangeSize, c.size - start);
                    ASSERT_FALSE(f.value.Seek(start));
                    std::mt19937 gen(static_cast<unsigned>(r));
                    for (std::int64_t at = 0; at < length;) {
                        const std::int64_t n =
                            std::min<std::int64_t>(length - at, 1 + gen() % (300 << 10));
                        ASSERT_FALSE(f.value.Write(data.data() + start + at, static_cast<size_t>(n)));
                        at += n;
                        trail.Reached(static_cast<size_t>(r), at);
                        if (gen() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    ASSERT_FALSE(f.value.Close());
                });
            }
            for (std::thread& t : writers) t.join();
            Result<ContentCheck::Outcome> out = trail.Finish();
            ASSERT_FALSE(out.err) << out.err.text();
            EXPECT_TRUE(out.value.compared);
            EXPECT_TRUE(out.value.matches) << out.value.computed << " != " << etag;
        }

        // One byte other than the object's, written and reached: a mismatch.
        std::string flipped = data;
        flipped[static_cast<size_t>(c.size / 2)] ^= 1;
        ASSERT_FALSE(put(path, flipped));
        ContentCheck again(etag, c.size, layouts);
        TrailingCheck trail(path, c.size, c.rangeSize,
                            std::vector<char>(static_cast<size_t>(ranges), 1), again, c.lanes);
        Result<ContentCheck::Outcome> out = trail.Finish();
        ASSERT_FALSE(out.err) << out.err.text();
        EXPECT_TRUE(out.value.compared);
        EXPECT_FALSE(out.value.matches);
    }
}

// A download that fails leaves its check waiting for bytes that never come:
// it ends at once when dropped.
TEST(S3Check, TrailingCheckDroppedWhileWaitingEnds) {
    testing_support::ScopedTempDir tmp;
    const std::string path = PathText(tmp.path() / U8Path("x.part"));
    ASSERT_FALSE(put(path, std::string(4 * kMiB, 'x')));
    for (int lanes : {0, 4}) {
        ContentCheck check(multipartETag(std::string(4 * kMiB, 'x'), kMiB), 4 * kMiB,
                           {{kMiB, "test"}});
        TrailingCheck trail(path, 4 * kMiB, kMiB, std::vector<char>(4, 0), check, lanes);
        trail.Reached(0, kMiB);
        trail.Reached(1, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace
}  // namespace velmor::s3

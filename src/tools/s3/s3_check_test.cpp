/*
 * Checks how an object's bytes are judged against a store's ETag or metadata digest, from the
 * choice of part layouts to the final verdict. The tests build expected ETags from generated data
 * with the helpers below, then feed the same bytes, or a copy with one bit changed, through the
 * code under test. The early tests take layouts, parsing and hashing separately; the later ones
 * run the whole sequence over temporary files, including a hashing thread that follows concurrent
 * writers. In that sequence every byte must be fed before the outcome is asked for.
 */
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
#include "http/http_client.h"
#include "tools/s3/s3_client.h"

namespace velmor::s3 {
namespace {

// The 64-bit type matters in the products below: 100000 * kMiB is 104857600000, which would
// overflow a 32-bit int.
constexpr std::int64_t kMiB = 1 << 20;

// The seed is fixed, so every run and every call yields the same sequence, and a shorter result is
// a prefix of a longer one. A failure can therefore be repeated exactly.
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
    // Each part is hashed by itself and the list of digests goes to MultipartETag. The substr call
    // shortens the last part by itself: 11 MiB + 3 bytes cut by 5 MiB gives parts of 5 MiB, 5 MiB
    // and 1 MiB + 3.
    std::vector<platform::Md5Digest> parts;
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(data.size()); at += partSize)
        parts.push_back(md5(std::string_view(data).substr(static_cast<size_t>(at),
                                                          static_cast<size_t>(partSize))));
    return MultipartETag(parts);
}

// Feeds data in pieces and returns the outcome. The stated size is separate from data.size() so
// that a test can claim a longer object than it feeds. The piece must not be zero when there is
// data, or the loop would not advance.
ContentCheck::Outcome check(const std::string& etag, std::int64_t size, const std::string& data,
                            const std::vector<Layout>& layouts, size_t piece = 65536) {
    ContentCheck c(etag, size, layouts);
    for (size_t at = 0; at < data.size(); at += piece)
        c.Update(data.data() + at, std::min(piece, data.size() - at));
    return c.Finish();
}

constexpr std::int64_t kMB = 1000 * 1000;

// The layouts tried for a multipart ETag: what the store or velmor's record
// says only when it gives the ETag's part count, then velmor's rule and the
// sizes other tools use, then every whole MiB and MB size that gives it.
TEST(S3Check, LayoutsInTheirOrder) {
    struct Case {
        const char* name;
        std::int64_t size, parts;
        LayoutHints hints;
        std::vector<std::int64_t> want;  // the first layouts, in order
        size_t count;                    // how many in all
    };
    // A size gives N parts when it is at least size / N and less than size / (N - 1). For 20 MiB
    // in 3 parts that means from 6990507 to 10485759 bytes, which admits 7, 8, 9 and 10 MB and 7,
    // 8 and 9 MiB: seven layouts. The 10 MiB hint gives 2 parts and is dropped. For 20 MiB + 1 in
    // 5 parts, 5 MiB fits because the odd byte makes the fifth part, while 5 MB lies below
    // kSmallestPart.
    const Case cases[] = {
        {"recorded that gives the count goes first", 20 * kMiB, 3, {8 * kMiB, 10 * kMiB},
         {8 * kMiB, 8 * kMB, 10 * kMB, 7 * kMB, 7 * kMiB, 9 * kMB, 9 * kMiB}, 7},
        {"recorded that does not is not taken", 20 * kMiB, 3, {1, std::nullopt}, {8 * kMiB}, 7},
        {"part 1 answered", 20 * kMiB, 2, {std::nullopt, 11 * kMiB}, {11 * kMiB, 15 * kMiB, 16 * kMiB}, 0},
        {"whole object for part 1 is no answer", 20 * kMiB, 3, {std::nullopt, 20 * kMiB},
         {8 * kMiB}, 7},
        {"5 MiB", 20 * kMiB + 1, 5, {}, {5 * kMiB}, 1},
        {"s3cmd's 15 MiB, all that give 4 parts of 50 MiB", 50 * kMiB, 4, {},
         {15 * kMiB, 16 * kMiB, 15 * kMB, 16 * kMB, 13 * kMiB, 14 * kMB, 14 * kMiB, 17 * kMB}, 8},
        {"aws-cli's 15 MB", 40 * kMB, 3, {}, {15 * kMiB, 16 * kMiB, 15 * kMB, 16 * kMB}, 13},
        {"one part, whatever its size", 3, 1, {7 * kMiB, std::nullopt}, {3}, 1},
        {"an empty object in one part", 0, 1, {}, {1}, 1},
        {"nothing from 5 MiB up fits", 20 * kMiB, 7, {}, {}, 0},
        {"velmor's rule for a large object", 100000 * kMiB, 10000, {}, {10 * kMiB}, 1},
        {"two parts of a large object: bounded", 4LL << 30, 2, {},
         {2048 * kMiB, 2148 * kMB, 2049 * kMiB}, kMaxLayouts},
    };
    for (const Case& c : cases) {
        const std::vector<Layout> got = CandidateLayouts(c.size, c.parts, c.hints);
        std::vector<std::int64_t> sizes;
        for (const Layout& l : got) {
            sizes.push_back(l.partSize);
            // The part count is checked for every layout returned, including those past the few
            // listed in want. The one-part cases rely on PartCount giving 1 for an empty object
            // too.
            EXPECT_EQ(PartCount(c.size, l.partSize), c.parts) << c.name << " " << l.partSize;
        }
        // Only the listed beginning is compared. Taking the smaller length keeps resize from
        // padding a short result with zeros, so a missing layout shows up as a difference in
        // length.
        sizes.resize(std::min(sizes.size(), c.want.size()));
        EXPECT_EQ(sizes, c.want) << c.name;
        // A count of 0 in the table leaves the total unchecked, as in the 11 MiB answer for part
        // 1, where only the first three layouts are pinned.
        if (c.count) {
            EXPECT_EQ(got.size(), c.count) << c.name;
        }
        // A size can come from several sources, such as a hint and the fixed rule, yet it may
        // appear once only: a repeat would take up a hashing lane and a place under kMaxLayouts.
        for (size_t i = 0; i < got.size(); ++i)
            for (size_t k = 0; k < i; ++k) EXPECT_NE(got[i].partSize, got[k].partSize) << c.name;
    }
}

// The accepted counts end at 10000, so 10001 must give 0. The run of twenty nines is beyond the
// range of a 64-bit integer and must be refused too, not wrapped into a plausible count. A size
// that is whole in neither MiB nor MB, such as 5632000, is named in bytes.
TEST(S3Check, ETagPartsAndPartSizeNames) {
    const std::string md5 = "9b2cf535f27731c974343645a3985328";
    EXPECT_EQ(ETagParts(md5 + "-3"), 3);
    EXPECT_EQ(ETagParts(md5 + "-10000"), 10000);
    for (const std::string& no : {md5, md5 + "-0", md5 + "-10001", md5 + "-99999999999999999999",
                                  md5 + "-", std::string("abc-3"), std::string()})
        EXPECT_EQ(ETagParts(no), 0) << no;
    EXPECT_EQ(PartSizeName(8 * kMiB), "8 MiB");
    EXPECT_EQ(PartSizeName(15 * kMB), "15 MB");
    EXPECT_EQ(PartSizeName(5632000), "5632000 байт");
}

// What the metadata and the encryption headers say of the bytes.
TEST(S3Check, DigestsInTheMetadataAndEncryptedETags) {
    struct Case {
        const char* name;
        std::vector<http::Header> headers;
        std::string md5, encrypted;
    };
    // An MD5 counts only when it is well formed: broken base64, a decoded length other than 16
    // bytes, or text that is not hex gives no digest. Capital hex comes back in lower case, the
    // form AlsoWhole expects. The value AES256 leaves the ETag usable in the server-side header,
    // but the customer-algorithm header rules it out.
    const Case cases[] = {
        {"rclone", {{"X-Amz-Meta-Md5chksum", "kAFQmDzST7DWlj99KOF/cg=="}},
         "900150983cd24fb0d6963f7d28e17f72", ""},
        {"rclone, not base64", {{"x-amz-meta-md5chksum", "kAFQmDzST7DWlj99KOF/cg="}}, "", ""},
        {"rclone, not 16 bytes", {{"x-amz-meta-md5chksum", "YWJj"}}, "", ""},
        {"s3cmd", {{"x-amz-meta-s3cmd-attrs",
                    "atime:1700000000/gid:0/md5:900150983CD24FB0D6963F7D28E17F72/mode:33188"}},
         "900150983cd24fb0d6963f7d28e17f72", ""},
        {"s3cmd without md5", {{"x-amz-meta-s3cmd-attrs", "gid:0/mode:33188/md5:xyz"}}, "", ""},
        {"SSE-KMS", {{"x-amz-server-side-encryption", "aws:kms"}}, "", "aws:kms"},
        {"SSE-C", {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}}, "", "SSE-C"},
        {"SSE-S3 keeps its MD5", {{"x-amz-server-side-encryption", "AES256"}}, "", ""},
    };
    for (const Case& c : cases) {
        http::Response head{200, c.headers, "", 0};
        const std::optional<MetaDigest> got = MetadataDigest(head);
        EXPECT_EQ(got ? got->md5 : "", c.md5) << c.name;
        const std::string why = EncryptedETag(head);
        // The empty case needs its own test because searching for an empty string succeeds in any
        // text. Otherwise only the telling word is looked for, so the rest of the message may
        // change freely.
        if (c.encrypted.empty())
            EXPECT_EQ(why, "") << c.name;
        else
            EXPECT_NE(why.find(c.encrypted), std::string::npos) << c.name << ": " << why;
    }
}

TEST(S3Check, ComparesTheBytesWithTheETag) {
    const std::string data = bytes(11 * kMiB + 3);
    std::string flipped = data;
    // This offset lies in the second 5 MiB part and in the first 8 MiB part, so under either
    // layout exactly one part digest changes.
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
    // The size is judged even when the content can't be. With size + 1 the plain MD5 still equals
    // the ETag and compared is true, yet matches must be false, since the object is one byte
    // short. For the unreadable ETag the flipped byte goes unnoticed and only the length decides.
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
        // The outcome must not depend on how the bytes are cut into calls. Pieces of 4093 bytes
        // straddle the part ends: the first 5 MiB part ends 3840 bytes into the 1281st piece.
        // Pieces of 1 MiB end exactly on them, and the whole body in one call crosses several at
        // once.
        for (size_t piece : {size_t{4093}, size_t{1 << 20}, c.body->size()}) {
            // The helper returns only the outcome, so the kind, which is settled at construction,
            // is read from a second check that is fed nothing.
            ContentCheck probe(c.etag, c.size, c.layouts);
            EXPECT_EQ(probe.kind(), c.kind) << c.name;
            const ContentCheck::Outcome got = check(c.etag, c.size, *c.body, c.layouts, piece);
            EXPECT_EQ(got.compared, c.compared) << c.name << " " << piece;
            EXPECT_EQ(got.matches, c.matches) << c.name << " " << piece;
            // The layout has a meaning only after a match; for a plain MD5 it keeps its default
            // part size of 0.
            if (c.matches && c.compared) {
                EXPECT_EQ(got.layout.partSize, c.layout) << c.name;
            }
        }
    }
}

// With one layout, computed is the bare ETag. With several, each ETag is followed by its source
// and size, in the order given, so that a reader can tell them apart. Both layouts here cut 9 MiB
// into two parts.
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
    EXPECT_EQ(two.computed, multipartETag(other, 8 * kMiB) + " (части по 8 MiB, 8 MiB), " +
                                multipartETag(other, 5 * kMiB) + " (части по 5 MiB, 5 MiB)");
}

std::string base64(const platform::Md5Digest& d) {
    static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes become four characters of 6 bits each, with absent bytes taken as 0 and marked
    // by padding. The 16 bytes of an MD5 make five full groups and one left-over byte, so the
    // result has 24 characters and ends in two padding signs.
    for (size_t i = 0; i < d.size(); i += 3) {
        const unsigned v = (d[i] << 16) | ((i + 1 < d.size() ? d[i + 1] : 0) << 8) |
                           (i + 2 < d.size() ? d[i + 2] : 0);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += i + 1 < d.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < d.size() ? k[v & 63] : '=';
    }
    return out;
}

// The comparison of a whole object, from its HEAD to the verdict: the first
// reading (here of a file already whole) and as many more as the layouts
// left to try need. Wrong bytes are told from a layout that was not found,
// and each verdict names what was compared.
TEST(S3Check, ObjectCheckVerdicts) {
    const std::string data = bytes(12 * kMiB + 5);
    std::string flipped = data;
    flipped[7 * kMiB] ^= 1;
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    const std::string wholeMd5 = platform::HexDigest(md5(data));
    const std::string rclone = base64(md5(data));
    using Is = Verdict::Is;
    struct Case {
        const char* name;
        std::string etag;
        const std::string* body;
        LayoutHints hints;
        std::vector<http::Header> headers;
        Is is;
        std::vector<std::string> says;  // in the verdict's text
        int readings;                    // of the file after the first
    };
    // At 12 MiB + 5 bytes, twelve whole sizes give 2 parts. Guesses fill eight lanes in the first
    // reading and leave four for one more. A recorded layout goes alone in the first reading, so
    // the other eleven need two more. The metadata MD5 takes one lane: beside guesses it can match
    // in the first reading, but under a recorded layout it waits for the second. The SSE-KMS case
    // has an ETag equal to the true MD5, and the header still keeps it from being compared.
    const Case cases[] = {
        {"plain MD5", wholeMd5, &data, {}, {}, Is::Matches, {"ETag объекта (MD5)"}, 0},
        {"plain MD5, a byte flipped", wholeMd5, &flipped, {}, {}, Is::Differs,
         {"ETag в хранилище " + wholeMd5, "(MD5 всего объекта)"}, 0},
        {"velmor's rule", multipartETag(data, 8 * kMiB), &data, {}, {}, Is::Matches,
         {"(правило разбиения velmor, части по 8 MiB)"}, 0},
        {"11 MiB parts: found in the second reading", multipartETag(data, 11 * kMiB), &data, {},
         {}, Is::Matches, {"(подобран по числу частей в ETag, части по 11 MiB)"}, 1},
        {"a record of the same count but another layout", multipartETag(data, 10 * kMB), &data,
         {8 * kMiB, std::nullopt}, {}, Is::Matches, {"части по 10 MB"}, 1},
        {"the recorded layout and a byte flipped", multipartETag(data, 8 * kMiB), &flipped,
         {8 * kMiB, std::nullopt}, {}, Is::Differs,
         {"(размер части из метаданных объекта, части по 8 MiB)",
          "другие размеры частей с тем же числом частей (ещё 11)"}, 2},
        {"parts of no whole size", multipartETag(data, 6500000), &data, {}, {}, Is::NotCompared,
         {"ни один из 12 проверенных размеров частей (8 MiB … 12 MiB)", "MD5 всего файла в "
                                                                        "метаданных объекта нет"},
         1},
        {"parts of no whole size, rclone's MD5", multipartETag(data, 6500000), &data, {},
         {{"X-Amz-Meta-Md5chksum", rclone}}, Is::Matches,
         {"MD5 всего файла из метаданных объекта X-Amz-Meta-Md5chksum (rclone): " + wholeMd5,
          "разбиение на части для ETag"}, 0},
        {"parts of no whole size, rclone's MD5, a byte flipped", multipartETag(data, 6500000),
         &flipped, {}, {{"X-Amz-Meta-Md5chksum", rclone}}, Is::Differs,
         {"MD5 всего файла в метаданных объекта X-Amz-Meta-Md5chksum (rclone) " + wholeMd5}, 1},
        {"s3cmd's MD5 under a stale record", multipartETag(data, 6500000), &data,
         {8 * kMiB, std::nullopt}, {{"x-amz-meta-s3cmd-attrs", "md5:" + wholeMd5}},
         Is::Matches, {"x-amz-meta-s3cmd-attrs (s3cmd)"}, 1},
        {"SSE-KMS", wholeMd5, &data, {}, {{"x-amz-server-side-encryption", "aws:kms"}},
         Is::NotCompared, {"ключом KMS", "MD5 всего файла в метаданных объекта нет"}, 0},
        {"SSE-KMS with rclone's MD5", "0123", &data, {},
         {{"x-amz-server-side-encryption", "aws:kms"}, {"X-Amz-Meta-Md5chksum", rclone}},
         Is::Matches, {"X-Amz-Meta-Md5chksum"}, 0},
        {"an ETag of another form", "W/\"abc\"", &data, {}, {}, Is::NotCompared,
         {"ETag W/\"abc\" не MD5 содержимого и не ETag составной загрузки"}, 0},
        {"no ETag", "", &data, {}, {}, Is::NotCompared, {"хранилище не сообщило ETag"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ScopedTempDir tmp;
        const std::string path = PathText(tmp.path() / U8Path("объект.part"));
        // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call
        // succeeded. The file must be complete here, as Settle may read it again from the start.
        ASSERT_FALSE(platform::AppendFile(path, *c.body));
        http::Response head{200, c.headers, "", size};
        ObjectFacts facts{c.etag, size, EncryptedETag(head), c.hints, MetadataDigest(head)};
        ObjectCheck check(facts, 256 * kMiB);
        // HashFile stands where a download would feed the first check. Finish may follow only once
        // it has fed all the bytes, and its outcome decides whether Settle goes on to the
        // remaining layouts.
        ASSERT_FALSE(HashFile(path, size, check.First()));
        std::vector<std::string> said;
        Result<Verdict> v = check.Settle(check.First().Finish(), path,
                                         [&](const std::string& line) { said.push_back(line); });
        ASSERT_FALSE(v.err) << v.err.text();
        EXPECT_EQ(v.value.is, c.is) << v.value.text;
        for (const std::string& part : c.says)
            EXPECT_NE(v.value.text.find(part), std::string::npos) << part << "\n" << v.value.text;
        // Settle calls say once for each further reading, so the number of lines is the number of
        // times the file was read again.
        EXPECT_EQ(said.size(), static_cast<size_t>(c.readings)) << ::testing::PrintToString(said);
    }
}

// With no data the helper never calls Update, so Finish has to work on a check that was fed
// nothing. The second ETag differs in its last digit alone, which shows that the content is
// compared here and not just the size.
TEST(S3Check, EmptyObject) {
    EXPECT_TRUE(check("d41d8cd98f00b204e9800998ecf8427e", 0, "", {}).matches);
    EXPECT_FALSE(check("d41d8cd98f00b204e9800998ecf8427f", 0, "", {}).matches);
}

// Replaces the file. AppendFile adds to what is there, so the old file has to go first; the result
// of the removal is ignored because on the first call there is nothing to remove.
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
    // Where lanes is above 0, rangeSize equals the part size, as TrailingCheck requires. In the
    // fourth case the ranges are 2 MiB and the parts 5 MiB, so the bytes must go through in order.
    // Parts of 1 and 2 MiB are fine although they are below kSmallestPart, because that bound
    // applies to guessed sizes only.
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
        // Inverting every bit makes each byte differ from the true one, so reading even a single
        // byte too early changes the digest.
        for (char& ch : stale) ch = static_cast<char>(~ch);
        // Rounds up, so a short tail gets a range of its own: 10 MiB + 5 bytes in ranges of 2 MiB
        // makes six, the last of 5 bytes.
        const std::int64_t ranges = (c.size + c.rangeSize - 1) / c.rangeSize;
        std::vector<char> whole(static_cast<size_t>(ranges), 0);
        for (int w : c.whole) {
            whole[static_cast<size_t>(w)] = 1;
            const size_t at = static_cast<size_t>(w * c.rangeSize);
            // Ranges marked whole get their true bytes back, since no writer will touch them. Both
            // lengths are cut at the end of the data, so the file keeps its size.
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
        // A single layout counts as known for sure, and a plain MD5 reports 0. The known size is
        // reported even where the ranges differ from it; it is lanes that selects how the bytes
        // are hashed.
        EXPECT_EQ(check.KnownPartSize(), c.knownPart);
        {
            // The inner block ends the thread before the file is replaced further down. The check
            // is declared outside it because the thread holds a reference to it and must finish
            // first.
            TrailingCheck trail(path, c.size, c.rangeSize, whole, check, c.lanes);
            std::vector<std::thread> writers;
            for (std::int64_t r = 0; r < ranges; ++r) {
                if (whole[static_cast<size_t>(r)]) continue;
                writers.emplace_back([&, r] {
                    // Each writer opens the file for itself, because Seek and Write depend on a
                    // file position that threads could not share.
                    Result<platform::File> f = platform::File::OpenWrite(path);
                    ASSERT_FALSE(f.err);
                    const std::int64_t start = r * c.rangeSize;
                    const std::int64_t length = std::min(c.rangeSize, c.size - start);
                    ASSERT_FALSE(f.value.Seek(start));
                    // Seeding by range number makes the piece sizes repeatable, though the
                    // interleaving of the threads still varies from run to run.
                    std::mt19937 gen(static_cast<unsigned>(r));
                    for (std::int64_t at = 0; at < length;) {
                        // Pieces are 1 to 307200 bytes, less than kPiece, so the hashing thread
                        // often finds a range only partly written and has to wait.
                        const std::int64_t n =
                            std::min<std::int64_t>(length - at, 1 + gen() % (300 << 10));
                        ASSERT_FALSE(f.value.Write(data.data() + start + at, static_cast<size_t>(n)));
                        at += n;
                        // Must come after the write: once told of these bytes the hashing thread
                        // may read them, and before the write they are still the inverted ones.
                        // The value is the total from the start of the range, not the length of
                        // this piece.
                        trail.Reached(static_cast<size_t>(r), at);
                        if (gen() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    ASSERT_FALSE(f.value.Close());
                });
            }
            // Finish waits until every range is whole, so the writers are joined first.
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
        // Every range is marked whole, so hashing can run to the end without a call to Reached.
        // The mismatch shows that the digest comes from what is in the file.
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
    // Both ways of hashing wait in their own loops, so each has to notice the stop.
    for (int lanes : {0, 4}) {
        ContentCheck check(multipartETag(std::string(4 * kMiB, 'x'), kMiB), 4 * kMiB,
                           {{kMiB, "test"}});
        TrailingCheck trail(path, 4 * kMiB, kMiB, std::vector<char>(4, 0), check, lanes);
        // Range 0 is complete, range 1 stops at 100 bytes and the other two never start, so the
        // thread runs out of bytes it may read although the file is full length. The pause gives
        // it time to get into that wait. The destructor then runs at the end of each pass, and if
        // it failed to wake the thread the test would hang.
        trail.Reached(0, kMiB);
        trail.Reached(1, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace
}  // namespace velmor::s3

#include "tools/nextcloud/download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/sha1.h"
#include "base/md5.h"
#include "base/test_support.h"
#include "tools/nextcloud/checksum.h"

namespace velmor::nextcloud {
namespace {

http::Response answer(long status, std::vector<http::Header> headers) {
    http::Response r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
}

// What the bytes on disk become for each answer to a GET: only the exact
// rest of the recorded version is appended; a whole file drops them, and
// says why when they were asked to be continued.
TEST(DownloadAnswer, OnlyTheExactRestIsAppended) {
    const PartRecord rec{"https://cloud/f.bak", "\"e1\"", 1000};
    struct Case {
        const char* name;
        long status;
        std::vector<http::Header> headers;
        std::int64_t have;
        bool asked;
        Take take;
        const char* line;  // a part of it; "" for none
    } cases[] = {
        {"the rest", 206, {{"Content-Range", "bytes 400-999/1000"}}, 400, true, Take::Append, ""},
        {"another start", 206, {{"Content-Range", "bytes 0-999/1000"}}, 400, true, Take::Wrong,
         "не ту часть"},
        {"not to the end", 206, {{"Content-Range", "bytes 400-899/1000"}}, 400, true, Take::Wrong,
         "не ту часть"},
        {"another size", 206, {{"Content-Range", "bytes 400-1099/1100"}}, 400, true, Take::Wrong,
         "не ту часть"},
        {"no range header", 206, {}, 400, true, Take::Wrong, "не ту часть"},
        {"a range not asked for", 206, {{"Content-Range", "bytes 0-999/1000"}}, 0, false,
         Take::Wrong, "не ту часть"},
        {"range ignored", 200, {{"ETag", "\"e1\""}}, 400, true, Take::FromStart,
         "Сервер не поддерживает докачку"},
        {"file changed", 200, {{"ETag", "\"e2\""}}, 400, true, Take::FromStart,
         "Файл на сервере изменился"},
        {"changed, weak tag", 200, {{"ETag", "W/\"e1\""}}, 400, true, Take::FromStart,
         "Файл на сервере изменился"},
        {"a fresh start", 200, {{"ETag", "\"e1\""}}, 0, false, Take::FromStart, ""},
    };
    for (const Case& c : cases) {
        const TakenAnswer got = TakeAnswer(answer(c.status, c.headers), c.have, rec, c.asked);
        EXPECT_EQ(got.take, c.take) << c.name;
        if (*c.line == 0)
            EXPECT_EQ(got.line, "") << c.name;
        else
            EXPECT_NE(got.line.find(c.line), std::string::npos) << c.name << ": " << got.line;
    }
}

TEST(DownloadAnswer, ContentRangeAndStrongTags) {
    struct Case {
        const char* value;
        bool ok;
        std::int64_t first, last, total;
    } cases[] = {
        {"bytes 0-0/1", true, 0, 0, 1},
        {"bytes 10-99/100", true, 10, 99, 100},
        {"bytes 10-99/*", false, 0, 0, 0},
        {"bytes */100", false, 0, 0, 0},
        {"bytes 50-10/100", false, 0, 0, 0},
        {"bytes 10-100/100", false, 0, 0, 0},
        {"items 10-99/100", false, 0, 0, 0},
        {"bytes 10-99/1000000000000000000000", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto got = ParseContentRange(c.value);
        ASSERT_EQ(got.has_value(), c.ok) << c.value;
        if (got) {
            EXPECT_EQ(std::tuple(got->first, got->last, got->total),
                      std::tuple(c.first, c.last, c.total))
                << c.value;
        }
    }
    EXPECT_EQ(StrongETag(answer(200, {{"etag", "\"a\""}})), "\"a\"");
    EXPECT_EQ(StrongETag(answer(200, {{"ETag", "W/\"a\""}})), "");
    EXPECT_EQ(StrongETag(answer(200, {})), "");
}

TEST(DownloadChecksum, HeaderTypesAndPreference) {
    const auto sums = ChecksumsFromHeader(" md5:ABC  Adler32:0f SHA1:DEF junk :x y: ");
    ASSERT_EQ(sums.size(), 3u);
    EXPECT_EQ(sums[0].type, "MD5");
    EXPECT_EQ(sums[0].digest, "abc");
    EXPECT_EQ(sums[1].type, "ADLER32");
    EXPECT_EQ(ComputableChecksum(sums)->type, "SHA1");
    EXPECT_EQ(ComputableChecksum(ChecksumsFromHeader("ADLER32:1 MD5:2"))->type, "MD5");
    EXPECT_EQ(ComputableChecksum(ChecksumsFromHeader("SHA256:aa CRC32:bb")), nullptr);
    EXPECT_TRUE(SameDigest("ADLER32", "f0001", "000f0001"));
    EXPECT_FALSE(SameDigest("SHA1", "0abc", "abc"));
    Adler32 a;
    a.Update("Wikipedia", 9);
    EXPECT_EQ(a.Value(), 0x11E60398u);
}

// The digest trails the writer: bytes already on disk are hashed first,
// then as far as the writer says, and Finish waits for the last of them.
TEST(DownloadChecksum, TrailingHasherReadsWhatTheWriterReached) {
    testing_support::ScopedTempDir dir;
    const std::string path = dir.text() + "/f.part";
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 23);
    {
        std::ofstream(std::filesystem::path(path), std::ios::binary) << content.substr(0, 1000);
    }
    for (const char* type : {"SHA1", "MD5", "ADLER32"}) {
        TrailingHasher hasher(type, path);
        hasher.Reached(1000);
        std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::app);
        for (size_t at = 1000; at < content.size(); at += 70001) {
            const size_t n = std::min<size_t>(70001, content.size() - at);
            out.write(content.data() + at, static_cast<std::streamsize>(n));
            out.flush();
            hasher.Reached(static_cast<std::int64_t>(at + n));
        }
        Result<std::string> got = hasher.Finish();
        ASSERT_FALSE(got.err) << got.err.text();
        std::string want;
        if (std::string(type) == "SHA1") {
            platform::Sha1 d;
            d.Update(content.data(), content.size());
            want = platform::HexDigest(d.Final());
        } else if (std::string(type) == "MD5") {
            platform::Md5 d;
            d.Update(content.data(), content.size());
            want = platform::HexDigest(d.Final());
        } else {
            Adler32 d;
            d.Update(content.data(), content.size());
            const std::uint32_t v = d.Value();
            const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16),
                                       std::uint8_t(v >> 8), std::uint8_t(v)};
            want = platform::HexOf(b, 4);
        }
        EXPECT_EQ(got.value, want) << type;
        out.close();
        std::ofstream(std::filesystem::path(path), std::ios::binary) << content.substr(0, 1000);
    }
    // A file shorter than the writer claims is an error, not a digest.
    TrailingHasher short_("SHA1", path);
    short_.Reached(5000);
    EXPECT_TRUE(short_.Finish().err);
}

}  // namespace
}  // namespace velmor::nextcloud

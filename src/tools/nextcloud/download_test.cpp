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

std::string digestOf(const std::string& type, const std::string& bytes) {
    if (type == "SHA1") {
        platform::Sha1 d;
        d.Update(bytes.data(), bytes.size());
        return platform::HexDigest(d.Final());
    }
    if (type == "MD5") {
        platform::Md5 d;
        d.Update(bytes.data(), bytes.size());
        return platform::HexDigest(d.Final());
    }
    Adler32 d;
    d.Update(bytes.data(), bytes.size());
    const std::uint32_t v = d.Value();
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                               std::uint8_t(v)};
    return platform::HexOf(b, 4);
}

std::string fileText(const std::string& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The digest is of the bytes as they are in the file: the ones on disk
// before the hasher started read back from it, then every byte handed to
// Write, hashed only once written, across the ring's buffers, the writer's
// waits and the flushes between two answers. A digest is given only for a
// file of exactly the bytes hashed; a failed write, a file shorter than the
// bytes said to be on it or a byte that reached the file past the hasher
// give an error, never a digest.
TEST(DownloadChecksum, TrailingHasherHashesTheBytesAsWritten) {
    constexpr size_t kPiece = TrailingHasher::kPiece;
    const size_t ringBytes = kPiece * TrailingHasher::kPieces;
    std::string content;
    content.reserve(3 * ringBytes + 12345);
    std::uint32_t x = 12345;
    while (content.size() < 3 * ringBytes + 12345) {
        x = x * 1103515245u + 12345u;
        content += static_cast<char>(x >> 24);
    }
    struct Case {
        const char* name;
        size_t onDisk;                // bytes in the file before the hasher starts
        std::vector<size_t> pieces;   // sizes handed to Write, the last repeated to the end
        size_t flushEvery;            // a Flush after every so many Writes (0: none)
        int failingWrite;             // the write (0 = first) that fails, -1: none
        size_t fileShortBy;           // bytes the file lacks of what the hasher is told is on disk
        size_t sneaked;               // bytes written to the file past the hasher
        bool digest;                  // a digest is given
    };
    const std::vector<Case> cases = {
        {"callback pieces", 0, {16384}, 0, -1, 0, 0, true},
        {"odd pieces across buffers", 0, {1, 7, kPiece - 1, 3 * kPiece + 5, 99991}, 0, -1, 0, 0, true},
        {"one piece larger than the ring", 0, {ringBytes + 17, 4096}, 0, -1, 0, 0, true},
        {"continued after the bytes on disk", 1000, {70001}, 0, -1, 0, 0, true},
        {"flushed between answers", kPiece + 3, {5000, 300000}, 3, -1, 0, 0, true},
        {"a write fails", 0, {16384}, 0, 2, 0, 0, false},
        {"a write fails after the bytes on disk", 4096, {kPiece}, 0, 0, 0, 0, false},
        {"file shorter than the bytes on disk", 5000, {16384}, 0, -1, 1, 0, false},
        {"a byte past the hasher", 0, {16384}, 0, -1, 0, 1, false},
    };
    for (const char* type : {"SHA1", "MD5", "ADLER32"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(type) + ": " + c.name);
            testing_support::ScopedTempDir dir;
            const std::string path = dir.text() + "/f.part";
            std::ofstream out(std::filesystem::path(path), std::ios::binary);
            out.write(content.data(), static_cast<std::streamsize>(c.onDisk - c.fileShortBy));
            out.flush();
            int writes = 0;
            auto write = [&](const char* data, size_t size) -> Error {
                if (writes++ == c.failingWrite) return Errorf("нет места на диске");
                out.write(data, static_cast<std::streamsize>(size));
                out.flush();
                return {};
            };
            Result<std::string> got;
            size_t at = c.onDisk, calls = 0;
            bool failed = false;
            {
                TrailingHasher hasher(type, path, static_cast<std::int64_t>(c.onDisk), write);
                while (at < content.size()) {
                    const size_t want = c.pieces[std::min(calls, c.pieces.size() - 1)];
                    const size_t n = std::min(want, content.size() - at);
                    if (hasher.Write(content.data() + at, n)) failed = true;
                    at += n;
                    if (c.flushEvery && ++calls % c.flushEvery == 0 && hasher.Flush()) failed = true;
                    if (!c.flushEvery) ++calls;
                }
                // The end of the answer: what the hasher holds goes to the file.
                if (hasher.Flush()) failed = true;
                if (c.sneaked) {
                    out.write("!", 1);
                    out.flush();
                }
                got = hasher.Finish(static_cast<std::int64_t>(fileText(path).size()));
            }
            EXPECT_EQ(failed, c.failingWrite >= 0);
            if (!c.digest) {
                EXPECT_TRUE(got.err) << got.value;
                continue;
            }
            ASSERT_FALSE(got.err) << got.err.text();
            const std::string inFile = fileText(path);
            EXPECT_EQ(inFile.size(), content.size());
            EXPECT_EQ(got.value, digestOf(type, inFile));
            EXPECT_EQ(got.value, digestOf(type, content));
        }
    }
}

// Without a writer it reads the file from the disk: the digest of another
// type than the one computed on the way, or of a file that was whole already.
TEST(DownloadChecksum, TrailingHasherReadsAFileOnDisk) {
    testing_support::ScopedTempDir dir;
    const std::string path = dir.text() + "/f.part";
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 23);
    std::ofstream(std::filesystem::path(path), std::ios::binary) << content;
    const auto size = static_cast<std::int64_t>(content.size());
    for (const char* type : {"SHA1", "MD5", "ADLER32"}) {
        Result<std::string> got = TrailingHasher(type, path, size).Finish(size);
        ASSERT_FALSE(got.err) << got.err.text();
        EXPECT_EQ(got.value, digestOf(type, content)) << type;
    }
    EXPECT_TRUE(TrailingHasher("SHA1", path, size + 1).Finish(size + 1).err);
    EXPECT_EQ(TrailingHasher("MD5", path, 0).Finish(0).value, digestOf("MD5", ""));
}

}  // namespace
}  // namespace velmor::nextcloud

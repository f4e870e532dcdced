#include "tools/nextcloud/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/md5.h"
#include "base/platform.h"
#include "base/sha1.h"
#include "base/test_support.h"
#include "tools/common/part_file.h"
#include "tools/nextcloud/checksum.h"
#include "tools/nextcloud/nextcloud.h"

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

namespace velmor::nextcloud {
namespace {

// One answer of the fake server below: a status, headers, the length it
// announces and its body, and where the connection breaks in the body.
struct Answer {
    Answer(long status_ = 200, std::vector<http::Header> headers_ = {}, std::int64_t length_ = -2,
           std::string body_ = {}, std::int64_t cutAt_ = -1)
        : status(status_), headers(std::move(headers_)), length(length_), body(std::move(body_)),
          cutAt(cutAt_) {}
    long status;
    std::vector<http::Header> headers;
    std::int64_t length;  // -2: the body's own size; -1: none announced
    std::string body;
    std::int64_t cutAt;  // the body breaks off after so many bytes; -1: never
};

// What the fake server saw: each request ("HEAD", "GET", "GET bytes=N-"),
// whether the download took the head of each GET's answer, and the bytes of
// each GET's body that the download took.
struct Seen {
    std::vector<std::string> requests;
    std::vector<bool> headsTaken;
    std::int64_t bodyTaken = 0;
};

// A WebDAV server that says what the test makes it say: one answer to HEAD,
// the answers to the GETs in turn (the last one repeats), and a hook that
// runs once the body of a GET has gone out (another hand at the file).
struct LyingCloud : http::Transport {
    Answer head;
    std::vector<Answer> gets;
    std::function<void()> afterBody;
    Seen* seen = nullptr;

    Result<http::Response> Send(const http::Request& r) override {
        const bool isGet = r.method == "GET";
        std::string line = r.method;
        for (const http::Header& h : r.headers)
            if (h.first == "Range") line += " " + h.second;
        seen->requests.push_back(line);
        const size_t n = std::count(seen->requests.begin(), seen->requests.end() - 1, "GET") +
                         std::count_if(seen->requests.begin(), seen->requests.end() - 1,
                                       [](const std::string& s) { return s.starts_with("GET "); });
        if (isGet && gets.empty()) return {{}, Errorf("GET не ожидался").As(ErrorKind::Network)};
        const Answer& a = isGet ? gets[std::min(n, gets.size() - 1)] : head;
        http::Response resp;
        resp.status = a.status;
        resp.headers = a.headers;
        resp.contentLength = a.length == -2 ? static_cast<std::int64_t>(a.body.size()) : a.length;
        if (!isGet) return {resp, {}};
        const bool taken = r.onHead(resp);
        seen->headsTaken.push_back(taken);
        if (!taken) return {resp, Errorf("передача прервана получателем").As(ErrorKind::Network)};
        const size_t end = a.cutAt >= 0 ? std::min<size_t>(a.cutAt, a.body.size()) : a.body.size();
        for (size_t at = 0; at < end; at += 1000) {
            const size_t piece = std::min<size_t>(1000, end - at);
            if (!r.sink(a.body.data() + at, piece))
                return {resp, Errorf("передача прервана получателем").As(ErrorKind::Network)};
            if (resp.status >= 200 && resp.status <= 299) seen->bodyTaken += piece;
        }
        if (a.cutAt >= 0) return {resp, Errorf("соединение прервано").As(ErrorKind::Network)};
        if (afterBody) afterBody();
        return {resp, {}};
    }
};

std::string sha1Of(const std::string& bytes) { return digestOf("SHA1", bytes); }

std::string pseudoRandom(size_t size, std::uint32_t seed) {
    std::string s;
    s.reserve(size);
    for (std::uint32_t x = seed; s.size() < size;) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>(x >> 24);
    }
    return s;
}

// The files of a folder but target, by name.
std::vector<std::string> othersIn(const std::string& folder, const std::string& target) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(folder)))
        if (e.path().filename() != target) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

constexpr const char* kBase = "https://cloud.test/remote.php/dav/files/u/";

// One run of nextcloud download against the fake, into dest; its error and
// its console.
struct RunResult {
    Error err;
    std::string out;
};
RunResult download(const LyingCloud& script, const std::string& name, const std::string& dest,
             bool allowUnverified, Seen& seen) {
    config::Nextcloud nc;
    nc.Login = "u";
    nc.Password = "pw";
    nc.NextcloudURL = "https://cloud.test";
    nc.Download.URL = kBase + name;
    nc.Download.Dest = dest;
    nc.Download.AllowUnverified = allowUnverified;
    retry::Policy policy;
    policy.sleep = [](std::int64_t, const std::function<bool()>&) { return Error(); };
    testing::internal::CaptureStdout();
    RunResult run;
    run.err = Download(nc, {}, [&] {
        auto t = std::make_unique<LyingCloud>(script);
        t->seen = &seen;
        return std::unique_ptr<http::Transport>(std::move(t));
    }, policy);
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

// A leftover of this process's is left alone by the next download of the
// same process (it might be a running one's): renamed to what a download
// that has ended would have left.
void asIfItsProcessEnded(const std::string& dest) {
    std::int64_t deadPid = 999999929;
    while (platform::ProcessRunning(deadPid)) --deadPid;
    const std::string host = platform::HostName().value;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dest))) {
        const std::string name = e.path().filename().string();
        if (!name.ends_with(".part")) continue;
        const std::string dead = DownloadPartName(host, deadPid, std::string(kPartTagDigits, 'd'));
        std::filesystem::rename(e.path(), std::filesystem::path(dest) / dead);
        std::filesystem::rename(std::filesystem::path(PartRecordPath(e.path().string())),
                                std::filesystem::path(PartRecordPath(dest + "/" + dead)));
    }
}

// A server that lies, or a front that speaks for it, never gets a wrong file
// saved under the target's name with success: every case either saves the
// server's file whole and says what it was compared with, or fails with its
// own cause and leaves yesterday's file as it was.
TEST(DownloadFromALyingServer, SavesOnlyWhatWasCompared) {
    const std::string v1 = pseudoRandom(6000, 1), v2 = pseudoRandom(6000, 2);
    std::string flipped = v1;
    flipped[4321] ^= 0x20;
    // A login page as long as the file: its length alone gives it away never.
    std::string page = "<html><body>Войдите заново</body></html>";
    page.resize(v1.size(), ' ');
    const http::Header e1{"ETag", "\"e1\""}, e2{"ETag", "\"e2\""};
    const http::Header html{"Content-Type", "text/html; charset=UTF-8"};
    const std::string url = std::string(kBase) + "db.bak";
    struct Case {
        std::string name;
        Answer head;
        std::vector<Answer> gets;
        std::string error;  // a part of it; empty: success
        std::string saved;  // the target's content afterwards
        std::vector<std::string> requests;
        std::string line;   // a part of the console's text
        size_t leftovers = 0;  // temporary files and records kept
        bool allow = false;
        std::string file = "db.bak";
        bool growBehind = false;
    };
    const std::vector<Case> cases = {
        {"a body cut where no length is told", {200, {e1}, -1}, {{200, {e1}, -1, v1.substr(0, 2500)}},
         "не сохранён: сервер не сообщил ни его размера, ни контрольной суммы", "yesterday",
         {"HEAD", "GET"}, "остаются во временном файле", 2},
        {"the same, allowed unverified", {200, {e1}, -1}, {{200, {e1}, -1, v1.substr(0, 2500)}},
         "", v1.substr(0, 2500), {"HEAD", "GET"},
         "НЕ сверен с сервером: сервер не сообщил ни размера, ни контрольной суммы файла; 2500 "
         "байт сохранены без сверки по флагу --allow-unverified",
         0, true},
        {"no length, no checksum, no version", {200, {}, -1}, {{200, {}, -1, v1}},
         "Скачанное удалено: сервер не назвал ни ETag, ни времени изменения файла", "yesterday",
         {"HEAD", "GET"}, "", 0},
        {"a checksum where no length is told", {200, {e1, {"OC-Checksum", "SHA1:" + sha1Of(v1)}}, -1},
         {{200, {e1}, -1, v1}}, "", v1, {"HEAD", "GET"},
         "проверен по контрольной сумме: SHA1 " + sha1Of(v1)},
        {"a login page from HEAD and GET", {200, {html}, 6000}, {{200, {html}, -2, page}},
         "сервер прислал HTML-страницу (Content-Type \"text/html; charset=UTF-8\") вместо файла "
         "\"db.bak\"",
         "yesterday", {"HEAD"}, ""},
        {"a login page from GET", {200, {e1}, 6000}, {{200, {html, e1}, -2, page}},
         "сервер прислал HTML-страницу", "yesterday", {"HEAD", "GET"}, ""},
        {"a page asked for is a page", {200, {{"Content-Type", "TEXT/HTML"}}, 6000},
         {{200, {{"Content-Type", "text/html"}}, -2, page}}, "", page, {"HEAD", "GET"},
         "проверен по размеру: 6000 байт", 0, false, "Index.HTML"},
        {"a part of another version", {200, {e1}, 6000},
         {{200, {e1}, -2, v1, 3000},
          {206, {e2, {"Content-Range", "bytes 3000-5999/6000"}}, -2, v2.substr(3000)},
          {200, {e2}, -2, v2}},
         "", v2, {"HEAD", "GET", "GET bytes=3000-", "GET"},
         "сервер прислал часть другой версии файла: ETag \"e2\", а продолжается версия \"e1\""},
        {"a GET longer than the HEAD", {200, {e1}, 6000}, {{200, {e1}, 6100, v1}},
         "сервер сообщил размер файла 6000 байт, а передаёт 6100", "yesterday", {"HEAD", "GET"}, ""},
        {"a GET shorter than the HEAD", {200, {e1}, 6000}, {{200, {e1}, 3000, v1.substr(0, 3000)}},
         "сервер сообщил размер файла 6000 байт, а передаёт 3000", "yesterday", {"HEAD", "GET"}, ""},
        {"an unknown checksum in the GET",
         {200, {e1, {"OC-Checksum", "SHA1:" + sha1Of(v1)}}, 6000},
         {{200, {e1, {"OC-Checksum", "SHA256:abcd"}}, -2, flipped}},
         "контрольная сумма SHA1 на сервере " + sha1Of(v1), "yesterday", {"HEAD", "GET"}, ""},
        {"an unknown checksum in the GET, the body right",
         {200, {e1, {"OC-Checksum", "SHA1:" + sha1Of(v1)}}, 6000},
         {{200, {e1, {"OC-Checksum", "SHA256:abcd"}}, -2, v1}}, "", v1, {"HEAD", "GET"},
         "контрольная сумма SHA1 " + sha1Of(v1) + " совпадают"},
        {"a temporary file grown behind the download", {200, {e1}, 6000}, {{200, {e1}, -2, v1}},
         "7000 байт, а скачано и проверено 6000: файл изменён не этим скачиванием", "yesterday",
         {"HEAD", "GET"}, "", 0, false, "db.bak", true},
        {"the file is missing", {404, {}, 0}, {}, "Файл не найден на сервере: " + url +
         " (код ответа 404)", "yesterday", {"HEAD"}, ""},
        {"the password refused", {401, {}, 0}, {},
         "Сервер не принял логин \"u\" или пароль: Авторизация для получения размера файла не "
         "удалась. Код возврата: 401 \n",
         "yesterday", {"HEAD"}, ""},
        {"forbidden", {403, {}, 0}, {},
         "Авторизация для получения размера файла не удалась. Код возврата: 403 \n", "yesterday",
         {"HEAD"}, ""},
        {"gone between HEAD and GET", {200, {e1}, 6000}, {{404, {}, -2, "not here"}},
         "Файл не найден на сервере: " + url + " (код ответа 404)", "yesterday", {"HEAD", "GET"},
         ""},
        {"the password refused at GET", {200, {e1}, 6000}, {{401, {}, -2, "no"}},
         "Сервер не принял логин \"u\" или пароль (код ответа 401)", "yesterday", {"HEAD", "GET"},
         ""},
        {"no room for the file", {200, {e1}, std::int64_t(1) << 60}, {{200, {e1}, -2, v1}},
         "свободно ", "yesterday", {"HEAD"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ScopedTempDir dir;
        const std::string dest = dir.text();
        const std::string target = dest + "/" + c.file;
        std::ofstream(std::filesystem::path(target), std::ios::binary) << "yesterday";
        LyingCloud script;
        script.head = c.head;
        script.gets = c.gets;
        // Windows shares a file being written with no other writer: there the
        // growth cannot happen, and the row has nothing to show.
        bool grown = false;
        if (c.growBehind)
            script.afterBody = [&dest, &c, &grown] {
                for (const std::string& n : othersIn(dest, c.file))
                    if (n.ends_with(".part")) {
                        std::ofstream more(std::filesystem::path(dest) / n, std::ios::app);
                        more << std::string(1000, 'x');
                        more.close();
                        grown = grown || more.good();
                    }
            };
        Seen seen;
        const RunResult run = download(script, c.file, dest, c.allow, seen);
        if (c.growBehind && !grown) continue;
        if (c.error.empty()) {
            EXPECT_FALSE(run.err) << run.err.text();
        } else {
            EXPECT_NE(run.err.text().find(c.error), std::string::npos) << run.err.text();
        }
        EXPECT_EQ(fileText(target), c.saved);
        EXPECT_EQ(seen.requests, c.requests);
        EXPECT_EQ(othersIn(dest, c.file).size(), c.leftovers);
        if (!c.line.empty()) {
            EXPECT_NE((run.out + run.err.text()).find(c.line), std::string::npos) << run.out;
        }
        if (!c.error.empty()) {
            EXPECT_EQ(run.out.find("успешно загружен"), std::string::npos);
        }
    }
}

// A GET whose head says it is not the file is refused at its head: not one
// byte of its body is waited for (a body that announces more than it sends
// would otherwise hold each attempt until the stall limit).
TEST(DownloadFromALyingServer, AWrongAnswerIsRefusedAtItsHead) {
    const std::string body(6100, 'b');
    struct Case {
        const char* name;
        std::vector<http::Header> headers;
        std::int64_t length;
    } cases[] = {
        {"another length", {{"ETag", "\"e1\""}}, 6100},
        {"a page", {{"Content-Type", "text/html"}}, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ScopedTempDir dir;
        LyingCloud script;
        script.head = {200, {{"ETag", "\"e1\""}}, 6000};
        script.gets = {{200, c.headers, c.length, body}};
        Seen seen;
        const RunResult run = download(script, "db.bak", dir.text(), false, seen);
        EXPECT_TRUE(run.err);
        EXPECT_EQ(seen.headsTaken, std::vector<bool>{false});
        EXPECT_EQ(seen.bodyTaken, 0);
    }
}

// Content that nothing could compare stays on disk after the refusal; a run
// that allows it takes it without asking the server for it again, a run that
// does not is refused again at once, and a file that changed on the server
// meanwhile is downloaded anew.
TEST(DownloadFromALyingServer, KeptUncomparedContentIsTakenByTheNextRun) {
    const std::string v1 = pseudoRandom(4000, 3), v2 = pseudoRandom(5000, 4);
    struct Step {
        http::Header version;  // the server's ETag or Last-Modified at this run
        std::string body;
        bool allow;
        std::vector<std::string> requests;
        std::string error;  // a part; empty: success
        std::string saved;
        size_t leftovers;
        std::string line;
    };
    const http::Header e1{"ETag", "\"e1\""}, e2{"ETag", "\"e2\""};
    const http::Header m1{"Last-Modified", "Tue, 15 Dec 2026 03:00:00 GMT"};
    const http::Header m2{"Last-Modified", "Wed, 16 Dec 2026 03:00:00 GMT"};
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"refused, refused at once, then allowed",
         {{e1, v1, false, {"HEAD", "GET"}, "не сохранён", "yesterday", 2, ""},
          {e1, v1, false, {"HEAD"}, "не сохранён", "yesterday", 2, "Файл уже скачан прошлым запуском"},
          {e1, v1, true, {"HEAD"}, "", v1, 0, "Файл уже скачан прошлым запуском (4000 байт)"}}},
        {"named by its time of change", {{m1, v1, false, {"HEAD", "GET"}, "не сохранён", "yesterday", 2, ""},
                                         {m1, v1, true, {"HEAD"}, "", v1, 0, "НЕ сверен"}}},
        {"changed before the allowed run",
         {{e1, v1, false, {"HEAD", "GET"}, "не сохранён", "yesterday", 2, ""},
          {e2, v2, true, {"HEAD", "GET"}, "", v2, 0, "Файл на сервере изменился после прошлого запуска"}}},
        {"changed time of change",
         {{m1, v1, false, {"HEAD", "GET"}, "не сохранён", "yesterday", 2, ""},
          {m2, v2, true, {"HEAD", "GET"}, "", v2, 0, "Файл на сервере изменился после прошлого запуска"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ScopedTempDir dir;
        const std::string dest = dir.text();
        std::ofstream(std::filesystem::path(dest) / "db.bak", std::ios::binary) << "yesterday";
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            asIfItsProcessEnded(dest);
            LyingCloud script;
            script.head = {200, {s.version}, -1};
            script.gets = {{200, {s.version}, -1, s.body}};
            Seen seen;
            const RunResult run = download(script, "db.bak", dest, s.allow, seen);
            if (s.error.empty()) {
                EXPECT_FALSE(run.err) << run.err.text();
            } else {
                EXPECT_NE(run.err.text().find(s.error), std::string::npos) << run.err.text();
            }
            EXPECT_EQ(seen.requests, s.requests);
            EXPECT_EQ(fileText(dest + "/db.bak"), s.saved);
            EXPECT_EQ(othersIn(dest, "db.bak").size(), s.leftovers);
            if (!s.line.empty()) {
                EXPECT_NE(run.out.find(s.line), std::string::npos) << run.out;
            }
        }
    }
}

}  // namespace
}  // namespace velmor::nextcloud

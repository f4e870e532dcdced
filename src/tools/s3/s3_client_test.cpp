#include "tools/s3/s3_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <tuple>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/md5.h"
#include "tools/s3/mem_store.h"

namespace velmor::s3 {
namespace {

// Answers each request with the next scripted function; records them all.
class FakeStore : public http::Transport {
public:
    using Answer = std::function<Result<http::Response>(const Seen&)>;
    std::vector<Seen>* seen;
    std::deque<Answer>* answers;

    Result<http::Response> Send(const http::Request& r) override {
        Seen s{r.method, r.url, r.body, r.headers, r.sign ? r.sign->region : ""};
        if (r.bodyReader) {
            std::vector<char> buf(1 << 16);
            std::int64_t left = r.bodyLength;
            while (left > 0) {
                const std::int64_t n = r.bodyReader(buf.data(), std::min<size_t>(buf.size(), left));
                if (n <= 0) break;
                s.body.append(buf.data(), n);
                left -= n;
            }
        }
        seen->push_back(s);
        if (answers->empty()) return {{404, {}, "", -1}, {}};
        Answer a = answers->front();
        answers->pop_front();
        return a(s);
    }
};

// Collects a client's information lines but the one that names the region
// it signs for, which a run says once and the region's own tests look at.
std::function<void(const std::string&)> collect(std::vector<std::string>& into) {
    return [&into](const std::string& line) {
        if (line.rfind("Регион s3: ", 0) != 0) into.push_back(line);
    };
}

// Kilobytes stand for the store's megabytes: the same layout, small files.
constexpr std::int64_t kThreshold = 64 << 10;
constexpr std::int64_t kPart = 8 << 10;

class S3ClientTest : public ::testing::Test {
protected:
    std::vector<Seen> seen;
    std::deque<FakeStore::Answer> answers;
    std::string path;

    void SetUp() override {
        path = (std::filesystem::temp_directory_path() /
                ("velmor-s3-client-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
    }
    void TearDown() override { std::filesystem::remove(path); }

    void writeFile(std::int64_t size, char fill = 'x') {
        std::ofstream f(path, std::ios::binary);
        std::string block(1 << 10, fill);
        for (std::int64_t i = 0; i < size; i += block.size()) {
            block[0] = static_cast<char>(i / block.size());
            f.write(block.data(), std::min<std::int64_t>(block.size(), size - i));
        }
    }

    std::unique_ptr<Client> client() {
        auto made = Client::New("s3.test:9000", {"AK", "SK"}, [this] {
            auto t = std::make_unique<FakeStore>();
            t->seen = &seen;
            t->answers = &answers;
            return std::unique_ptr<http::Transport>(std::move(t));
        });
        EXPECT_FALSE(made.err) << made.err.text();
        // One part at a time: the scripted answers come in request order.
        made.value->partsInFlight = 1;
        made.value->multipartThreshold = kThreshold;
        made.value->minPartSize = kPart;
        made.value->retryDelayMs = 1;
        return std::move(made.value);
    }

    // A run of a kResumeSize file that the network cut at part 7: it leaves
    // its multipart upload open in m for the next run. The upload's id.
    std::string leaveUploadOpen(Memory& m);

    // A client over the in-memory store.
    std::unique_ptr<Client> client(Memory& m) {
        auto made = Client::New("s3.test:9000", {"AK", "SK"}, [&m] {
            return std::unique_ptr<http::Transport>(std::make_unique<MemoryStore>(&m));
        });
        EXPECT_FALSE(made.err) << made.err.text();
        made.value->partsInFlight = 1;
        made.value->multipartThreshold = kThreshold;
        made.value->minPartSize = kPart;
        made.value->retryDelayMs = 1;
        made.value->retries = 0;
        return std::move(made.value);
    }
    std::string fileBytes() {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    void answer(FakeStore::Answer a) { answers.push_back(std::move(a)); }
    void answerNoOpenUploads() {
        answer([](const Seen& s) {
            EXPECT_NE(s.url.find("uploads="), std::string::npos) << s.url;
            return Result<http::Response>{
                reply(200, "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated></ListMultipartUploadsResult>"), {}};
        });
    }
    void answerLocation(std::string region) {
        answer([region](const Seen&) {
            return Result<http::Response>{
                reply(200, "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + region + "</LocationConstraint>"), {}};
        });
    }
    // A part or object PUT answered with the MD5 of what arrived.
    void answerHonestPut() {
        answer([](const Seen& s) {
            return Result<http::Response>{reply(200, "", {{"ETag", "\"" + md5Hex(s.body) + "\""}}), {}};
        });
    }
};

TEST_F(S3ClientTest, EndpointMustBeHostAndPort) {
    for (const char* bad : {"https://s3.test", "http://s3.test:9000", "", "s3.test/bucket", "a b"}) {
        auto made = Client::New(bad, {"AK", "SK"});
        EXPECT_TRUE(made.err) << bad;
    }
    auto scheme = Client::New("https://s3.test", {"AK", "SK"});
    EXPECT_NE(scheme.err.text().find("без https://"), std::string::npos) << scheme.err.text();
}

TEST_F(S3ClientTest, SinglePutSignedForTheBucketsRegion) {
    writeFile(3000);
    answerLocation("ru-central1");
    answerHonestPut();
    auto c = client();
    Result<UploadInfo> r = c->PutFile("bk", "Sync/id/H/Дамп 1+2.bak", path, "application/octet-stream");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.Size, 3000);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].url, "https://s3.test:9000/bk?location=");
    EXPECT_EQ(seen[0].region, "us-east-1");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].url,
              "https://s3.test:9000/bk/Sync/id/H/%D0%94%D0%B0%D0%BC%D0%BF%201%2B2.bak");
    EXPECT_EQ(seen[1].region, "ru-central1");
    EXPECT_EQ(seen[1].body.size(), 3000u);
}

TEST_F(S3ClientTest, EtagChecks) {
    struct Case {
        std::string etag;
        bool ok;
        bool infoLine;
    };
    const Case cases[] = {
        {"\"0123456789abcdef0123456789abcdef\"", false, false},  // an MD5, not ours
        {"\"enc-8f2a\"", true, true},                            // not an MD5: skipped, said so
    };
    for (const Case& k : cases) {
        seen.clear();
        writeFile(100);
        answerLocation("");
        answer([k](const Seen&) { return Result<http::Response>{reply(200, "", {{"ETag", k.etag}}), {}}; });
        auto c = client();
        std::vector<std::string> info;
        c->info = collect(info);
        Result<UploadInfo> r = c->PutFile("bk", "o", path, "application/octet-stream");
        EXPECT_EQ(!r.err, k.ok) << k.etag << " " << r.err.text();
        EXPECT_EQ(info.size(), k.infoLine ? 1u : 0u) << k.etag;
    }
}

TEST_F(S3ClientTest, RefusalNamesStatusCodeAndMessageButNoSecret) {
    writeFile(10);
    answerLocation("");
    answer([](const Seen&) {
        return Result<http::Response>{
            reply(403, "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature "
                       "we calculated does not match</Message></Error>"),
            {}};
    });
    auto c = client();
    Result<UploadInfo> r = c->PutFile("bk", "o", path, "application/octet-stream");
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("HTTP 403"), std::string::npos) << r.err.text();
    EXPECT_NE(r.err.text().find("SignatureDoesNotMatch: The request signature"), std::string::npos);
    EXPECT_EQ(r.err.text().find("SK"), std::string::npos);
}

// The store's words are one line of the error log, whatever they hold.
TEST_F(S3ClientTest, RefusalShowsTheStoresWordsEscaped) {
    writeFile(10);
    answerLocation("");
    answer([](const Seen&) {
        return Result<http::Response>{
            reply(400, "<Error><Code>Bad\x1b[2J</Code><Message>no\n[S3][Ошибка]2024/05/07 "
                       "09:03:01 forged&#13;</Message><Region>x\ny</Region>"
                       "<Endpoint>e&#x9b;.test</Endpoint></Error>"),
            {}};
    });
    auto c = client();
    Result<UploadInfo> r = c->PutFile("bk", "o", path, "application/octet-stream");
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("код ошибки S3 Bad\\x1b[2J: no\\n[S3][Ошибка]2024/05/07 "
                                "09:03:01 forged\\r"),
              std::string::npos)
        << r.err.text();
    EXPECT_NE(r.err.text().find("на адрес e\\u009b.test"), std::string::npos) << r.err.text();
    EXPECT_EQ(r.err.text().find_first_of("\n\r\x1b"), std::string::npos) << r.err.text();
}

TEST_F(S3ClientTest, MultipartPartsCompletionAndFinalEtag) {
    const std::int64_t size = kThreshold + 5 * 1024 + 7;
    writeFile(size);
    answerLocation("");
    answerNoOpenUploads();
    answer([](const Seen&) {
        return Result<http::Response>{
            reply(200, "<InitiateMultipartUploadResult><UploadId>u/1+x</UploadId></InitiateMultipartUploadResult>"),
            {}};
    });
    const int parts = static_cast<int>((size + kPart - 1) / kPart);
    std::vector<platform::Md5Digest> digests;
    for (int i = 0; i < parts; ++i) {
        answer([&digests](const Seen& s) {
            platform::Md5 m;
            m.Update(s.body.data(), s.body.size());
            digests.push_back(m.Final());
            return Result<http::Response>{
                reply(200, "", {{"ETag", "\"" + platform::HexDigest(digests.back()) + "\""}}), {}};
        });
    }
    answer([&digests](const Seen&) {
        return Result<http::Response>{
            reply(200, "<CompleteMultipartUploadResult><ETag>&quot;" + MultipartETag(digests) +
                           "&quot;</ETag></CompleteMultipartUploadResult>"),
            {}};
    });
    answer([size](const Seen&) {
        http::Response r = reply(200);
        r.contentLength = size;
        return Result<http::Response>{r, {}};
    });
    auto c = client();
    Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.Size, size);
    EXPECT_EQ(r.value.Parts, parts);
    ASSERT_EQ(seen.size(), static_cast<size_t>(parts + 5));
    EXPECT_EQ(seen[1].url, "https://s3.test:9000/bk?prefix=k&uploads=");
    EXPECT_EQ(seen[2].url, "https://s3.test:9000/bk/k?uploads=");
    // The part size, for a check of the ETag on download.
    const auto meta = std::find(seen[2].headers.begin(), seen[2].headers.end(),
                                http::Header{"x-amz-meta-velmor-part-size", std::to_string(kPart)});
    EXPECT_NE(meta, seen[2].headers.end());
    EXPECT_EQ(seen[3].url, "https://s3.test:9000/bk/k?partNumber=1&uploadId=u%2F1%2Bx");
    std::int64_t total = 0;
    for (int i = 0; i < parts; ++i) total += seen[3 + i].body.size();
    EXPECT_EQ(total, size);
    const Seen& done = seen[seen.size() - 2];
    EXPECT_EQ(done.url, "https://s3.test:9000/bk/k?uploadId=u%2F1%2Bx");
    EXPECT_NE(done.body.find("<Part><PartNumber>" + std::to_string(parts) + "</PartNumber>"),
              std::string::npos);
    EXPECT_EQ(seen.back().method, "HEAD");
}

// Whatever the completion answers (radosgw an empty ETag; a lying store the
// ETag the request implies, over an object assembled from fewer bytes), the
// stored object's HEAD must show the size sent and, where it has the
// multipart form, the ETag of the parts sent.
TEST_F(S3ClientTest, CompletionIsCheckedByHead) {
    const std::int64_t size = kThreshold + 3;
    const int parts = static_cast<int>((size + kPart - 1) / kPart);
    struct Case {
        const char* name;
        bool answered;          // the completion names the right ETag, else an empty one
        long headStatus;
        std::int64_t headSize;  // -1: the size sent
        std::string headETag;   // "right": the multipart ETag of what was sent
        const char* wantError;  // nullptr: success
        const char* wantLine;
    };
    const std::string otherParts = "0123456789abcdef0123456789abcdef-9";
    const Case cases[] = {
        {"matches", false, 200, -1, "right", nullptr, "проверен по HEAD: 65539 байт, ETag "},
        {"other size", false, 200, 5, "right", "другого размера: 5 байт", nullptr},
        {"other parts", false, 200, -1, otherParts, "не из тех данных", nullptr},
        {"not a digest", false, 200, -1, "kms-encrypted", nullptr, "сверка контрольной суммы пропущена"},
        {"gone", false, 404, -1, "", "не удалось проверить собранный объект", nullptr},
        {"not allowed to read", false, 403, -1, "", "не удалось проверить собранный объект", nullptr},
        {"answered, matches", true, 200, -1, "right", nullptr, "проверен по HEAD: 65539 байт, ETag "},
        {"answered over a short object", true, 200, 59, "right", "другого размера: 59 байт", nullptr},
        {"answered, other parts", true, 200, -1, otherParts, "не из тех данных", nullptr},
        {"answered, gone", true, 404, -1, "", "не удалось проверить собранный объект", nullptr},
        {"answered, not a digest", true, 200, -1, "kms-encrypted", nullptr,
         "проверен по HEAD: 65539 байт; ETag "},
        {"answered, not allowed to read", true, 403, -1, "", nullptr,
         "не проверен по HEAD (чтение объекта не разрешено, HTTP 403)"},
    };
    writeFile(size);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        answers.clear();
        answerLocation("");
        answerNoOpenUploads();
        answer([](const Seen&) {
            return Result<http::Response>{
                reply(200, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>"),
                {}};
        });
        auto digests = std::make_shared<std::vector<platform::Md5Digest>>();
        for (int i = 0; i < parts; ++i) {
            answer([digests](const Seen& s) {
                platform::Md5 m;
                m.Update(s.body.data(), s.body.size());
                digests->push_back(m.Final());
                return Result<http::Response>{
                    reply(200, "", {{"ETag", "\"" + platform::HexDigest(digests->back()) + "\""}}), {}};
            });
        }
        answer([&c, digests](const Seen&) {
            const std::string etag = c.answered ? "&quot;" + MultipartETag(*digests) + "&quot;" : "";
            return Result<http::Response>{
                reply(200, "<CompleteMultipartUploadResult><ETag>" + etag +
                               "</ETag></CompleteMultipartUploadResult>"),
                {}};
        });
        answer([&c, digests, size](const Seen& s) {
            EXPECT_EQ(s.method, "HEAD");
            const std::string etag = c.headETag == "right" ? MultipartETag(*digests) : c.headETag;
            http::Response r = reply(c.headStatus, "", {{"ETag", "\"" + etag + "\""}});
            r.contentLength = c.headSize < 0 ? size : c.headSize;
            return Result<http::Response>{r, {}};
        });
        std::vector<std::string> said;
        auto cl = client();
        cl->info = collect(said);
        Result<UploadInfo> r = cl->PutFile("bk", "k", path, "application/octet-stream");
        if (c.wantError) {
            ASSERT_TRUE(r.err);
            EXPECT_NE(r.err.text().find(c.wantError), std::string::npos) << r.err.text();
        } else {
            ASSERT_FALSE(r.err) << r.err.text();
            ASSERT_FALSE(said.empty());
            EXPECT_NE(said.back().find(c.wantLine), std::string::npos) << said.back();
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().method, "HEAD");
    }
}

TEST_F(S3ClientTest, RetriesPassingTroubleButNotRefusals) {
    struct Case {
        const char* name;
        std::vector<long> statuses;  // answers to the object PUT before an honest one
        bool ok;
        size_t puts;
    };
    const Case cases[] = {
        {"slow down twice", {503, 503}, true, 3},
        {"server error and too many requests", {500, 429}, true, 3},
        {"forbidden is final", {403}, false, 1},
        {"four failures use up the retries", {500, 500, 500, 500}, false, 4},
    };
    for (const Case& k : cases) {
        seen.clear();
        answers.clear();
        writeFile(1000);
        answerLocation("");
        for (long status : k.statuses) {
            answer([status](const Seen&) {
                return Result<http::Response>{
                    reply(status, "<Error><Code>C" + std::to_string(status) + "</Code></Error>"), {}};
            });
        }
        answerHonestPut();
        auto c = client();
        std::vector<std::string> info;
        c->info = collect(info);
        Result<UploadInfo> r = c->PutFile("bk", "o", path, "application/octet-stream");
        EXPECT_EQ(!r.err, k.ok) << k.name << ": " << r.err.text();
        EXPECT_EQ(seen.size() - 1, k.puts) << k.name;
        EXPECT_EQ(info.size(), k.ok ? k.statuses.size() : k.puts - 1) << k.name;
        for (const Seen& s : seen) {
            if (s.method == "PUT") {
                EXPECT_EQ(s.body.size(), 1000u) << k.name;  // re-read whole
            }
        }
    }
}

// A store that is busy says how long to stay away: the retry waits that
// long (up to the bound), not the short back-off, and the line says so.
TEST_F(S3ClientTest, BusyStoreIsAskedAgainWhenItSays) {
    struct Case {
        const char* name;
        const char* retryAfter;
        std::int64_t wantMs;
        const char* wantLine;
    } cases[] = {
        {"seconds", "30", 30000, "повторяем через 30 с, как просит сервер в Retry-After"},
        {"an hour", "3600", retry::kMaxServerWaitSeconds * 1000,
         "повторяем через 300 с, а не через 3600 с, как просит сервер в Retry-After"},
    };
    for (const Case& k : cases) {
        seen.clear();
        answers.clear();
        writeFile(1000);
        answerLocation("");
        const std::string retryAfter = k.retryAfter;
        answer([retryAfter](const Seen&) {
            return Result<http::Response>{
                reply(503, "<Error><Code>SlowDown</Code></Error>", {{"Retry-After", retryAfter}}), {}};
        });
        answerHonestPut();
        auto c = client();
        std::vector<std::int64_t> waits;
        c->sleep = [&](std::int64_t ms, const std::function<bool()>&) {
            waits.push_back(ms);
            return Error();
        };
        std::vector<std::string> info;
        c->info = collect(info);
        Result<UploadInfo> r = c->PutFile("bk", "o", path, "application/octet-stream");
        ASSERT_FALSE(r.err) << k.name << ": " << r.err.text();
        EXPECT_EQ(waits, std::vector<std::int64_t>{k.wantMs}) << k.name;
        ASSERT_EQ(info.size(), 1u) << k.name;
        EXPECT_NE(info[0].find(k.wantLine), std::string::npos) << info[0];
        EXPECT_NE(info[0].find("HTTP 503, код ошибки S3 SlowDown"), std::string::npos) << info[0];
    }
}

// 17 parts of 8 KiB, the last one short.
constexpr std::int64_t kResumeSize = 2 * kThreshold + 5;
constexpr std::int64_t kResumeParts = (kResumeSize + kPart - 1) / kPart;

std::optional<Result<http::Response>> failPart(const Seen& s, std::int64_t part, Error why) {
    if (s.method == "PUT" && s.url.find("partNumber=" + std::to_string(part) + "&") != std::string::npos)
        return Result<http::Response>{{}, why};
    return std::nullopt;
}

Error cut() { return Errorf("Connection reset").As(ErrorKind::Network); }

std::string S3ClientTest::leaveUploadOpen(Memory& m) {
    writeFile(kResumeSize);
    m.before = [](const Seen& s) { return failPart(s, 7, cut()); };
    EXPECT_TRUE(client(m)->PutFile("bk", "k", path, "application/octet-stream").err);
    EXPECT_EQ(m.uploads.size(), 1u);
    return m.uploads.empty() ? std::string() : m.uploads.begin()->first;
}

// A run that ends with the network away leaves its upload; the next run
// lists it and its parts (page by page, at any page size), checks them
// against the file and sends only the rest, over one or several connections.
TEST_F(S3ClientTest, NextRunSendsOnlyTheMissingParts) {
    struct Case {
        int pageSize, inFlight;
    };
    for (const Case k : {Case{1000, 1}, Case{2, 1}, Case{3, 3}}) {
        SCOPED_TRACE(std::to_string(k.pageSize) + " per page, " + std::to_string(k.inFlight) + " in flight");
        Memory mem;
        mem.pageSize = k.pageSize;
        writeFile(kResumeSize);
        mem.before = [](const Seen& s) { return failPart(s, 7, cut()); };
        auto first = client(mem);
        first->partsInFlight = k.inFlight;
        Result<UploadInfo> r = first->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_TRUE(r.err);
        EXPECT_NE(r.err.text().find("Connection reset"), std::string::npos) << r.err.text();
        EXPECT_NE(r.err.text().find("оставлена открытой"), std::string::npos) << r.err.text();
        ASSERT_EQ(mem.uploads.size(), 1u);
        const std::string id = mem.uploads.begin()->first;
        const size_t stored = mem.uploads.begin()->second.parts.size();
        size_t storedBytes = 0;
        for (const auto& [n, body] : mem.uploads.begin()->second.parts) storedBytes += body.size();
        EXPECT_NE(r.err.text().find(Sprintf("в хранилище %d из %d частей", stored, kResumeParts)),
                  std::string::npos) << r.err.text();
        EXPECT_FALSE(mem.aborted(id));
        if (k.inFlight == 1) {
            EXPECT_EQ(stored, 6u);
        }

        mem.before = nullptr;
        mem.seen.clear();
        std::vector<std::string> said;
        auto second = client(mem);
        second->partsInFlight = k.inFlight;
        second->info = collect(said);
        r = second->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_FALSE(r.err) << r.err.text();
        EXPECT_EQ(mem.partPuts(), kResumeParts - stored);
        EXPECT_EQ(mem.objects["k"], fileBytes());
        EXPECT_TRUE(mem.uploads.empty());
        ASSERT_FALSE(said.empty());
        EXPECT_NE(said.front().find(Sprintf("Продолжаем незавершённую загрузку %s объекта k: %d из %d частей",
                                            id, stored, kResumeParts)),
                  std::string::npos) << said.front();
        ASSERT_EQ(said.size(), 3u);
        EXPECT_NE(said[2].find("Объект k проверен по HEAD: " + std::to_string(kResumeSize) + " байт"),
                  std::string::npos) << said[2];
        EXPECT_NE(said[1].find("уже бывшие в хранилище, совпадают с файлом (сверено " +
                               std::to_string(storedBytes) + " байт за "),
                  std::string::npos) << said[1];
    }
}

// An open upload of the key that does not fit the file is aborted with a
// line that says why, and the file goes whole into a fresh upload.
TEST_F(S3ClientTest, OpenUploadThatDoesNotFitIsReplaced) {
    struct Case {
        const char* name;
        std::int64_t firstPart;             // the part size of the run that left it
        std::int64_t failAt;                // the part that run could not send
        std::function<void()> between;      // what changes before the next run
        std::function<std::string(std::int64_t, const std::string&)> listedETag;
        const char* why;
    };
    const Case cases[] = {
        {"one part of the file changed", kPart, 7,
         [this] {
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(2 * kPart + 100);
             f.put('!');
         },
         nullptr, "её часть 3 не совпадает с файлом"},
        {"another file of the same size", kPart, 7, [this] { writeFile(kResumeSize, 'y'); }, nullptr,
         "не совпадает с файлом"},
        {"a shorter file", kPart, 12, [this] { writeFile(9 * kPart); }, nullptr,
         "в ней часть 10, а файл делится на 9 частей"},
        {"another part size", 2 * kPart, 7, nullptr, nullptr,
         "её часть 1 размером 16384 байт, а для этого файла нужна 8192"},
        {"an ETag that is no MD5", kPart, 7, nullptr,
         [](std::int64_t n, const std::string& etag) { return n == 2 ? etag + "-1" : etag; },
         "её части 2 не является MD5"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Memory mem;
        writeFile(kResumeSize);
        mem.before = [&k](const Seen& s) { return failPart(s, k.failAt, cut()); };
        auto first = client(mem);
        first->minPartSize = k.firstPart;
        ASSERT_TRUE(first->PutFile("bk", "k", path, "application/octet-stream").err);
        ASSERT_EQ(mem.uploads.size(), 1u);
        const std::string old = mem.uploads.begin()->first;
        ASSERT_FALSE(mem.uploads.begin()->second.parts.empty());

        if (k.between) k.between();
        mem.before = nullptr;
        mem.listedETag = k.listedETag;
        mem.seen.clear();
        std::vector<std::string> said;
        auto second = client(mem);
        second->info = collect(said);
        Result<UploadInfo> r = second->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_FALSE(r.err) << r.err.text();
        EXPECT_TRUE(mem.aborted(old));
        EXPECT_EQ(mem.objects["k"], fileBytes());
        EXPECT_TRUE(mem.uploads.empty());
        // What went into the old upload before a difference deep in the
        // file showed is lost with it; the new one gets every part.
        EXPECT_EQ(mem.partPutsNotInto(old), static_cast<size_t>((fileBytes().size() + kPart - 1) / kPart));
        const std::string line = "Незавершённая загрузка " + old + " объекта k не подходит к этому файлу (";
        EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& l) {
            return l.find(line) != std::string::npos && l.find(k.why) != std::string::npos;
        })) << k.why << "\n" << ::testing::PrintToString(said);
    }
}

// Only what passes (the network, the store's trouble) leaves the upload for
// the next run; a refusal, data the store got wrong or a file that changed
// would fail the same way again, so the upload is aborted.
TEST_F(S3ClientTest, WhichFailuresLeaveTheUploadOpen) {
    struct Case {
        const char* name;
        std::function<std::optional<Result<http::Response>>(const Seen&)> partTwo;
        bool leftOpen;
        const char* inError;
    };
    const Case cases[] = {
        {"network", [](const Seen&) { return Result<http::Response>{{}, cut()}; }, true,
         "Connection reset"},
        {"store's trouble",
         [](const Seen&) { return Result<http::Response>{reply(503, "<Error><Code>SlowDown</Code></Error>"), {}}; },
         true, "SlowDown"},
        {"refused",
         [](const Seen&) { return Result<http::Response>{reply(403, "<Error><Code>AccessDenied</Code></Error>"), {}}; },
         false, "AccessDenied"},
        {"wrong data",
         [](const Seen&) {
             return Result<http::Response>{reply(200, "", {{"ETag", "\"00000000000000000000000000000000\""}}), {}};
         },
         false, "не те данные"},
        {"file changed",
         [this](const Seen&) -> std::optional<Result<http::Response>> {
             std::ofstream(path, std::ios::app) << "more";
             return std::nullopt;
         },
         false, "изменился во время загрузки"},
        // The parts' MD5 come from a reading of their own: bytes that
        // differ from it because the file changed are a changed file, not
        // data the store got wrong.
        {"file rewritten at its size",
         [this](const Seen&) -> std::optional<Result<http::Response>> {
             const auto size = std::filesystem::file_size(path);
             std::ofstream(path, std::ios::binary | std::ios::in) << std::string(size, 'x');
             std::filesystem::last_write_time(
                 path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
             return std::nullopt;
         },
         false, "изменился во время загрузки"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Memory mem;
        writeFile(kThreshold + 1);
        mem.before = [&k](const Seen& s) -> std::optional<Result<http::Response>> {
            if (s.method == "PUT" && s.url.find("partNumber=2&") != std::string::npos) return k.partTwo(s);
            return std::nullopt;
        };
        Result<UploadInfo> r = client(mem)->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_TRUE(r.err);
        EXPECT_NE(r.err.text().find(k.inError), std::string::npos) << r.err.text();
        EXPECT_EQ(mem.uploads.size(), k.leftOpen ? 1u : 0u);
        EXPECT_EQ(r.err.text().find("оставлена открытой") != std::string::npos, k.leftOpen) << r.err.text();
        EXPECT_EQ(mem.aborted("U1"), !k.leftOpen);
    }
}

// The uploads of other keys stay, the prefix's longer keys included; an
// older upload of the key can never be continued and goes.
TEST_F(S3ClientTest, OnlyTheKeysOwnUploadsAreTouched) {
    Memory mem;
    mem.pageSize = 1;
    const std::string older = mem.open("k");
    const std::string longer = mem.open("k.old");
    const std::string newer = mem.open("k");
    const std::string other = mem.open("a/k");
    writeFile(kThreshold + 1);
    std::vector<std::string> said;
    auto c = client(mem);
    c->info = collect(said);
    Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(mem.aborted(older));
    EXPECT_FALSE(mem.aborted(newer));  // continued, with none of its parts there yet
    EXPECT_EQ(mem.uploads.size(), 2u);
    EXPECT_TRUE(mem.uploads.count(longer) && mem.uploads.count(other));
    EXPECT_EQ(mem.objects["k"], fileBytes());
    ASSERT_EQ(said.size(), 3u);
    EXPECT_NE(said[0].find("Незавершённая загрузка " + older + " объекта k (начата "), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("Продолжаем незавершённую загрузку " + newer + " объекта k"),
              std::string::npos) << said[1];
}

// When the store cannot say what is open, the backup still goes, from its
// first byte; when it is away, nothing is decided and the run fails.
TEST_F(S3ClientTest, OpenUploadsThatCannotBeListed) {
    struct Case {
        const char* name;
        std::function<std::optional<Result<http::Response>>(const Seen&)> listing;
        bool ok;
        const char* said;  // the first information line, or the error
    };
    const auto listUploads = [](const Seen& s) { return s.url.find("?prefix=") != std::string::npos; };
    const auto listParts = [](const Seen& s) { return s.method == "GET" && s.url.find("/k?uploadId=") != std::string::npos; };
    // The given answer (a status, or a cut connection) to the requests that match.
    using Injected = std::optional<Result<http::Response>>;
    const auto answer = [](auto matches, Result<http::Response> given) {
        return [=](const Seen& s) -> Injected { return matches(s) ? Injected(given) : std::nullopt; };
    };
    const auto status = [](int code, const std::string& body) {
        return Result<http::Response>{reply(code, body), {}};
    };
    const Case cases[] = {
        {"listing not allowed",
         answer(listUploads, status(403, "<Error><Code>AccessDenied</Code></Error>")),
         true, "Не удалось узнать о незавершённых загрузках объекта k (GET"},
        {"listing not implemented",
         answer(listUploads, status(501, "<Error><Code>NotImplemented</Code></Error>")),
         true, "HTTP 501"},
        {"listing not understood",
         answer(listUploads, status(200, "<html>proxy</html>")),
         true, "не списком"},
        {"upload gone before its parts were listed",
         answer(listParts, status(404, "<Error><Code>NoSuchKey</Code></Error>")),
         true, nullptr},
        {"parts listing not allowed",
         answer(listParts, status(403, "<Error><Code>AccessDenied</Code></Error>")),
         true, "не удалось перечислить"},
        {"store away",
         answer(listUploads, Result<http::Response>{{}, cut()}),
         false, "Connection reset"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Memory mem;
        const std::string open = mem.open("k");
        mem.before = k.listing;
        writeFile(kThreshold + 1);
        std::vector<std::string> said;
        auto c = client(mem);
        c->info = collect(said);
        Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
        EXPECT_EQ(!r.err, k.ok) << r.err.text();
        if (!k.ok) {
            EXPECT_NE(r.err.text().find(k.said), std::string::npos) << r.err.text();
            EXPECT_EQ(mem.uploads.size(), 1u);  // nothing decided
            continue;
        }
        EXPECT_EQ(mem.objects["k"], fileBytes());
        if (k.said) {
            ASSERT_FALSE(said.empty());
            EXPECT_NE(said.front().find(k.said), std::string::npos) << said.front();
        } else {
            ASSERT_EQ(said.size(), 1u) << said.front();
            EXPECT_NE(said.front().find("Объект k проверен по HEAD"), std::string::npos) << said.front();
        }
    }
}

std::string queryValue(const std::string& url, const std::string& name) {
    const size_t q = url.find('?');
    if (q == std::string::npos) return "";
    const std::string query = "&" + url.substr(q + 1);
    const size_t at = query.find("&" + name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return percentDecoded(query.substr(from, query.find('&', from) - from));
}

bool listsUploads(const Seen& s) { return s.method == "GET" && s.url.find("&uploads=") != std::string::npos; }
bool listsParts(const Seen& s) { return s.method == "GET" && s.url.find("/bk/k?") != std::string::npos; }

// A list of open uploads that never ends (new markers on every page, or
// markers that lead back to a page already read) is read a bounded number of
// pages; the file then goes from its first byte with a line that says why,
// and the open upload stays as it was. An honest list that has moved past
// the key is not read to its end.
TEST_F(S3ClientTest, OpenUploadsListingThatNeverEnds) {
    using Page = std::function<std::string(int page, const std::string& idMarker)>;
    const auto upload = [](const std::string& id) {
        return "<Upload><Key>k</Key><UploadId>" + id +
               "</UploadId><Initiated>2024-05-02T03:00:00.000Z</Initiated></Upload>";
    };
    const auto more = [](const std::string& keyMarker, const std::string& idMarker) {
        return "<IsTruncated>true</IsTruncated><NextKeyMarker>" + keyMarker +
               "</NextKeyMarker><NextUploadIdMarker>" + idMarker + "</NextUploadIdMarker>";
    };
    struct Case {
        const char* name;
        Page page;         // the store's lie; none: honest pages of one upload
        size_t pages;      // asked for
        const char* why;   // in the line that says the listing failed; none: continued
    };
    const Case cases[] = {
        {"new markers on every page, no upload",
         [&](int n, const std::string&) { return more("k", "m" + std::to_string(n)); }, 1,
         "не добавила ни одной загрузки"},
        {"the same upload again under new markers",
         [&](int n, const std::string&) { return upload("U1") + more("k", "m" + std::to_string(n)); },
         2, "не добавила ни одной загрузки"},
        {"markers that cycle A, B, A",
         [&](int n, const std::string& at) {
             return upload("L" + std::to_string(n)) + more("k", at == "A" ? "B" : "A");
         },
         3, "отсылает к уже прочитанной странице"},
        {"a new upload on every page",
         [&](int n, const std::string&) {
             return upload("L" + std::to_string(n)) + more("k", "L" + std::to_string(n));
         },
         1000, "не кончился и за 1000 страниц"},
        {"honest, moved past the key", nullptr, 2, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Memory mem;
        mem.pageSize = 1;
        const std::string open = mem.open("k");
        mem.open("k.old");
        mem.open("k.old2");
        int pages = 0;
        if (k.page) {
            mem.before = [&](const Seen& s) -> std::optional<Result<http::Response>> {
                if (!listsUploads(s)) return std::nullopt;
                // Enough to end the run of a client that reads on for ever.
                if (++pages > 3000) return std::nullopt;
                return Result<http::Response>{
                    reply(200, "<ListMultipartUploadsResult>" +
                                   k.page(pages, queryValue(s.url, "upload-id-marker")) +
                                   "</ListMultipartUploadsResult>"),
                    {}};
            };
        }
        writeFile(kThreshold + 1);
        std::vector<std::string> said;
        auto c = client(mem);
        c->info = collect(said);
        Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_FALSE(r.err) << r.err.text();
        EXPECT_EQ(mem.objects["k"], fileBytes());
        EXPECT_EQ(mem.count(listsUploads), k.pages);
        ASSERT_FALSE(said.empty());
        if (k.why) {
            EXPECT_NE(said.front().find("Не удалось узнать о незавершённых загрузках объекта k (GET "),
                      std::string::npos) << said.front();
            EXPECT_NE(said.front().find(k.why), std::string::npos) << said.front();
            EXPECT_NE(said.front().find("начинаем загрузку с начала"), std::string::npos) << said.front();
            EXPECT_EQ(mem.uploads.count(open), 1u);
            EXPECT_FALSE(mem.aborted(open));
        } else {
            EXPECT_NE(said.front().find("Продолжаем незавершённую загрузку " + open), std::string::npos)
                << said.front();
        }
    }
}

// A parts listing that says it goes on with the marker going up by one: no
// part above the file's own count could be kept, and a page that lists no
// part past its start adds nothing, so the listing ends there rather than at
// part 10000.
TEST_F(S3ClientTest, PartsListingEndsAtTheFilesPartCount) {
    struct Case {
        const char* name;
        bool listsAPart;  // each page lists the part after its marker, else none
        size_t pages;
        size_t partPuts;  // in the second run
    };
    const Case cases[] = {
        {"empty pages", false, 1, kResumeParts},
        // Parts 7 and on are not there: their ETags differ from the file,
        // and the upload is replaced by one that gets every part.
        {"a part on every page, stored or not", true, kResumeParts, kResumeParts},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Memory mem;
        ASSERT_FALSE(leaveUploadOpen(mem).empty());
        const std::string file = fileBytes();
        mem.seen.clear();
        mem.before = [&](const Seen& s) -> std::optional<Result<http::Response>> {
            if (!listsParts(s)) return std::nullopt;
            const std::string at = queryValue(s.url, "part-number-marker");
            const std::int64_t marker = at.empty() ? 0 : std::stoll(at);
            if (marker > 20000) return std::nullopt;  // ends a client that reads on
            std::string xml = "<ListPartsResult>";
            if (k.listsAPart) {
                const std::int64_t n = marker + 1;
                const std::string bytes = file.substr(std::min<size_t>(file.size(), (n - 1) * kPart), kPart);
                const std::string etag = n <= 6 ? md5Hex(bytes) : std::string(32, '0');
                xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"" + etag +
                       "\"</ETag><Size>" + std::to_string(n <= kResumeParts ? bytes.size() : kPart) +
                       "</Size></Part>";
            }
            xml += "<IsTruncated>true</IsTruncated><NextPartNumberMarker>" + std::to_string(marker + 1) +
                   "</NextPartNumberMarker></ListPartsResult>";
            return Result<http::Response>{reply(200, xml), {}};
        };
        Result<UploadInfo> r = client(mem)->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_FALSE(r.err) << r.err.text();
        EXPECT_EQ(mem.count(listsParts), k.pages);
        EXPECT_EQ(mem.partPuts(), k.partPuts);
        EXPECT_EQ(mem.objects["k"], fileBytes());
    }
}

// The requests before the first part (the bucket's location, the start of
// the upload) are retried like the parts after passing trouble.
TEST_F(S3ClientTest, LocationAndInitiateAreRetried) {
    const auto location = [](const Seen& s) { return s.url.find("?location=") != std::string::npos; };
    const auto initiate = [](const Seen& s) { return s.method == "POST" && s.url.find("/bk/k?uploads=") != std::string::npos; };
    struct Case {
        const char* name;
        std::function<bool(const Seen&)> matches;
        Result<http::Response> first;
        const char* line;
    };
    const Result<http::Response> unavailable{
        reply(503, "<Error><Code>ServiceUnavailable</Code></Error>"), {}};
    const Case cases[] = {
        {"location, 503", location, unavailable, "определение региона бакета: попытка 1 не удалась"},
        {"location, cut", location, {{}, cut()}, "определение региона бакета: попытка 1 не удалась"},
        {"initiate, 503", initiate, unavailable, "начало составной загрузки: попытка 1 не удалась"},
        {"initiate, cut", initiate, {{}, cut()}, "начало составной загрузки: попытка 1 не удалась"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Memory mem;
        bool failed = false;
        mem.before = [&](const Seen& s) -> std::optional<Result<http::Response>> {
            if (failed || !k.matches(s)) return std::nullopt;
            failed = true;
            return k.first;
        };
        writeFile(kThreshold + 1);
        std::vector<std::string> said;
        auto c = client(mem);
        c->retries = 3;
        c->info = collect(said);
        Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_FALSE(r.err) << r.err.text();
        EXPECT_EQ(mem.count(k.matches), 2u);
        EXPECT_EQ(mem.objects["k"], fileBytes());
        ASSERT_FALSE(said.empty());
        EXPECT_NE(said.front().find(k.line), std::string::npos) << said.front();
    }
}

// A run that ends while it looks at what is open (the listings, the first
// part compared with the file) decides nothing about the open upload and
// says that it stays for the next run.
TEST_F(S3ClientTest, EndedWhileLookingAtTheOpenUploadSaysItStays) {
    const Error stopped = Errorf("передача прервана").As(ErrorKind::Interrupted);
    const std::string away = path + ".away";
    struct Case {
        const char* name;
        std::function<std::optional<Result<http::Response>>(const Seen&)> fault;
        const char* said;  // after the cause; {id} stands for the open upload
    };
    const Case cases[] = {
        {"stopped listing the uploads",
         [&](const Seen& s) -> std::optional<Result<http::Response>> {
             if (listsUploads(s)) return Result<http::Response>{{}, stopped};
             return std::nullopt;
         },
         "; незавершённые загрузки объекта k, если они есть, оставлены в хранилище для следующего запуска"},
        {"stopped listing the parts",
         [&](const Seen& s) -> std::optional<Result<http::Response>> {
             if (listsParts(s)) return Result<http::Response>{{}, stopped};
             return std::nullopt;
         },
         "; составная загрузка {id} оставлена открытой: следующий запуск с этим же файлом продолжит её"},
        {"network lost listing the parts",
         [&](const Seen& s) -> std::optional<Result<http::Response>> {
             if (listsParts(s)) return Result<http::Response>{{}, cut()};
             return std::nullopt;
         },
         "; составная загрузка {id} оставлена открытой"},
        {"file gone while its first part is compared",
         [&](const Seen& s) -> std::optional<Result<http::Response>> {
             if (listsParts(s)) std::filesystem::rename(path, away);
             return std::nullopt;
         },
         "; составная загрузка {id} оставлена открытой"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Memory mem;
        const std::string id = leaveUploadOpen(mem);
        ASSERT_FALSE(id.empty());
        mem.seen.clear();
        mem.before = k.fault;
        Result<UploadInfo> r = client(mem)->PutFile("bk", "k", path, "application/octet-stream");
        std::filesystem::remove(away);
        ASSERT_TRUE(r.err);
        std::string want = k.said;
        if (const size_t at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, id);
        EXPECT_NE(r.err.text().find(want), std::string::npos) << r.err.text();
        EXPECT_EQ(mem.uploads.size(), 1u);
        EXPECT_EQ(mem.uploads.begin()->second.parts.size(), 6u);
        EXPECT_FALSE(mem.aborted(id));
    }
}

// Killed after the last part but before the completion: the next run only
// completes, and the object is checked against every part's MD5.
TEST_F(S3ClientTest, EveryPartStoredOnlyCompletes) {
    Memory mem;
    writeFile(kResumeSize);
    mem.before = [](const Seen& s) -> std::optional<Result<http::Response>> {
        if (s.method == "POST" && s.url.find("?uploadId=") != std::string::npos)
            return Result<http::Response>{{}, cut()};
        return std::nullopt;
    };
    Result<UploadInfo> r = client(mem)->PutFile("bk", "k", path, "application/octet-stream");
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find(Sprintf("в хранилище %d из %d частей", kResumeParts, kResumeParts)),
              std::string::npos) << r.err.text();
    mem.before = nullptr;
    mem.seen.clear();
    r = client(mem)->PutFile("bk", "k", path, "application/octet-stream");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(mem.partPuts(), 0u);
    EXPECT_EQ(r.value.Parts, kResumeParts);
    EXPECT_EQ(mem.objects["k"], fileBytes());
    EXPECT_TRUE(mem.uploads.empty());
}

// Requests signed for other regions than the bucket's (the location
// question aside, which may go signed for us-east-1).
size_t signedElsewhere(const Memory& mem) {
    if (mem.region.empty()) return 0;
    size_t n = 0;
    for (const Seen& s : mem.seen)
        n += s.region != mem.region && s.url.find("?location=") == std::string::npos;
    return n;
}

// The region set in the settings is signed for and the location never
// asked; without it, a key that may not ask signs for us-east-1 until the
// store names the bucket's region in a refusal (each of AWS's three ways),
// and that one serves every later request: listings, parts on every
// connection, completion. One line says which region and why.
TEST_F(S3ClientTest, SignsForTheBucketsRegion) {
    using Form = Memory::WrongRegion;
    enum class Kind { Single, Multipart, Continued };
    struct Case {
        const char* name;
        std::string bucketRegion, set;
        bool locationRefused;
        Form form;
        Kind kind;
        size_t refused;  // requests refused for their region
        std::string line;
    };
    const std::string learned =
        "Регион s3: eu-north-1 (из ответа хранилища, отклонившего подпись для региона us-east-1)";
    const std::string set = "Регион s3: eu-north-1 (указан в настройках)";
    const Case cases[] = {
        {"set, one PUT", "eu-north-1", "eu-north-1", true, Form::Malformed, Kind::Single, 0, set},
        {"set, multipart", "eu-north-1", "eu-north-1", true, Form::Malformed, Kind::Multipart, 0, set},
        {"set, continued", "eu-north-1", "eu-north-1", true, Form::Redirect, Kind::Continued, 0, set},
        {"location refused, one PUT, AuthorizationHeaderMalformed", "eu-north-1", "", true,
         Form::Malformed, Kind::Single, 1, learned},
        {"location refused, one PUT, 301 PermanentRedirect", "eu-north-1", "", true, Form::Redirect,
         Kind::Single, 1, learned},
        {"location refused, multipart, x-amz-bucket-region", "eu-north-1", "", true, Form::Header,
         Kind::Multipart, 1, learned},
        {"location refused, continued, AuthorizationHeaderMalformed", "eu-north-1", "", true,
         Form::Malformed, Kind::Continued, 1, learned},
        {"location refused, continued, 301 PermanentRedirect", "eu-north-1", "", true,
         Form::Redirect, Kind::Continued, 1, learned},
        {"location answered", "eu-north-1", "", false, Form::Malformed, Kind::Multipart, 0,
         "Регион s3: eu-north-1 (из ответа на запрос расположения бакета)"},
        {"no regions, location refused", "", "", true, Form::Malformed, Kind::Single, 0,
         "Регион s3: us-east-1 (по умолчанию: на запрос расположения бакета хранилище ответило "
         "HTTP 403 AccessDenied)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Memory mem;
        mem.region = k.bucketRegion;
        mem.locationRefused = k.locationRefused;
        mem.wrongRegion = k.form;
        writeFile(k.kind == Kind::Single ? 3000 : kResumeSize);
        // Parts 1-6 stored by a run that stopped.
        const std::int64_t kept = k.kind == Kind::Continued ? 6 : 0;
        if (kept != 0) {
            const std::string bytes = fileBytes();
            Memory::Upload& up = mem.uploads[mem.open("k")];
            for (std::int64_t n = 1; n <= kept; ++n)
                up.parts[n] = bytes.substr(static_cast<size_t>((n - 1) * kPart), kPart);
        }
        auto c = client(mem);
        c->region = k.set;
        c->partsInFlight = 3;
        std::vector<std::string> lines;
        c->info = [&lines](const std::string& l) { lines.push_back(l); };
        Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_FALSE(r.err) << r.err.text();
        EXPECT_EQ(mem.objects["k"], fileBytes());
        EXPECT_TRUE(mem.uploads.empty());
        std::vector<std::string> regionLines;
        for (const std::string& l : lines)
            if (l.rfind("Регион s3: ", 0) == 0) regionLines.push_back(l);
        EXPECT_EQ(regionLines, std::vector<std::string>{k.line});
        const bool asked = std::any_of(mem.seen.begin(), mem.seen.end(), [](const Seen& s) {
            return s.url.find("?location=") != std::string::npos;
        });
        EXPECT_EQ(asked, k.set.empty());
        EXPECT_EQ(signedElsewhere(mem), k.refused);
        // The refused request is the first after the location question, and
        // was sent again.
        if (k.refused != 0) {
            ASSERT_GE(mem.seen.size(), 3u);
            EXPECT_EQ(mem.seen[1].region, "us-east-1");
            EXPECT_EQ(mem.seen[2].url, mem.seen[1].url);
            EXPECT_EQ(mem.seen[2].body, mem.seen[1].body);
        }
        if (k.kind == Kind::Single) {
            EXPECT_EQ(r.value.Parts, 0);
        } else {
            EXPECT_EQ(mem.partPuts(), static_cast<size_t>(kResumeParts - kept));
        }
        if (k.kind == Kind::Continued) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.rfind("Продолжаем незавершённую загрузку", 0) == 0;
            }));
        }
    }
}

// A region that the store does not take ends the upload with a refusal that
// says where the bucket is: one set in the settings is never replaced, and a
// request signed for the region the store named goes once more only.
TEST_F(S3ClientTest, RegionThatTheStoreRefuses) {
    using Form = Memory::WrongRegion;
    struct Case {
        const char* name;
        std::string set;
        Form form;
        bool multipart;
        bool keepRedirecting;  // the endpoint is the wrong one for the bucket
        std::vector<std::string> said;
        size_t requests;
    };
    const Case cases[] = {
        {"set, one PUT", "us-east-1", Form::Malformed, false, false,
         {"HTTP 400, код ошибки S3 AuthorizationHeaderMalformed",
          "the region 'us-east-1' is wrong; expecting 'eu-north-1'",
          "хранилище сообщает, что бакет находится в регионе eu-north-1"},
         1},
        {"set, multipart", "ru-central1", Form::Redirect, true, false,
         {"POST https://s3.test:9000/bk/k?uploads=: сервер ответил HTTP 301, код ошибки S3 "
          "PermanentRedirect",
          "бакет находится в регионе eu-north-1",
          "хранилище направляет запросы к бакету на адрес s3.test:9000"},
         2},
        {"learned, the store still redirects", "", Form::Redirect, false, true,
         {"HTTP 301, код ошибки S3 PermanentRedirect", "бакет находится в регионе eu-north-1"},
         3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Memory mem;
        mem.region = "eu-north-1";
        mem.locationRefused = true;
        mem.wrongRegion = k.form;
        if (k.keepRedirecting) {
            mem.before = [](const Seen& s) -> std::optional<Result<http::Response>> {
                if (s.method != "PUT") return std::nullopt;
                return Result<http::Response>{
                    reply(301, "<Error><Code>PermanentRedirect</Code></Error>",
                          {{"x-amz-bucket-region", "eu-north-1"}}),
                    {}};
            };
        }
        writeFile(k.multipart ? kResumeSize : 3000);
        auto c = client(mem);
        c->region = k.set;
        Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_TRUE(r.err);
        for (const std::string& want : k.said)
            EXPECT_NE(r.err.text().find(want), std::string::npos) << r.err.text();
        EXPECT_EQ(mem.seen.size(), k.requests);
        if (!k.set.empty()) {
            for (const Seen& s : mem.seen) EXPECT_EQ(s.region, k.set) << s.url;
        }
        EXPECT_TRUE(mem.objects.empty());
        EXPECT_TRUE(mem.uploads.empty());
    }

    // A region written so that it cannot sign anything: said before any request.
    Memory mem;
    writeFile(10);
    auto c = client(mem);
    c->region = "eu north:1";
    Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("Регион s3 \"eu north:1\" указан неверно"), std::string::npos)
        << r.err.text();
    EXPECT_TRUE(mem.seen.empty());
}

TEST(S3PartSize, KeepsFiveTebibytesUnderTenThousandParts) {
    EXPECT_EQ(PartSize(100LL << 20), kMinPartSize);
    const std::int64_t fiveTiB = 5LL << 40;
    const std::int64_t p = PartSize(fiveTiB);
    EXPECT_LE((fiveTiB + p - 1) / p, kMaxParts);
    EXPECT_EQ(p % (1 << 20), 0);
}


// Keys refused, a bucket that is not there, a clock far off: the error says
// so first, whether the location question or the upload itself meets it,
// and not that the region could not be found.
TEST_F(S3ClientTest, RefusalsSayTheirCause) {
    struct Case {
        long status;
        const char* code;
        const char* cause;
    };
    const Case cases[] = {
        {403, "InvalidAccessKeyId",
         "хранилище s3 не приняло ключи: ключа доступа \"AK\" (Access ID) в нём нет: GET "},
        {403, "SignatureDoesNotMatch",
         "хранилище s3 не приняло ключи: подпись запроса не сошлась, SecretKey не подходит к "
         "ключу доступа \"AK\" (Access ID): GET "},
        {404, "NoSuchBucket", "бакета \"bk\" нет в хранилище s3: GET "},
        {403, "RequestTimeTooSkewed",
         "хранилище s3 отклонило запрос: часы этого компьютера расходятся с часами хранилища "
         "больше чем на 15 минут: GET "},
    };
    writeFile(100);
    for (const Case& k : cases) {
        for (const char* region : {"", "ru-central1"}) {
            SCOPED_TRACE(std::string(k.code) + " region " + region);
            Memory mem;
            mem.before = [&k](const Seen&) {
                return std::optional<Result<http::Response>>(
                    Result<http::Response>{reply(k.status, std::string("<Error><Code>") + k.code +
                                                               "</Code><BucketName>bk</BucketName>"
                                                               "</Error>"),
                                           {}});
            };
            auto c = client(mem);
            c->region = region;
            Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
            ASSERT_TRUE(r.err);
            const std::string cause = std::string(k.cause);
            // With the region given, the PUT itself is refused.
            const std::string want = *region ? cause.substr(0, cause.size() - 6) + ": PUT " : cause;
            EXPECT_NE(r.err.text().find("\"k\": " + want), std::string::npos) << r.err.text();
            EXPECT_EQ(r.err.text().find("регион"), std::string::npos) << r.err.text();
            EXPECT_EQ(r.err.kind(), ErrorKind::Refused);
        }
    }
}

// A part that the store kept while its answer was lost (a stop, a cut) is
// counted in the line that leaves the upload open, as the next run finds it.
TEST_F(S3ClientTest, PartsLeftOpenAreCountedAsTheStoreHoldsThem) {
    for (const int pageSize : {1000, 2}) {
        SCOPED_TRACE(pageSize);
        Memory mem;
        mem.pageSize = pageSize;
        writeFile(kResumeSize);
        Memory* m = &mem;
        mem.before = [m](const Seen& s) -> std::optional<Result<http::Response>> {
            if (s.method != "PUT" || s.url.find("partNumber=3&") == std::string::npos)
                return std::nullopt;
            const std::string id = s.url.substr(s.url.find("uploadId=") + 9);
            m->uploads[id].parts[3] = s.body;  // stored; the answer never comes
            return Result<http::Response>{{}, cut()};
        };
        Result<UploadInfo> r = client(mem)->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_TRUE(r.err);
        ASSERT_EQ(mem.uploads.size(), 1u);
        const auto& parts = mem.uploads.begin()->second.parts;
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_NE(r.err.text().find(Sprintf("в хранилище 3 из %d частей, %d из %d байт", kResumeParts,
                                            3 * kPart, kResumeSize)),
                  std::string::npos)
            << r.err.text();

        mem.before = nullptr;
        std::vector<std::string> lines;
        auto next = client(mem);
        next->info = collect(lines);
        ASSERT_FALSE(next->PutFile("bk", "k", path, "application/octet-stream").err);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find(Sprintf(": 3 из %d частей", kResumeParts)), std::string::npos)
            << lines[0];
    }
}

}  // namespace
}  // namespace velmor::s3

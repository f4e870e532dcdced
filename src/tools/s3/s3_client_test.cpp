#include "tools/s3/s3_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/md5.h"

namespace velmor::s3 {
namespace {

std::string md5Hex(const std::string& s) {
    platform::Md5 m;
    m.Update(s.data(), s.size());
    return platform::HexDigest(m.Final());
}

// What the fake store saw of one request.
struct Seen {
    std::string method, url, body;
    std::vector<http::Header> headers;
    std::string region;
};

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

http::Response reply(long status, std::string body = "", std::vector<http::Header> h = {}) {
    return {status, std::move(h), std::move(body), -1};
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

    void writeFile(std::int64_t size) {
        std::ofstream f(path, std::ios::binary);
        std::string block(1 << 10, 'x');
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

    void answer(FakeStore::Answer a) { answers.push_back(std::move(a)); }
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
        c->info = [&](const std::string& l) { info.push_back(l); };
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

TEST_F(S3ClientTest, MultipartPartsCompletionAndFinalEtag) {
    const std::int64_t size = kThreshold + 5 * 1024 + 7;
    writeFile(size);
    answerLocation("");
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
    auto c = client();
    Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.Size, size);
    EXPECT_EQ(r.value.Parts, parts);
    ASSERT_EQ(seen.size(), static_cast<size_t>(parts + 3));
    EXPECT_EQ(seen[1].url, "https://s3.test:9000/bk/k?uploads=");
    EXPECT_EQ(seen[2].url, "https://s3.test:9000/bk/k?partNumber=1&uploadId=u%2F1%2Bx");
    std::int64_t total = 0;
    for (int i = 0; i < parts; ++i) total += seen[2 + i].body.size();
    EXPECT_EQ(total, size);
    const Seen& done = seen.back();
    EXPECT_EQ(done.url, "https://s3.test:9000/bk/k?uploadId=u%2F1%2Bx");
    EXPECT_NE(done.body.find("<Part><PartNumber>" + std::to_string(parts) + "</PartNumber>"),
              std::string::npos);
}

// A completion answer without a usable ETag (radosgw sends an empty one):
// the stored object's HEAD must show the size sent and, where it has the
// multipart form, the ETag of the parts sent.
TEST_F(S3ClientTest, CompletionWithoutETagIsCheckedByHead) {
    const std::int64_t size = kThreshold + 3;
    const int parts = static_cast<int>((size + kPart - 1) / kPart);
    struct Case {
        const char* name;
        long headStatus;
        std::int64_t headSize;  // -1: the size sent
        std::string headETag;   // "right": the multipart ETag of what was sent
        const char* wantError;  // nullptr: success
        const char* wantLine;
    };
    const Case cases[] = {
        {"matches", 200, -1, "right", nullptr, "проверен по HEAD"},
        {"other size", 200, 5, "right", "другого размера: 5 байт", nullptr},
        {"other parts", 200, -1, "0123456789abcdef0123456789abcdef-9", "не из тех данных", nullptr},
        {"not a digest", 200, -1, "kms-encrypted", nullptr, "сверка контрольной суммы пропущена"},
        {"gone", 404, -1, "", "не удалось проверить собранный объект", nullptr},
    };
    writeFile(size);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        answers.clear();
        answerLocation("");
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
        answer([](const Seen&) {
            return Result<http::Response>{
                reply(200, "<CompleteMultipartUploadResult><ETag></ETag></CompleteMultipartUploadResult>"), {}};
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
        cl->info = [&said](const std::string& line) { said.push_back(line); };
        Result<UploadInfo> r = cl->PutFile("bk", "k", path, "application/octet-stream");
        if (c.wantError) {
            ASSERT_TRUE(r.err);
            EXPECT_NE(r.err.text().find(c.wantError), std::string::npos) << r.err.text();
        } else {
            ASSERT_FALSE(r.err) << r.err.text();
            ASSERT_FALSE(said.empty());
            EXPECT_NE(said.back().find(c.wantLine), std::string::npos) << said.back();
        }
    }
}

TEST_F(S3ClientTest, MultipartFailureAbortsTheUpload) {
    struct Case {
        const char* name;
        FakeStore::Answer secondPart;
        const char* inError;
    };
    const Case cases[] = {
        {"refused", [](const Seen&) {
             return Result<http::Response>{reply(500, "<Error><Code>InternalError</Code></Error>"), {}};
         }, "часть 2"},
        {"connection", [](const Seen&) {
             return Result<http::Response>{{}, Errorf("PUT x: Connection reset").As(ErrorKind::Network)};
         }, "Connection reset"},
        {"wrong etag", [](const Seen&) {
             return Result<http::Response>{reply(200, "", {{"ETag", "\"00000000000000000000000000000000\""}}), {}};
         }, "не те данные"},
    };
    for (const Case& k : cases) {
        seen.clear();
        answers.clear();
        writeFile(kThreshold + 1);
        answerLocation("");
        answer([](const Seen&) {
            return Result<http::Response>{reply(200, "<UploadId>U1</UploadId>"), {}};
        });
        answerHonestPut();
        answer(k.secondPart);
        answer([](const Seen&) { return Result<http::Response>{reply(204), {}}; });
        auto c = client();
        c->retries = 0;
        Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_TRUE(r.err) << k.name;
        EXPECT_NE(r.err.text().find(k.inError), std::string::npos) << r.err.text();
        ASSERT_EQ(seen.size(), 5u) << k.name;
        EXPECT_EQ(seen.back().method, "DELETE") << k.name;
        EXPECT_EQ(seen.back().url, "https://s3.test:9000/bk/k?uploadId=U1") << k.name;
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
        c->info = [&](const std::string& l) { info.push_back(l); };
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

TEST(S3PartSize, KeepsFiveTebibytesUnderTenThousandParts) {
    EXPECT_EQ(PartSize(100LL << 20), kMinPartSize);
    const std::int64_t fiveTiB = 5LL << 40;
    const std::int64_t p = PartSize(fiveTiB);
    EXPECT_LE((fiveTiB + p - 1) / p, kMaxParts);
    EXPECT_EQ(p % (1 << 20), 0);
}

}  // namespace
}  // namespace velmor::s3

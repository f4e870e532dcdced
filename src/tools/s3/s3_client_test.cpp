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

// A store in memory, as far as multipart uploads go: open uploads with their
// parts, listed a page of pageSize entries at a time (a store may page at
// any size), completion that checks every named part's ETag, abort, HEAD.
// before() may answer a request in the store's place (a fault); listedETag
// may rewrite the ETag a part is listed with.
struct Memory {
    struct Upload {
        std::string key, initiated;
        std::map<std::int64_t, std::string> parts;
    };
    std::mutex mu;
    std::map<std::string, Upload> uploads;  // by id
    std::map<std::string, std::string> objects;
    std::vector<Seen> seen;
    int pageSize = 1000;
    int made = 0;
    std::function<std::optional<Result<http::Response>>(const Seen&)> before;
    std::function<std::string(std::int64_t number, const std::string& etag)> listedETag;

    // Opens an upload of key as another run would have; its id.
    std::string open(const std::string& key) {
        std::lock_guard<std::mutex> lock(mu);
        return openLocked(key);
    }
    std::string openLocked(const std::string& key) {
        ++made;
        const std::string id = "U" + std::to_string(made);
        // Initiation times sort as the uploads were made.
        const std::string when = "2024-05-01T03:00:00." + std::to_string(100000 + made) + "Z";
        uploads[id] = {key, when, {}};
        return id;
    }
    size_t partPuts() {
        std::lock_guard<std::mutex> lock(mu);
        size_t n = 0;
        for (const Seen& s : seen) n += s.method == "PUT" && s.url.find("partNumber=") != std::string::npos;
        return n;
    }
    // Part uploads into any upload but that one.
    size_t partPutsNotInto(const std::string& id) {
        std::lock_guard<std::mutex> lock(mu);
        size_t n = 0;
        for (const Seen& s : seen)
            n += s.method == "PUT" && s.url.find("partNumber=") != std::string::npos &&
                 s.url.find("uploadId=" + id) == std::string::npos;
        return n;
    }
    bool aborted(const std::string& id) {
        std::lock_guard<std::mutex> lock(mu);
        for (const Seen& s : seen)
            if (s.method == "DELETE" && s.url.find("uploadId=" + id) != std::string::npos) return true;
        return false;
    }
};

std::string percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string xmlEscaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

class MemoryStore : public http::Transport {
public:
    explicit MemoryStore(Memory* m) : m_(m) {}

    Result<http::Response> Send(const http::Request& r) override {
        Seen s{r.method, r.url, r.body, r.headers, r.sign ? r.sign->region : ""};
        if (r.bodyReader) {
            std::vector<char> buf(1 << 16);
            for (std::int64_t left = r.bodyLength; left > 0;) {
                const std::int64_t n = r.bodyReader(buf.data(), std::min<size_t>(buf.size(), left));
                if (n <= 0) return {{}, Errorf("%s %s: body broke off", r.method, r.url).As(ErrorKind::Network)};
                s.body.append(buf.data(), n);
                left -= n;
            }
        }
        std::lock_guard<std::mutex> lock(m_->mu);
        m_->seen.push_back(s);
        if (m_->before) {
            if (auto a = m_->before(s)) return *a;
        }
        return {answer(s), {}};
    }

private:
    static http::Response error(long status, const std::string& code) {
        return reply(status, "<Error><Code>" + code + "</Code></Error>");
    }

    http::Response answer(const Seen& s) {
        const std::string rest = s.url.substr(std::string("https://s3.test:9000/").size());
        const size_t q = rest.find('?');
        const std::string path = rest.substr(0, q);
        std::map<std::string, std::string> query;
        if (q != std::string::npos) {
            std::string_view qs = std::string_view(rest).substr(q + 1);
            while (!qs.empty()) {
                const size_t amp = qs.find('&');
                std::string_view item = qs.substr(0, amp);
                const size_t eq = item.find('=');
                query[std::string(item.substr(0, eq))] =
                    eq == std::string_view::npos ? "" : percentDecoded(item.substr(eq + 1));
                qs = amp == std::string_view::npos ? "" : qs.substr(amp + 1);
            }
        }
        const size_t slash = path.find('/');
        const std::string key = slash == std::string::npos ? "" : percentDecoded(path.substr(slash + 1));
        if (key.empty() && query.count("location")) return reply(200, "<LocationConstraint/>");
        if (key.empty() && query.count("uploads")) return listUploads(query);
        if (s.method == "POST" && query.count("uploads"))
            return reply(200, "<InitiateMultipartUploadResult><UploadId>" + m_->openLocked(key) +
                                  "</UploadId></InitiateMultipartUploadResult>");
        if (query.count("uploadId")) {
            auto up = m_->uploads.find(query["uploadId"]);
            if (up == m_->uploads.end() || up->second.key != key) return error(404, "NoSuchUpload");
            if (s.method == "PUT") {
                up->second.parts[std::stoll(query["partNumber"])] = s.body;
                return reply(200, "", {{"ETag", "\"" + md5Hex(s.body) + "\""}});
            }
            if (s.method == "GET") return listParts(up->second, query);
            if (s.method == "DELETE") {
                m_->uploads.erase(up);
                return reply(204);
            }
            return complete(up, s.body);
        }
        if (s.method == "PUT") {
            m_->objects[key] = s.body;
            return reply(200, "", {{"ETag", "\"" + md5Hex(s.body) + "\""}});
        }
        return error(404, "NoSuchKey");
    }

    http::Response listUploads(std::map<std::string, std::string>& q) {
        std::vector<std::pair<std::string, std::string>> all;  // (key, id) in listing order
        for (const auto& [id, up] : m_->uploads)
            if (up.key.rfind(q["prefix"], 0) == 0) all.emplace_back(up.key, id);
        std::sort(all.begin(), all.end(), [this](const auto& a, const auto& b) {
            return std::tie(a.first, m_->uploads[a.second].initiated) <
                   std::tie(b.first, m_->uploads[b.second].initiated);
        });
        size_t from = 0;
        if (!q["key-marker"].empty()) {
            while (from < all.size() && all[from].first < q["key-marker"]) ++from;
            if (q["upload-id-marker"].empty()) {
                while (from < all.size() && all[from].first == q["key-marker"]) ++from;
            } else {
                while (from < all.size() && all[from].second != q["upload-id-marker"]) ++from;
                ++from;
            }
        }
        std::string xml = "<ListMultipartUploadsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
        const size_t to = std::min(all.size(), from + static_cast<size_t>(m_->pageSize));
        for (size_t i = from; i < to; ++i) {
            xml += "<Upload><Key>" + xmlEscaped(all[i].first) + "</Key><UploadId>" + all[i].second +
                   "</UploadId><Initiated>" + m_->uploads[all[i].second].initiated + "</Initiated></Upload>";
        }
        if (to < all.size()) {
            xml += "<IsTruncated>true</IsTruncated><NextKeyMarker>" + xmlEscaped(all[to - 1].first) +
                   "</NextKeyMarker><NextUploadIdMarker>" + all[to - 1].second + "</NextUploadIdMarker>";
        } else {
            xml += "<IsTruncated>false</IsTruncated>";
        }
        return reply(200, xml + "</ListMultipartUploadsResult>");
    }

    http::Response listParts(const Memory::Upload& up, std::map<std::string, std::string>& q) {
        const std::int64_t marker = q["part-number-marker"].empty() ? 0 : std::stoll(q["part-number-marker"]);
        std::string xml = "<ListPartsResult><Key>" + xmlEscaped(up.key) + "</Key>";
        int listed = 0;
        std::int64_t last = 0;
        bool more = false;
        for (const auto& [n, body] : up.parts) {
            if (n <= marker) continue;
            if (listed == m_->pageSize) {
                more = true;
                break;
            }
            std::string etag = md5Hex(body);
            if (m_->listedETag) etag = m_->listedETag(n, etag);
            xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>&quot;" + etag +
                   "&quot;</ETag><Size>" + std::to_string(body.size()) + "</Size></Part>";
            ++listed;
            last = n;
        }
        xml += more ? "<IsTruncated>true</IsTruncated><NextPartNumberMarker>" + std::to_string(last) +
                          "</NextPartNumberMarker>"
                    : "<IsTruncated>false</IsTruncated>";
        return reply(200, xml + "</ListPartsResult>");
    }

    http::Response complete(std::map<std::string, Memory::Upload>::iterator up, const std::string& body) {
        std::string object;
        std::vector<platform::Md5Digest> digests;
        size_t at = 0;
        for (std::int64_t want = 1;; ++want) {
            const size_t b = body.find("<PartNumber>", at);
            if (b == std::string::npos) break;
            const std::int64_t n = std::stoll(body.substr(b + 12));
            const size_t e = body.find("<ETag>\"", b);
            const std::string etag = body.substr(e + 7, 32);
            at = e;
            auto part = up->second.parts.find(n);
            if (n != want || part == up->second.parts.end() || md5Hex(part->second) != etag)
                return error(400, "InvalidPart");
            object += part->second;
            platform::Md5 m;
            m.Update(part->second.data(), part->second.size());
            digests.push_back(m.Final());
        }
        m_->objects[up->second.key] = object;
        m_->uploads.erase(up);
        return reply(200, "<CompleteMultipartUploadResult><ETag>&quot;" + MultipartETag(digests) +
                              "&quot;</ETag></CompleteMultipartUploadResult>");
    }

    Memory* m_;
};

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
    auto c = client();
    Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.Size, size);
    EXPECT_EQ(r.value.Parts, parts);
    ASSERT_EQ(seen.size(), static_cast<size_t>(parts + 4));
    EXPECT_EQ(seen[1].url, "https://s3.test:9000/bk?prefix=k&uploads=");
    EXPECT_EQ(seen[2].url, "https://s3.test:9000/bk/k?uploads=");
    EXPECT_EQ(seen[3].url, "https://s3.test:9000/bk/k?partNumber=1&uploadId=u%2F1%2Bx");
    std::int64_t total = 0;
    for (int i = 0; i < parts; ++i) total += seen[3 + i].body.size();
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
        c->info = [&](const std::string& l) { info.push_back(l); };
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
        second->info = [&said](const std::string& l) { said.push_back(l); };
        r = second->PutFile("bk", "k", path, "application/octet-stream");
        ASSERT_FALSE(r.err) << r.err.text();
        EXPECT_EQ(mem.partPuts(), kResumeParts - stored);
        EXPECT_EQ(mem.objects["k"], fileBytes());
        EXPECT_TRUE(mem.uploads.empty());
        ASSERT_FALSE(said.empty());
        EXPECT_NE(said.front().find(Sprintf("Продолжаем незавершённую загрузку %s объекта k: %d из %d частей",
                                            id, stored, kResumeParts)),
                  std::string::npos) << said.front();
        ASSERT_EQ(said.size(), 2u);
        EXPECT_NE(said[1].find("уже бывшие в хранилище, совпадают с файлом"), std::string::npos) << said[1];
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
        second->info = [&said](const std::string& l) { said.push_back(l); };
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
    c->info = [&said](const std::string& l) { said.push_back(l); };
    Result<UploadInfo> r = c->PutFile("bk", "k", path, "application/octet-stream");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(mem.aborted(older));
    EXPECT_FALSE(mem.aborted(newer));  // continued, with none of its parts there yet
    EXPECT_EQ(mem.uploads.size(), 2u);
    EXPECT_TRUE(mem.uploads.count(longer) && mem.uploads.count(other));
    EXPECT_EQ(mem.objects["k"], fileBytes());
    ASSERT_EQ(said.size(), 2u);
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
        c->info = [&said](const std::string& l) { said.push_back(l); };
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
            EXPECT_TRUE(said.empty()) << said.front();
        }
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

TEST(S3PartSize, KeepsFiveTebibytesUnderTenThousandParts) {
    EXPECT_EQ(PartSize(100LL << 20), kMinPartSize);
    const std::int64_t fiveTiB = 5LL << 40;
    const std::int64_t p = PartSize(fiveTiB);
    EXPECT_LE((fiveTiB + p - 1) / p, kMaxParts);
    EXPECT_EQ(p % (1 << 20), 0);
}

}  // namespace
}  // namespace velmor::s3

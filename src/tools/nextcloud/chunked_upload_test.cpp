/*
 * Checks the chunked upload from its pure parts up to whole runs. The first tests call the layout,
 * folder naming, listing, checksum and matching functions directly with tables of cases. The rest
 * run real uploads of a small temporary file against an in-memory server: every connection of an
 * upload hands its requests to one shared FakeCloud, which keeps folders and files in maps and
 * logs what it was asked. A test prepares that state or an intercept first, then calls send(), and
 * reads the maps and the log only after it has returned, when no worker is using them any more.
 * Several sends in one test act as successive runs that share nothing but the server and the local
 * file.
 */
#include "tools/nextcloud/chunked_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "base/test_support.h"

namespace velmor::nextcloud {
namespace {

constexpr std::int64_t MiB = 1LL << 20;

// Growth goes in whole MiB and only as far as needed. 100 GiB is 102400 MiB, which would take
// 10240 chunks of 10 MiB; at 11 MiB it takes 9309 full chunks and a rest, so 9310. An empty file
// still has one chunk, of length 0.
TEST(ChunkLayout, CutsIntoWholeChunksAndGrowsForHugeFiles) {
    struct Case {
        std::int64_t total, chunkSize, count, last;
    } cases[] = {
        {kChunkSize + 1, kChunkSize, 2, 1},
        {3 * kChunkSize, kChunkSize, 3, kChunkSize},
        {0, kChunkSize, 1, 0},
        // 10000 chunks of 10 MiB hold 97.6 GiB; a 100 GiB file needs 11 MiB
        {100LL << 30, 11 * MiB, 9310, (100LL << 30) - 9309 * 11 * MiB},
        {kMaxChunks * kChunkSize, kChunkSize, kMaxChunks, kChunkSize},
        {kMaxChunks * kChunkSize + 1, kChunkSize + MiB, 9091, (kMaxChunks * kChunkSize + 1) - 9090 * (kChunkSize + MiB)},
    };
    // Length takes the chunk's number counted from 1, so Length(count) is the last chunk: the
    // rest, or a full chunk when the total divides evenly.
    for (const Case& c : cases) {
        Result<ChunkLayout> l = LayoutFor(c.total);
        ASSERT_FALSE(l.err) << c.total;
        EXPECT_EQ(l.value.partSize, c.chunkSize) << c.total;
        EXPECT_EQ(l.value.count, c.count) << c.total;
        EXPECT_LE(l.value.count, kMaxChunks);
        EXPECT_EQ(l.value.Length(l.value.count), c.last) << c.total;
    }
    // The largest file is exactly 10000 chunks of 5 GiB; one byte more has no valid layout, and
    // the two lines pin both sides of that limit.
    EXPECT_TRUE(LayoutFor(kMaxChunks * kMaxChunkSize + 1).err);
    EXPECT_FALSE(LayoutFor(kMaxChunks * kMaxChunkSize).err);
}

// The same inputs must give the same name in every run, or a later run could not find the folder
// to continue. The length is 7 characters of prefix and 32 hex digits.
TEST(UploadFolderName, FollowsTheDestinationAndEverythingThatTellsTheFileApart) {
    const platform::FileIdentity file{1000, 11, 12, 13, 14};
    const std::string name = UploadFolderName("https://c/x.bak", file);
    EXPECT_EQ(name.rfind("velmor-", 0), 0u);
    EXPECT_EQ(name.size(), 7u + 32u);
    EXPECT_EQ(UploadFolderName("https://c/x.bak", file), name);
    // Each change touches a single field of a fresh copy, so a field left out of the name shows up
    // as two equal names instead of being hidden by another field that differs.
    const std::function<void(platform::FileIdentity&)> changes[] = {
        [](auto& f) { f.size++; }, [](auto& f) { f.modified++; }, [](auto& f) { f.changed++; },
        [](auto& f) { f.device++; }, [](auto& f) { f.id++; }};
    for (const auto& change : changes) {
        platform::FileIdentity other = file;
        change(other);
        EXPECT_NE(UploadFolderName("https://c/x.bak", other), name);
    }
    EXPECT_NE(UploadFolderName("https://c/y.bak", file), name);
}

// The upload folder as php-sabre-dav lists it (the folder itself first, with
// its missing length in a 404 propstat) and as Nextcloud does (a virtual
// .file with the sum, absolute hrefs, another prefix).
TEST(ParseChecksums, ReadsTheListAsNextcloudGivesIt) {
    // The bodies are fragments with differing prefixes, unclosed elements among them, so the
    // parser has to find the checksums without a well-formed document around them.
    struct Case {
        std::string body;
        std::vector<std::string> want;  // TYPE:digest
    } cases[] = {
        {"<d:prop><oc:checksums><oc:checksum>SHA1:ABCdef MD5:0a ADLER32:1b</oc:checksum>"
         "</oc:checksums></d:prop>",
         {"SHA1:abcdef", "MD5:0a", "ADLER32:1b"}},
        {"<x:checksums xmlns:x=\"http://owncloud.org/ns\">\n <x:checksum> sha1:aa </x:checksum>"
         "<x:checksum>md5:bb</x:checksum></x:checksums>",
         {"SHA1:aa", "MD5:bb"}},
        // kept none: the property is empty or missing (a 404 propstat)
        {"<d:propstat><d:prop><oc:checksums/></d:prop><d:status>HTTP/1.1 404</d:status>", {}},
        {"<d:prop><d:getcontentlength>5</d:getcontentlength></d:prop>", {}},
        // words that are no TYPE:digest are left out
        {"<oc:checksums><oc:checksum>SHA1: :aa SHA1:cc</oc:checksum></oc:checksums>", {"SHA1:cc"}},
    };
    // Type and digest are joined back into one string, so the comparison covers the upper and
    // lower case rules as well as the order in which the checksums were listed.
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const StoredChecksum& s : ParseChecksums(c.body)) got.push_back(s.type + ":" + s.digest);
        EXPECT_EQ(got, c.want) << c.body;
    }
}

// A name is the last segment of the href with a trailing slash ignored, so the folder itself is
// listed under its own name and MatchChunks can recognise it.
TEST(ParseFolderListing, ReadsNamesAndSizes) {
    // The folder's empty getcontentlength must read as no size (-1) and not as an error, and the
    // blanks around 7 must not spoil the number. Chunk 2 comes before chunk 1 because the entries
    // keep the order of the answer.
    const std::string sabre =
        R"(<?xml version="1.0" encoding="utf-8"?>)"
        R"(<d:multistatus xmlns:d="DAV:" xmlns:s="http://sabredav.org/ns">)"
        R"(<d:response><d:href>/remote.php/dav/uploads/us%20er/velmor-ab/</d:href>)"
        R"(<d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>)"
        R"(<d:status>HTTP/1.1 200 OK</d:status></d:propstat>)"
        R"(<d:propstat><d:prop><d:getcontentlength/></d:prop>)"
        R"(<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>)"
        R"(<d:response><d:href>/remote.php/dav/uploads/us%20er/velmor-ab/2</d:href>)"
        R"(<d:propstat><d:prop><d:getcontentlength>10485760</d:getcontentlength>)"
        R"(<d:resourcetype/></d:prop></d:propstat></d:response>)"
        R"(<d:response><d:href>/remote.php/dav/uploads/us%20er/velmor-ab/1</d:href>)"
        R"(<d:propstat><d:prop><d:getcontentlength> 7 </d:getcontentlength></d:prop>)"
        R"(</d:propstat></d:response></d:multistatus>)";
    // This variant has single-quoted attributes, line breaks between elements and absolute
    // addresses. %C3%A9 decodes to the two UTF-8 bytes C3 A9, and the XML entity in b&amp;c is
    // resolved too.
    const std::string nextcloud =
        "<D:multistatus xmlns:D='DAV:'>\n"
        "<D:response>\n <D:href>https://c.example/remote.php/dav/uploads/u/f%C3%A9/</D:href>\n"
        "</D:response>\n"
        "<D:response><D:href>https://c.example/remote.php/dav/uploads/u/f%C3%A9/.file</D:href>"
        "<D:propstat><D:prop><D:getcontentlength>20</D:getcontentlength></D:prop></D:propstat>"
        "</D:response>"
        "<D:response><D:href>/a/b&amp;c</D:href></D:response>"
        "</D:multistatus>";
    struct Case {
        std::string body;
        std::vector<std::pair<std::string, std::int64_t>> want;
    } cases[] = {
        {sabre, {{"velmor-ab", -1}, {"2", 10485760}, {"1", 7}}},
        {nextcloud, {{"f\xC3\xA9", -1}, {".file", 20}, {"b&c", -1}}},
    };
    // The sizes are asserted equal before the inner loop, since indexing a shorter result by the
    // expected count would read past its end.
    for (const Case& c : cases) {
        Result<std::vector<ListedEntry>> got = ParseFolderListing(c.body);
        ASSERT_FALSE(got.err) << got.err.text();
        ASSERT_EQ(got.value.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(got.value[i].name, c.want[i].first);
            EXPECT_EQ(got.value[i].size, c.want[i].second) << c.want[i].first;
        }
    }
}

TEST(ParseFolderListing, RefusesWhatIsNoListing) {
    // Each body fails for a reason of its own: no response at all, a missing or an empty href, a
    // negative size, a size of about 10^20 that is beyond the 64-bit range of about 9.2 * 10^18,
    // and an answer cut off inside a tag. Taking such an answer for an empty folder would hide
    // what the server really holds.
    for (const std::string body : {
             "",
             "<html>Not Found</html>",
             "<d:multistatus><d:response><d:propstat/></d:response></d:multistatus>",
             "<d:response><d:href/></d:response>",
             "<d:response><d:href>/1</d:href><d:getcontentlength>-3</d:getcontentlength>"
             "</d:response>",
             "<d:response><d:href>/1</d:href><d:getcontentlength>99999999999999999999"
             "</d:getcontentlength></d:response>",
             "<d:response><d:href>/1</d:href",
         }) {
        EXPECT_TRUE(ParseFolderListing(body).err) << body;
    }
}

TEST(MatchChunks, KeepsChunksOfTheRightNumberAndSizeAndRefusesStrangers) {
    // A total of 25 with parts of 10 gives three chunks, so chunk 3 has the right size only with 5
    // bytes and chunk 4 cannot belong to this file.
    const ChunkLayout layout{25, 10, 3};  // 10, 10, 5
    const std::string folder = "velmor-x";
    struct Case {
        const char* what;
        std::vector<ListedEntry> listing;
        std::vector<bool> have;
        bool fits;
    } cases[] = {
        {"empty", {{folder, -1}}, {false, false, false}, true},
        {"some", {{folder, -1}, {"3", 5}, {"1", 10}, {".file", 15}}, {true, false, true}, true},
        {"a short chunk is sent again", {{"1", 10}, {"2", 4}}, {true, false, false}, true},
        {"a number beyond the file", {{"1", 10}, {"4", 10}}, {false, false, false}, false},
        {"no number", {{"1", 10}, {"chunk", 10}}, {false, false, false}, false},
        {"a leading zero", {{"01", 10}}, {false, false, false}, false},
        {"zero", {{"0", 10}}, {false, false, false}, false},
        {"a folder inside", {{"2", -1}}, {false, false, false}, false},
    };
    // One stranger empties the whole result: chunk 1 is fine in the case with number 4, yet have
    // stays false throughout, because the folder as a whole cannot be continued. Number 2 with 4
    // bytes is only sent again, while number 2 with size -1 is a folder and makes a misfit.
    for (const Case& c : cases) {
        const ChunkMatch m = MatchChunks(c.listing, folder, layout);
        EXPECT_EQ(m.have, c.have) << c.what;
        EXPECT_EQ(m.misfit.empty(), c.fits) << c.what << ": " << m.misfit;
    }
}

// ---- the flow, over an in-memory server with the chunking API ---------------

// What a chunking server keeps, shared by the connections of one upload.
struct FakeCloud {
    // Guards the fields below while chunks are in flight, because the workers' connections call
    // serve from several threads at once.
    std::mutex mu;
    // When false, MKCOL answers mkcolStatus and creates nothing, so a PROPFIND that follows still
    // finds no folder.
    bool chunking = true;
    long mkcolStatus = 201;  // when chunking is off
    std::map<std::string, std::map<std::string, std::string>> folders;  // url -> name -> bytes
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> sums;  // OC-Checksum kept with a file
    // serve appends to log and headers together, so entry i of one belongs to entry i of the other
    // as long as a test does not clear just one of them.
    std::vector<std::string> log;  // "METHOD url"
    std::vector<std::vector<http::Header>> headers;
    // Answers a request before the server does, when it returns a status;
    // with retryAfter as its Retry-After header when that is set.
    std::function<long(const http::Request&)> intercept;
    // Takes effect only on answers that come from intercept; it can stay set without changing the
    // server's ordinary answers.
    std::string retryAfter;

    // Answers one request in the order body, log, intercept, then the server's own behaviour. An
    // intercepted request has therefore been read and logged but has changed no folder or file,
    // unless the intercept did that itself.
    Result<http::Response> serve(const http::Request& r) {
        std::string body;
        // The body is drawn in pieces of at most 1000 bytes, so a chunk of 4096 takes at least
        // five calls and the reader has to keep its position between them. This happens before the
        // lock is taken, so two chunks can be read side by side.
        if (r.bodyReader) {
            std::vector<char> buf(1000);
            std::int64_t left = r.bodyLength;
            while (left > 0) {
                const std::int64_t n = r.bodyReader(buf.data(), std::min<size_t>(buf.size(), left));
                // A negative count is a failed read and ends the request as a transport error,
                // before it reaches the log.
                if (n < 0) return {{}, Errorf("%s %s: чтение передаваемых данных прервано", r.method, r.url)};
                if (n == 0) break;
                body.append(buf.data(), static_cast<size_t>(n));
                left -= n;
            }
        }
        // Held to the end, also while intercept runs: an intercept may change the maps directly,
        // but one that sent a request through serve would wait for this mutex forever.
        std::lock_guard<std::mutex> lock(mu);
        log.push_back(r.method + " " + r.url);
        headers.push_back(r.headers);
        http::Response a;
        if (intercept) {
            if (long status = intercept(r)) {
                a.status = status;
                if (!retryAfter.empty()) a.headers.emplace_back("Retry-After", retryAfter);
                return {a, {}};
            }
        }
        // Split at the last slash, a chunk's address gives the upload folder and the chunk number,
        // and the address of the MOVE gives the same folder and .file.
        const size_t slash = r.url.rfind('/');
        const std::string parent = r.url.substr(0, slash), name = r.url.substr(slash + 1);
        // Files are looked up before folders, so one method serves both questions an upload asks:
        // what a folder holds, and what is stored at the destination.
        if (r.method == "PROPFIND" && files.count(r.url)) {
            a.status = 207;
            // the checksum kept as Nextcloud gives it back
            const std::string sum = sums.count(r.url) ? "<oc:checksums><oc:checksum>" + sums[r.url] +
                                                            "</oc:checksum></oc:checksums>"
                                                      : "";
            a.body = "<d:multistatus xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\">"
                     "<d:response><d:href>" + r.url +
                     "</d:href><d:propstat><d:prop><d:getcontentlength>" +
                     std::to_string(files[r.url].size()) + "</d:getcontentlength>" + sum +
                     "</d:prop></d:propstat></d:response></d:multistatus>";
        } else if (r.method == "PROPFIND") {
            auto f = folders.find(r.url);
            if (f == folders.end()) {
                a.status = 404;
                return {a, {}};
            }
            a.status = 207;
            // The folder comes first, with a trailing slash and no length, followed by its chunks
            // with the sizes really stored; a continued upload decides from these sizes what to
            // send again.
            a.body = "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>" + r.url + "/</d:href></d:response>";
            for (const auto& [chunk, bytes] : f->second)
                a.body += "<d:response><d:href>" + r.url + "/" + chunk + "</d:href><d:getcontentlength>" +
                          std::to_string(bytes.size()) + "</d:getcontentlength></d:response>";
            a.body += "</d:multistatus>";
        } else if (r.method == "MKCOL") {
            // A folder that exists answers 405, the same status that a server without the API may
            // give, so the client needs another PROPFIND to tell them apart. The index expression
            // on the next line creates an empty folder or leaves an existing one as it is.
            a.status = !chunking ? mkcolStatus : folders.count(r.url) ? 405 : 201;
            if (chunking) folders[r.url];
        } else if (r.method == "DELETE") {
            a.status = folders.erase(r.url) ? 204 : 404;
        } else if (r.method == "PUT") {
            // A chunk that is sent again replaces the stored bytes, so a chunk of the wrong size
            // is repaired by a plain PUT.
            folders[parent][name] = body;
            a.status = 201;
        } else if (r.method == "MOVE") {
            std::string whole;
            // Counts up by number instead of walking the map, whose text order would put 10 before
            // 2. It stops at the first gap, so a missing chunk yields a shorter file that the
            // comparison with data catches.
            for (int n = 1; folders[parent].count(std::to_string(n)); ++n) whole += folders[parent][std::to_string(n)];
            files[destinationOf(r)] = whole;
            sums[destinationOf(r)] = headerOf(r, "OC-Checksum");
            // The folder goes away with the assembly, so a later run for the same file starts from
            // nothing.
            folders.erase(parent);
            a.status = 201;
        }
        return {a, {}};
    }
    // Names are compared exactly, case included. A missing header gives an empty string, which a
    // MOVE without OC-Checksum would leave in sums.
    static std::string headerOf(const http::Request& r, const std::string& name) {
        for (const auto& h : r.headers)
            if (h.first == name) return h.second;
        return "";
    }
    static std::string destinationOf(const http::Request& r) {
        for (const auto& h : r.headers)
            if (h.first == "Destination") return h.second;
        return "";
    }
};

// Keeps no state but the pointer, so any number of connections act on the same server; the
// FakeCloud has to outlive them.
struct FakeConnection : http::Transport {
    FakeCloud* cloud;
    explicit FakeConnection(FakeCloud* c) : cloud(c) {}
    Result<http::Response> Send(const http::Request& r) override { return cloud->serve(r); }
};

class ChunkedFlow : public ::testing::Test {
protected:
    // Far below the server's minimum chunk size, which the fake does not enforce, so that the
    // files stay small.
    static constexpr std::int64_t kChunk = 4096;
    const std::string dest = "https://cloud.test/remote.php/dav/files/u/PLAV/x_latest.bak";
    const std::string uploads = "https://cloud.test/remote.php/dav/uploads/u/";

    void SetUp() override {
        // 3 * 4096 + 100 = 12388 bytes make four chunks, the last one of 100 bytes.
        data.resize(3 * kChunk + 100);
        // i * 7 alone repeats every 256 bytes and would make all full chunks identical. Adding i /
        // 4096 starts chunk 1 with byte 0, chunk 2 with 1 and chunk 3 with 2, so chunks in the
        // wrong order change the file.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
        path = dir.text() + "/x.bak";
        // The stream is a temporary that is flushed and closed at the end of the statement, so the
        // file is complete before anything opens it.
        std::ofstream(std::filesystem::path(path), std::ios::binary) << data;
        dav = std::make_unique<WebDav>(config::Nextcloud{"u", "pw", "https://cloud.test", {}, {}},
                                       std::make_unique<FakeConnection>(&cloud));
    }

    // Builds a new ChunkedUpload for each call, so nothing is remembered between runs except what
    // the server holds. The back-off of 1 ms keeps retries short, and a test can pass its own
    // sleep to watch the waits instead.
    Result<bool> send(int inFlight = 2, retry::Sleeper sleep = retry::Wait) {
        ChunkedUpload up(*dav, [this] { return std::make_unique<FakeConnection>(&cloud); }, log);
        up.chunkSize = kChunk;
        up.inFlight = inFlight;
        up.retries.delayMs = 1;
        up.retries.sleep = std::move(sleep);
        Result<bool> r = up.Send(path, dest, dest);
        sent = up.sha1;
        return r;
    }
    std::string sent;  // the SHA1 that the last send told

    // Derives the address from the file as it is now, as an upload does. It stays the same through
    // a test only because the file is not written again after SetUp.
    std::string folderURL() {
        Result<platform::File> f = platform::File::OpenRead(path);
        return uploads + UploadFolderName(dest, f.value.Identity().value);
    }

    // Sorted, because chunks sent at once reach the log in no fixed order. Repeats are kept, so a
    // chunk that was sent twice would be listed twice.
    std::vector<std::string> puts() {
        std::vector<std::string> out;
        for (const std::string& l : cloud.log)
            if (l.rfind("PUT ", 0) == 0) out.push_back(l.substr(l.rfind('/') + 1));
        std::sort(out.begin(), out.end());
        return out;
    }

    testing_support::ScopedTempDir dir;
    std::string data, path;
    // Declared before dav so that it is destroyed after it; the connection inside dav points here.
    FakeCloud cloud;
    std::unique_ptr<WebDav> dav;
    logger::Logger log{"[Nextcloud]"};
};

TEST_F(ChunkedFlow, SendsEveryChunkWithTheDestinationAndAssemblesThem) {
    Result<bool> r = send();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(r.value);
    EXPECT_EQ(cloud.files[dest], data);
    const std::string folder = folderURL();
    // Seven is the least a full run needs: PROPFIND, MKCOL, four PUTs and the MOVE. The check also
    // protects the indexing below.
    ASSERT_GE(cloud.log.size(), 7u);
    EXPECT_EQ(cloud.log[0], "PROPFIND " + folder);
    EXPECT_EQ(cloud.log[1], "MKCOL " + folder);
    EXPECT_EQ(puts(), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(cloud.log.back(), "MOVE " + folder + "/.file");
    // The whole file's SHA1 goes with the MOVE, and the upload tells it.
    platform::Sha1 sha1;
    sha1.Update(data.data(), data.size());
    const std::string hex = platform::HexDigest(sha1.Final());
    EXPECT_EQ(cloud.sums[dest], "SHA1:" + hex);
    EXPECT_EQ(sent, hex);
    // Starts at 1 because the opening PROPFIND is not held to these headers. Only the first two
    // are compared, in this order, which leaves room for further ones such as the checksum of the
    // MOVE.
    for (size_t i = 1; i < cloud.log.size(); ++i) {
        const std::vector<http::Header> want = {{"Destination", dest},
                                                {"OC-Total-Length", std::to_string(data.size())}};
        ASSERT_GE(cloud.headers[i].size(), 2u) << cloud.log[i];
        EXPECT_EQ(std::vector<http::Header>(cloud.headers[i].begin(), cloud.headers[i].begin() + 2),
                  want)
            << cloud.log[i];
    }
}

TEST_F(ChunkedFlow, ContinuesAFolderAndSendsOnlyWhatIsMissing) {
    const std::string folder = folderURL();
    cloud.folders[folder]["1"] = data.substr(0, kChunk);
    // Nine bytes where 4096 belong, so this chunk must be sent again, while chunk 4 is complete
    // with only 100 bytes because it is the last.
    cloud.folders[folder]["2"] = "cut short";
    cloud.folders[folder]["4"] = data.substr(3 * kChunk);
    Result<bool> r = send();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(puts(), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(cloud.files[dest], data);
}

TEST_F(ChunkedFlow, StartsAFolderThatDoesNotFitAfresh) {
    const std::string folder = folderURL();
    cloud.folders[folder]["1"] = data.substr(0, kChunk);
    // The file has four chunks, so number 9 makes the folder a misfit. It has to be deleted before
    // the MKCOL, which would otherwise answer 405 and leave the stranger in place; chunk 1 is lost
    // with it and sent again.
    cloud.folders[folder]["9"] = "from another layout";
    Result<bool> r = send();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(std::vector<std::string>(cloud.log.begin(), cloud.log.begin() + 3),
              (std::vector<std::string>{"PROPFIND " + folder, "DELETE " + folder, "MKCOL " + folder}));
    EXPECT_EQ(puts(), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(cloud.files[dest], data);
}

TEST_F(ChunkedFlow, ServerWithoutTheApiOrRefusingTheUser) {
    struct Case {
        long mkcol;
        bool fallsBack;
    } cases[] = {{404, true}, {405, true}, {501, true}, {401, false}, {403, false}, {500, false}};
    // The value is false in all cases, so only the error tells a server without the API, where the
    // caller may send the file in one request, from a refusal or a failure that must be reported.
    for (const Case& c : cases) {
        cloud.chunking = false;
        cloud.mkcolStatus = c.mkcol;
        cloud.log.clear();
        Result<bool> r = send();
        EXPECT_FALSE(r.value) << c.mkcol;
        EXPECT_EQ(!r.err, c.fallsBack) << c.mkcol << ": " << r.err.text();
        EXPECT_TRUE(puts().empty());
    }
}

// Another run made the upload folder between this run's PROPFIND and its
// MKCOL: the 405 says the folder exists, not that the server lacks the API.
TEST_F(ChunkedFlow, AFolderMadeAMomentEarlierIsNoServerWithoutTheApi) {
    const std::string folder = folderURL();
    // The folder appears only while the MKCOL is being answered, so the first PROPFIND still finds
    // nothing. Chunk 1, put there at the same moment, shows whether the second listing is really
    // used: only 2, 3 and 4 may be sent.
    cloud.intercept = [&](const http::Request& r) -> long {
        if (r.method != "MKCOL") return 0;
        cloud.folders[folder]["1"] = data.substr(0, kChunk);  // the other run's first chunk
        return 405;
    };
    Result<bool> r = send();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(r.value) << "sent in chunks, not in one request";
    EXPECT_EQ(std::vector<std::string>(cloud.log.begin(), cloud.log.begin() + 3),
              (std::vector<std::string>{"PROPFIND " + folder, "MKCOL " + folder,
                                        "PROPFIND " + folder}));
    EXPECT_EQ(puts(), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(cloud.files[dest], data);

    // A 405 with no folder behind it, twice over: the server has no API.
    cloud.log.clear();
    cloud.files.clear();
    cloud.folders.clear();
    cloud.chunking = false;
    cloud.mkcolStatus = 405;
    cloud.intercept = nullptr;
    r = send();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_FALSE(r.value);
    // The whole log is compared, so this also proves that no chunk and no MOVE was tried after the
    // second PROPFIND found nothing.
    EXPECT_EQ(cloud.log, (std::vector<std::string>{"PROPFIND " + folder, "MKCOL " + folder,
                                                   "PROPFIND " + folder}));
}

// After a MOVE that failed, the server is asked what it kept: the upload
// folder (the next run continues it) or, when the folder is gone, the
// destination. A file of the right size there is no success; with the SHA1
// sent with the MOVE kept beside it, it is.
TEST_F(ChunkedFlow, AFailedAssemblyIsLookedInto) {
    const std::string folder = folderURL();
    platform::Sha1 sha1;
    sha1.Update(data.data(), data.size());
    const std::string hex = platform::HexDigest(sha1.Final());
    struct Case {
        const char* what;
        bool assembles;
        std::string kept;  // the checksum the server keeps
        bool succeeds;
        std::vector<std::string> looks;
    } cases[] = {
        {"504 after assembling, its checksum kept", true, "SHA1:" + hex, true,
         {"PROPFIND " + folder, "PROPFIND " + dest}},
        {"504 after assembling, no checksum kept", true, "", false,
         {"PROPFIND " + folder, "PROPFIND " + dest}},
        {"504 after assembling, another checksum kept", true, "MD5:00 SHA1:" + std::string(40, '0'),
         false, {"PROPFIND " + folder, "PROPFIND " + dest}},
        {"504 before assembling", false, "", false, {"PROPFIND " + folder}},
    };
    for (const Case& c : cases) {
        cloud.log.clear();
        cloud.files.clear();
        cloud.sums.clear();
        cloud.folders.clear();
        // When the case assembles, the intercept does the server's work itself and then answers
        // 504 all the same, as if the success had been lost on the way back.
        cloud.intercept = [&](const http::Request& r) -> long {
            if (r.method != "MOVE") return 0;
            if (c.assembles) {
                cloud.files[dest] = data;
                cloud.sums[dest] = c.kept;
                cloud.folders.erase(folder);
            }
            return 504;
        };
        Result<bool> r = send();
        if (c.succeeds) {
            ASSERT_FALSE(r.err) << c.what << ": " << r.err.text();
            EXPECT_TRUE(r.value);
            EXPECT_EQ(sent, hex);
            continue;
        }
        ASSERT_TRUE(r.err) << c.what;
        EXPECT_NE(r.err.text().find("код ответа 504"), std::string::npos) << r.err.text();
        // All requests after the first MOVE must equal looks, so a repeated MOVE would fail here
        // too. While the upload folder still exists, the destination is not asked about.
        const auto move = std::find(cloud.log.begin(), cloud.log.end(), "MOVE " + folder + "/.file");
        ASSERT_NE(move, cloud.log.end()) << c.what;
        EXPECT_EQ(std::vector<std::string>(move + 1, cloud.log.end()), c.looks) << c.what;

        // The next run gets through, with the chunks that the server lacks.
        cloud.intercept = nullptr;
        cloud.log.clear();
        r = send();
        ASSERT_FALSE(r.err) << c.what << ": " << r.err.text();
        // After an assembly the folder is gone and all four chunks go again, replacing the file
        // there. Without one the folder still holds every chunk, so the second run sends none and
        // only repeats the MOVE.
        EXPECT_EQ(puts(), c.assembles ? (std::vector<std::string>{"1", "2", "3", "4"})
                                      : std::vector<std::string>{})
            << c.what;
        EXPECT_EQ(cloud.files[dest], data);
    }
}

TEST_F(ChunkedFlow, RetriesPassingTroubleButNotARefusal) {
    int failures = 0;
    cloud.intercept = [&](const http::Request& r) -> long {
        // The first two attempts at chunk 2 get 503 and the third reaches the server, so the
        // upload passes only if the retry policy allows at least three attempts.
        if (r.method == "PUT" && r.url.ends_with("/2") && failures < 2) return ++failures, 503;
        return 0;
    };
    Result<bool> r = send(1);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(cloud.files[dest], data);

    // The first upload ended with its folder assembled and removed, so the second sends its chunks
    // from the start; clearing the log makes the count below cover this run alone.
    cloud.log.clear();
    cloud.files.clear();
    cloud.intercept = [](const http::Request& req) -> long {
        return req.method == "PUT" && req.url.ends_with("/3") ? 400 : 0;
    };
    r = send(1);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("часть 3"), std::string::npos) << r.err.text();
    EXPECT_NE(r.err.text().find("код ответа 400"), std::string::npos) << r.err.text();
    // A single PUT shows that a 400 is final. The file must not appear either, since assembling
    // without chunk 3 would store a damaged backup.
    EXPECT_EQ(std::count(cloud.log.begin(), cloud.log.end(), "PUT " + folderURL() + "/3"), 1);
    EXPECT_TRUE(cloud.files.empty());
    EXPECT_TRUE(cloud.folders.count(folderURL())) << "the folder stays for the next run";
}

// A busy server that says when to come back gets the chunk then, not after
// the short back-off; the retry line says whose wait it is.
TEST_F(ChunkedFlow, BusyServerIsAskedAgainWhenItSays) {
    int failures = 0;
    cloud.intercept = [&](const http::Request& r) -> long {
        if (r.method == "PUT" && r.url.ends_with("/2") && failures < 1) return ++failures, 503;
        return 0;
    };
    cloud.retryAfter = "30";
    std::vector<std::int64_t> waits;
    testing::internal::CaptureStdout();
    // Replaces the real wait: it records the milliseconds and returns at once with no error, so
    // the 30 seconds asked for become one entry of 30000 and the test does not sleep.
    Result<bool> r = send(1, [&](std::int64_t ms, const std::function<bool()>&) {
        waits.push_back(ms);
        return Error();
    });
    // Ends the capture before the first assertion, which could otherwise leave the test with
    // standard output still redirected.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(waits, std::vector<std::int64_t>{30000});
    EXPECT_NE(out.find("попытка 1 не удалась (PUT " + folderURL() +
                       "/2: код ответа 503), повторяем через 30 с, как просит сервер в Retry-After"),
              std::string::npos)
        << out;
    EXPECT_EQ(cloud.files[dest], data);
}

TEST_F(ChunkedFlow, RefusedAssemblyIsAnError) {
    // Every chunk is stored by the time the MOVE is refused, so the message has to name the
    // assembly and not a chunk.
    cloud.intercept = [](const http::Request& r) -> long { return r.method == "MOVE" ? 400 : 0; };
    Result<bool> r = send();
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("Сервер не собрал файл из частей (MOVE "), std::string::npos)
        << r.err.text();
}

}  // namespace
}  // namespace velmor::nextcloud

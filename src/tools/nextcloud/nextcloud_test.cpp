/*
 * Runs Upload and Download from end to end against transports that answer from memory, and
 * sizeFromPropfind on bare strings. A factory hands each transport to the WebDAV client, which
 * owns it and is gone when the call returns, so a fake records into variables of the test that it
 * reaches by pointer. After the call the tests compare the recorded requests, in order, with the
 * expected ones. The retry test also replaces the policy's sleeper, so its waits are recorded and
 * take no time.
 */
#include "tools/nextcloud/nextcloud.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "base/test_support.h"
#include "tools/common/fake_host.h"

namespace velmor::nextcloud {
namespace {

// Whitespace around the digits is trimmed, and INT64_MAX is the largest size that still fits. 0 is
// a valid size, the one of an empty file, which is why a missing size is reported as -1.
TEST(SizeFromPropfind, ReadsGetcontentlengthInAnyPrefix) {
    struct Case {
        std::string body;
        std::int64_t want;
    } cases[] = {
        {R"(<d:multistatus xmlns:d="DAV:"><d:response><d:propstat><d:prop>)"
         R"(<d:getcontentlength>1073741824</d:getcontentlength></d:prop></d:propstat>)"
         R"(</d:response></d:multistatus>)",
         1073741824},
        {"<lp1:getcontentlength>\n  5242880\n</lp1:getcontentlength>", 5242880},
        {R"(<getcontentlength xmlns="DAV:" b:dt="int">0</getcontentlength>)", 0},
        {"<d:getcontentlength>9223372036854775807</d:getcontentlength>", INT64_MAX},
        // an empty property first (404 propstat), the value later
        {"<d:getcontentlength/><x>1</x><D:getcontentlength>17</D:getcontentlength>", 17},
    };
    for (const Case& c : cases) {
        Result<std::int64_t> r = sizeFromPropfind(c.body);
        ASSERT_FALSE(r.err) << c.body << ": " << r.err.text();
        EXPECT_EQ(r.value, c.want) << c.body;
    }
}

// "12a" and "-5" fail the digits-only test and are skipped, so the search ends without a size.
// 9223372036854775808 is INT64_MAX + 1: it passes that test, fails in from_chars and is an error
// at once.
TEST(SizeFromPropfind, NoUsableSizeIsAnError) {
    for (const std::string& body : {
             std::string(""),
             std::string("<d:getcontentlength/>"),
             std::string("<d:getcontentlength></d:getcontentlength>"),
             std::string("<d:getcontentlength>12a</d:getcontentlength>"),
             std::string("<d:getcontentlength>-5</d:getcontentlength>"),
             std::string("getcontentlength>5<"),
             std::string("<a:b:getcontentlength>5<"),
             std::string("<d:getcontentlength>5"),
             // larger than a signed 64-bit number
             std::string("<d:getcontentlength>9223372036854775808</d:getcontentlength>"),
             std::string("<d:getcontentlength>") + std::string(5000, '9') + "<",
             // a long run inside the tag once overflowed the stack
             "<getcontentlength" + std::string(1 << 20, ' ') + ">" + std::string(10, ' '),
         }) {
        Result<std::int64_t> r = sizeFromPropfind(body);
        // The cut keeps a failure message readable, since the last body is over a megabyte long.
        EXPECT_TRUE(r.err) << body.substr(0, 80);
        EXPECT_EQ(r.value, -1);
    }
}


// The WebDAV client is built once and stands on a transport the test gives:
// every request carries the user's authentication, and every piece of a
// path reaches the server percent-encoded.
TEST(NextcloudUpload, OneClientForTheFolderChainTheFileAndItsCheck) {
    // user holds "login:password" as the request carried them, or is empty when it had no
    // authentication.
    struct Seen {
        std::string method, url, user;
        std::int64_t bodyLength;
    };
    struct Server : http::Transport {
        std::vector<Seen>* seen;
        Result<http::Response> Send(const http::Request& r) override {
            seen->push_back({r.method, r.url, r.auth ? r.auth->user + ":" + r.auth->password : "",
                             r.bodyLength});
            http::Response a;
            // PROPFIND gets a 200 here, not the 207 that storedFile looks for, which sends the
            // check on to HEAD.
            a.status = r.method == "MKCOL" ? 201 : r.method == "PUT" ? 201 : 200;
            // The body has to be read to its end: its SHA1 is taken from the bytes as they are
            // read, and Put fails when that differs from the one computed before sending.
            if (r.method == "PUT") {
                std::vector<char> buf(1 << 16);
                while (r.bodyReader(buf.data(), buf.size()) > 0) {
                }
            }
            // 5 is the length of "bytes", the file's content; Put compares it with the local size,
            // so another number would fail the upload.
            if (r.method == "HEAD") a.contentLength = 5;
            return {a, {}};
        }
    };
    // The "#" would start a fragment if it went out unencoded. The random number keeps runs that
    // share the temporary folder apart.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("db#" + std::to_string(std::random_device{}()) + ".bak");
    // The unnamed stream closes at the end of this statement, so the content is on disk before
    // Upload reads it.
    std::ofstream(file) << "bytes";
    std::vector<Seen> seen;
    // The space in the login and the slash in "a/b" are deliberate: the first must go out as %20,
    // the second must make two folder levels.
    const config::Nextcloud nc{"us er", "pw", "https://cloud.test",
                               {"id", "latest", "", "a/b", file.string()}, {}};
    FakeHost onHost;
    onHost.hostName = {"HOST01", {}};
    const Error err = Upload(onHost, nc, {}, [&seen] {
        auto t = std::make_unique<Server>();
        t->seen = &seen;
        return std::unique_ptr<http::Transport>(std::move(t));
    });
    // Removed before the assertions, because a failed ASSERT leaves the test at once and the file
    // would stay behind.
    std::filesystem::remove(file);
    ASSERT_FALSE(err) << err.text();
    const std::string host = "HOST01";
    const std::string root = "https://cloud.test/remote.php/dav/files/us%20er/";
    // Position 2 is the "#" after "db": a stem of "db#123" becomes "db%23123".
    const std::string stem = file.stem().string().replace(2, 1, "%23");  // "db#..." on the wire
    // Parents come before children, as MKCOL creates one level at a time. PLAV/Sync/id/HOST01/a/b
    // has six levels, so the PUT stands at index 6, which the last check of the test relies on.
    const std::vector<std::string> want = {
        "MKCOL " + root + "PLAV", "MKCOL " + root + "PLAV/Sync", "MKCOL " + root + "PLAV/Sync/id",
        "MKCOL " + root + "PLAV/Sync/id/" + host, "MKCOL " + root + "PLAV/Sync/id/" + host + "/a",
        "MKCOL " + root + "PLAV/Sync/id/" + host + "/a/b",
        "PUT " + root + "PLAV/Sync/id/" + host + "/a/b/" + stem + "_latest.bak",
        // a server that answers no PROPFIND is asked the size with HEAD
        "PROPFIND " + root + "PLAV/Sync/id/" + host + "/a/b/" + stem + "_latest.bak",
        "HEAD " + root + "PLAV/Sync/id/" + host + "/a/b/" + stem + "_latest.bak"};
    // This has to stop the test on a mismatch, since the loop indexes both vectors by the length
    // of want.
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(seen[i].method + " " + seen[i].url, want[i]);
        EXPECT_EQ(seen[i].user, "us er:pw") << want[i];
    }
    EXPECT_EQ(seen[6].bodyLength, 5);
}

// A server that fails the first requests of a method as it is told (a
// status, or 0 for a connection that breaks), then answers as Nextcloud
// does: the PUT's body kept, PROPFIND with its size and SHA1, HEAD and GET
// of the file it holds.
struct FlakyCloud : http::Transport {
    // failFirst, seen and stored belong to the test and must outlive the transport; they carry the
    // script in and the results out.
    std::map<std::string, std::deque<long>>* failFirst;
    std::vector<std::string>* seen;
    std::string* stored;
    Result<http::Response> Send(const http::Request& r) override {
        seen->push_back(r.method);
        // A method without a script gets an empty queue here and so is answered normally from its
        // first request.
        std::deque<long>& fails = (*failFirst)[r.method];
        http::Response a;
        if (!fails.empty()) {
            const long status = fails.front();
            // Each request uses up one entry: with {503, 0} the first two fail and the third
            // succeeds.
            fails.pop_front();
            // Half of the body goes before the failure, as on a cut line.
            if (r.method == "PUT") {
                // Of the test's 52 bytes 26 are consumed here, so a retry that went on from there
                // without rewinding would store only the second half. A body of 0 or 1 byte leaves
                // nothing to read.
                std::vector<char> half(static_cast<size_t>(r.bodyLength / 2));
                if (!half.empty()) r.bodyReader(half.data(), half.size());
            }
            // A cut line breaks off a body under way; a refusal's body is
            // its own page.
            a.status = status == 0 ? 200 : status;
            // As with a whole GET, the body is handed over only if onHead accepts the head.
            // "partial" is no part of the stored content, so bytes left from a failed attempt
            // would show in the final comparison.
            if (r.method == "GET" && r.onHead(a)) r.sink("partial", 7);
            // A break is an error of kind Network, while a bad status comes back without an error
            // and is left to the caller to judge.
            if (status == 0) return {a, Errorf("соединение прервано").As(ErrorKind::Network)};
            // The header counts in seconds, the sleeper in milliseconds: 7 must be seen as a wait
            // of 7000.
            if (status == 429) a.headers.push_back({"Retry-After", "7"});
            return {a, {}};
        }
        if (r.method == "PUT") {
            std::string body;
            // Three bytes at a time make the reader resume often: 52 bytes take at least 18 reads
            // before the one that returns 0.
            std::vector<char> buf(3);
            for (std::int64_t n; (n = r.bodyReader(buf.data(), buf.size())) > 0;)
                body.append(buf.data(), static_cast<size_t>(n));
            *stored = body;
            a.status = 201;
        } else if (r.method == "PROPFIND") {
            // The sum is taken over what was kept, not over what the client claims, so a damaged
            // body would fail the comparison in compareChecksums.
            platform::Sha1 sum;
            sum.Update(stored->data(), stored->size());
            a.status = 207;
            a.body = "<d:getcontentlength>" + std::to_string(stored->size()) +
                     "</d:getcontentlength><oc:checksums><oc:checksum>SHA1:" +
                     platform::HexDigest(sum.Final()) + "</oc:checksum></oc:checksums>";
        } else if (r.method == "HEAD") {
            a.status = 200;
            a.contentLength = static_cast<std::int64_t>(stored->size());
        } else if (r.method == "GET") {
            a.status = 200;
            a.contentLength = static_cast<std::int64_t>(stored->size());
            if (r.onHead(a)) r.sink(stored->data(), stored->size());
        } else {
            // MKCOL ends up here: the folder was created.
            a.status = 201;
        }
        return {a, {}};
    }
};

// Every request that is not a chunk is asked again after a network error, a
// 5xx or a 429, from the first byte of its body; a refusal is final at once.
TEST(NextcloudRetries, PassingTroubleIsRetriedARefusalIsNot) {
    struct Case {
        std::string name;
        bool upload;
        std::map<std::string, std::deque<long>> failFirst;
        std::vector<std::int64_t> waits;  // as the sleeper saw them; -1: the back-off's own
        std::string error;                // a part of the error, empty for success
        std::vector<std::string> seen;    // the requests, MKCOL left out
    };
    // The waits add up over all methods: one failure each of MKCOL, PUT and PROPFIND gives three.
    // Four 503s use up the four attempts with three waits between them, and no PROPFIND follows.
    // 507 and 501 are final although they are 5xx: the first ends the upload after a single PUT,
    // the second moves the check to HEAD, whose own 500 causes the only wait. A refused folder
    // leaves seen empty, as no PUT is sent.
    const std::vector<Case> cases = {
        {"upload, each request once", true,
         {{"MKCOL", {503}}, {"PUT", {0}}, {"PROPFIND", {502}}},
         {-1, -1, -1}, "", {"PUT", "PUT", "PROPFIND", "PROPFIND"}},
        {"upload, the server asks to wait", true, {{"PUT", {429}}}, {7000}, "",
         {"PUT", "PUT", "PROPFIND"}},
        {"upload, trouble that lasts", true, {{"PUT", {503, 503, 503, 503}}}, {-1, -1, -1},
         "не удалось и после 4 попыток", {"PUT", "PUT", "PUT", "PUT"}},
        {"upload, no room", true, {{"PUT", {507}}}, {}, "Ответ сервера:", {"PUT"}},
        {"upload, a refused folder", true, {{"MKCOL", {403}}}, {}, "Ошибка создания папки PLAV",
         {}},
        {"upload, HEAD after a server without PROPFIND", true,
         {{"PROPFIND", {501}}, {"HEAD", {500}}},
         {-1}, "", {"PUT", "PROPFIND", "HEAD", "HEAD"}},
        {"download, each request once", false, {{"HEAD", {0}}, {"GET", {503, 0}}}, {-1, -1, -1}, "",
         {"HEAD", "HEAD", "GET", "GET", "GET"}},
        {"download, the file is missing", false, {{"GET", {404}}}, {}, "код ответа 404",
         {"HEAD", "GET"}},
        {"download, refused", false, {{"HEAD", {401}}}, {}, "Код возврата: 401", {"HEAD"}},
    };
    const std::string content = "the bytes of a backup, sent again from the first one";
    for (const Case& c : cases) {
        testing_support::ScopedTempDir dir;
        const std::string file = dir.text() + "/db.bak";
        std::ofstream(std::filesystem::path(file), std::ios::binary) << content;
        // A copy, because the transport pops entries as it goes and the table is const.
        std::map<std::string, std::deque<long>> failFirst = c.failFirst;
        std::vector<std::string> seen;
        // An upload starts with an empty server, so equal content at the end can only have come
        // from its PUT.
        std::string stored = c.upload ? "" : content;
        std::vector<std::int64_t> waits;
        retry::Policy policy;
        // The small base keeps the back-off's own waits within the 200 ms allowed below.
        policy.delayMs = 10;
        // Returning no error means the wait ran its full length, so the next attempt follows.
        policy.sleep = [&waits](std::int64_t ms, const std::function<bool()>&) {
            waits.push_back(ms);
            return Error();
        };
        // Whatever transports this makes share one script, one record and one stored file.
        auto transport = [&] {
            auto t = std::make_unique<FlakyCloud>();
            t->failFirst = &failFirst;
            t->seen = &seen;
            t->stored = &stored;
            return std::unique_ptr<http::Transport>(std::move(t));
        };
        const std::string got = dir.text() + "/got";
        std::filesystem::create_directory(got);
        FakeHost onHost;
        // The download gives no name to save under, so the file must take the URL's last segment,
        // db.bak.
        const Error err =
            c.upload ? Upload(onHost,
                              {"u", "pw", "https://cloud.test", {"id", "latest", "", "a", file}, {}},
                              {}, transport, policy)
                     : Download({"u", "pw", "https://cloud.test", {},
                                 {"https://cloud.test/remote.php/webdav/db.bak", got}},
                                {}, transport, policy);
        if (c.error.empty()) {
            ASSERT_FALSE(err) << c.name << ": " << err.text();
            if (c.upload) {
                EXPECT_EQ(stored, content) << c.name;
            } else {
                std::ifstream in(std::filesystem::path(got) / "db.bak", std::ios::binary);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << c.name;
                // the temporary files of the failed attempts are gone
                EXPECT_EQ(std::distance(std::filesystem::directory_iterator(got),
                                        std::filesystem::directory_iterator()),
                          1)
                    << c.name;
            }
        } else {
            ASSERT_TRUE(err) << c.name;
            EXPECT_NE(err.text().find(c.error), std::string::npos) << c.name << ": " << err.text();
        }
        // MKCOL is left out because its count follows the folder depth, here five levels plus any
        // retry, and would hide the order of the other requests.
        std::erase(seen, "MKCOL");
        EXPECT_EQ(seen, c.seen) << c.name;
        ASSERT_EQ(waits.size(), c.waits.size()) << c.name;
        for (size_t i = 0; i < waits.size(); ++i) {
            // A wait that the server asked for must match exactly; the back-off's own is only held
            // to a range.
            if (c.waits[i] >= 0) {
                EXPECT_EQ(waits[i], c.waits[i]) << c.name;
            } else {
                EXPECT_GT(waits[i], 0) << c.name;
                EXPECT_LE(waits[i], 200) << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace velmor::nextcloud

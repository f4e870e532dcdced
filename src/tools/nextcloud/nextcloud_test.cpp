#include "tools/nextcloud/nextcloud.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tools/common/host.h"

namespace velmor::nextcloud {
namespace {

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
        EXPECT_TRUE(r.err) << body.substr(0, 80);
        EXPECT_EQ(r.value, -1);
    }
}


// The WebDAV client is built once and stands on a transport the test gives:
// every request carries the user's authentication, and every piece of a
// path reaches the server percent-encoded.
TEST(NextcloudUpload, OneClientForTheFolderChainTheFileAndItsCheck) {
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
            a.status = r.method == "MKCOL" ? 201 : r.method == "PUT" ? 201 : 200;
            if (r.method == "PUT") {
                std::vector<char> buf(1 << 16);
                while (r.bodyReader(buf.data(), buf.size()) > 0) {
                }
            }
            if (r.method == "HEAD") a.contentLength = 5;
            return {a, {}};
        }
    };
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("db#" + std::to_string(std::random_device{}()) + ".bak");
    std::ofstream(file) << "bytes";
    std::vector<Seen> seen;
    const config::Nextcloud nc{"us er", "pw", "https://cloud.test",
                               {"id", "latest", "", "a/b", file.string()}, {}};
    const Error err = Upload(nc, {}, [&seen] {
        auto t = std::make_unique<Server>();
        t->seen = &seen;
        return std::unique_ptr<http::Transport>(std::move(t));
    });
    std::filesystem::remove(file);
    ASSERT_FALSE(err) << err.text();
    const std::string host = GetHostname().value;
    const std::string root = "https://cloud.test/remote.php/dav/files/us%20er/";
    const std::string stem = file.stem().string().replace(2, 1, "%23");  // "db#..." on the wire
    const std::vector<std::string> want = {
        "MKCOL " + root + "PLAV", "MKCOL " + root + "PLAV/Sync", "MKCOL " + root + "PLAV/Sync/id",
        "MKCOL " + root + "PLAV/Sync/id/" + host, "MKCOL " + root + "PLAV/Sync/id/" + host + "/a",
        "MKCOL " + root + "PLAV/Sync/id/" + host + "/a/b",
        "PUT " + root + "PLAV/Sync/id/" + host + "/a/b/" + stem + "_latest.bak",
        // a server that answers no PROPFIND is asked the size with HEAD
        "PROPFIND " + root + "PLAV/Sync/id/" + host + "/a/b/" + stem + "_latest.bak",
        "HEAD " + root + "PLAV/Sync/id/" + host + "/a/b/" + stem + "_latest.bak"};
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(seen[i].method + " " + seen[i].url, want[i]);
        EXPECT_EQ(seen[i].user, "us er:pw") << want[i];
    }
    EXPECT_EQ(seen[6].bodyLength, 5);
}

}  // namespace
}  // namespace velmor::nextcloud

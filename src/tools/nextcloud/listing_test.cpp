/*
 * Checks the folder listing from two sides: its text functions are called directly with
 * written-out input, and List is run whole against a server held in memory. Tables of cases hold
 * an input with the exact result or a fragment of the error text. For the whole runs, list() gives
 * List a factory that makes Folder transports, captures what it prints, and returns the requests,
 * the output and the error together. A Folder hands its answer over piece by piece through the
 * request's sink, so a limit can stop an answer that is still arriving.
 */
#include "tools/nextcloud/listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/fake_host.h"

namespace velmor::nextcloud {
namespace {

// The path is plain ASCII, so its decoded form and its form in an href are the same text, and the
// cases can build hrefs by appending to it. It has no slash at its end; callers add one where they
// need it.
const char* const kFolder = "/remote.php/dav/files/backup/PLAV/Sync/velmor/HOST01/DB_backups";

// One <d:response> of a multi-status answer; props is what its 200
// propstat holds, missing what its 404 propstat names.
std::string response(const std::string& href, const std::string& props,
                     const std::string& missing = "") {
    // Both arguments go into the XML as they are. A case must write entities and percent-encoding
    // itself, as the one with "&amp;" in its href does.
    std::string out = "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
                      "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
    // Properties the server lacks come as empty elements in a second propstat. An empty
    // getcontentlength there must be read as size -1, not as 0 and not as a bad number.
    if (!missing.empty())
        out += "<d:propstat><d:prop>" + missing +
               "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
    return out + "</d:response>";
}

std::string multistatus(const std::vector<std::string>& responses) {
    // The d and oc prefixes that response() uses are declared here, on the root element; a
    // response taken alone leaves them undeclared.
    std::string out =
        "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\" "
        "xmlns:oc=\"http://owncloud.org/ns\">";
    for (const std::string& r : responses) out += r;
    return out + "</d:multistatus>";
}

// The folder's own entry, which a Depth 1 answer carries beside its children. Its href ends in a
// slash and it is a collection. ParseListing must leave it out of the result, yet it counts
// towards the bound on entries.
const std::string kSelf = response(std::string(kFolder) + "/",
                                   "<d:resourcetype><d:collection/></d:resourcetype>",
                                   "<d:getcontentlength/><oc:checksums/>");

// The wanted entries stand in name order, not in the order sent: 1c_latest.dt comes last in the
// first answer and first in the result. Digests are expected in lower case, so "SHA1:ABCDEF
// MD5:0123" gives abcdef and 0123. Times are seconds since 1970: 18 Dec 2026 is day 20805, and
// 20805 * 86400 + 3 * 3600 + 12 is 1797562812.
TEST(ParseListing, ReadsFilesFoldersAndTheirProperties) {
    const std::string base = kFolder;
    struct Case {
        const char* what;
        std::string body;
        std::vector<ListedFile> want;
    } cases[] = {
        {"a Nextcloud answer: the folder itself, files with and without checksums, a folder",
         multistatus({
             kSelf,
             response(base + "/erp_latest.bak",
                      "<d:resourcetype/><d:getcontentlength>1048576</d:getcontentlength>"
                      "<d:getlastmodified>Fri, 18 Dec 2026 03:00:12 GMT</d:getlastmodified>"
                      "<oc:checksums><oc:checksum>SHA1:ABCDEF MD5:0123</oc:checksum></oc:checksums>"),
             response(base + "/old/", "<d:resourcetype><d:collection/></d:resourcetype>",
                      "<d:getcontentlength/><oc:checksums/>"),
             response(base + "/1c_latest.dt",
                      "<d:resourcetype/><d:getcontentlength>7</d:getcontentlength>"
                      "<d:getlastmodified>Thu, 01 Jan 1970 00:00:10 GMT</d:getlastmodified>",
                      "<oc:checksums/>"),
         }),
         {{"1c_latest.dt", false, 7, 10, {}},
          {"erp_latest.bak", false, 1048576, 1797562812, {{"SHA1", "abcdef"}, {"MD5", "0123"}}},
          {"old", true, -1, std::nullopt, {}}}},
        {"Apache's mod_dav: whole addresses, percent-encoded Cyrillic, no checksums, other "
         "prefixes",
         "<D:multistatus xmlns:D=\"DAV:\"><D:response xmlns:lp1=\"DAV:\"><D:href>"
         "https://cloud.example:8443" + base + "/</D:href><D:propstat><D:prop><lp1:resourcetype>"
         "<D:collection/></lp1:resourcetype></D:prop></D:propstat></D:response>"
         "<D:response xmlns:lp1=\"DAV:\"><D:href>https://cloud.example:8443" + base +
         "/%D0%B1%D0%B0%D0%B7%D0%B0%201_latest.bak</D:href><D:propstat><D:prop>"
         "<lp1:resourcetype/><lp1:getcontentlength>\n 42 \n</lp1:getcontentlength>"
         "<lp1:getlastmodified>Sunday, 06-Nov-94 08:49:37 GMT</lp1:getlastmodified>"
         "</D:prop></D:propstat></D:response></D:multistatus>",
         {{"база 1_latest.bak", false, 42, 784111777, {}}}},
        {"missing properties: no size, no time, an href with entities and a query",
         multistatus({kSelf, response(base + "/a&amp;b.bak?x=1", "<d:resourcetype/>",
                                      "<d:getcontentlength/><d:getlastmodified/>")}),
         {{"a&b.bak", false, -1, std::nullopt, {}}}},
        {"a date that is no date is left out",
         multistatus({response(base + "/x.bak", "<d:getlastmodified>вчера</d:getlastmodified>")}),
         {{"x.bak", false, -1, std::nullopt, {}}}},
        {"an empty folder: only itself", multistatus({kSelf}), {}},
        {"doubled slashes, as from a server address given with a trailing slash",
         multistatus({response("//remote.php//dav/files/backup/PLAV/Sync/velmor/HOST01/DB_backups//a.bak",
                               "")}),
         {{"a.bak", false, -1, std::nullopt, {}}}},
    };
    for (const Case& c : cases) {
        // The folder is passed with a slash at its end here and without one in the tests of
        // refused answers, so both forms have to work.
        Result<std::vector<ListedFile>> got = ParseListing(c.body, std::string(kFolder) + "/");
        ASSERT_FALSE(got.err) << c.what << ": " << got.err.text();
        // The loop below indexes the result by the positions of the wanted list, so a shorter
        // result has to stop the test here rather than be read past its end.
        ASSERT_EQ(got.value.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < c.want.size(); ++i) {
            const ListedFile &g = got.value[i], &w = c.want[i];
            EXPECT_EQ(g.name, w.name) << c.what;
            EXPECT_EQ(g.folder, w.folder) << c.what << " " << w.name;
            EXPECT_EQ(g.size, w.size) << c.what << " " << w.name;
            // Both sides are optionals: an unknown time equals only another unknown time and is
            // not mistaken for second 0.
            EXPECT_EQ(g.modified, w.modified) << c.what << " " << w.name;
            // The same guard for the inner loop, which indexes the checksums of both sides.
            ASSERT_EQ(g.checksums.size(), w.checksums.size()) << c.what << " " << w.name;
            for (size_t k = 0; k < w.checksums.size(); ++k) {
                EXPECT_EQ(g.checksums[k].type, w.checksums[k].type) << c.what;
                EXPECT_EQ(g.checksums[k].digest, w.checksums[k].digest) << c.what;
            }
        }
    }
}

// Whatever a server (or whatever answers in its place) sends, the listing
// names only files of the folder asked for, or fails.
TEST(ParseListing, RefusesAnswersThatAreNoListingOfTheFolder) {
    const std::string base = kFolder;
    // The field says holds a fragment of the expected message, so that each refusal is known to
    // come from its own cause. "a%2Fb.bak" shows why names are checked after decoding: the slash
    // appears only then. The oversized number has 20 digits, while the largest signed 64-bit
    // value, 9223372036854775807, has 19.
    struct Case {
        const char* what;
        std::string body;
        const char* says;
    } cases[] = {
        {"empty", "", "нет ни одного элемента response"},
        {"an HTML page", "<html><body>Sign in</body></html>", "нет ни одного элемента response"},
        {"no href", multistatus({"<d:response><d:propstat/></d:response>"}), "нет href"},
        {"an empty href", multistatus({"<d:response><d:href/></d:response>"}), "нет href"},
        {"another folder", multistatus({response("/remote.php/dav/files/backup/other/x.bak", "")}),
         "не из папки"},
        {"a deeper entry", multistatus({response(base + "/old/x.bak", "")}), "не из папки"},
        {"a name that climbs up", multistatus({response(base + "/..", "")}), "не из папки"},
        {"a slash inside a name", multistatus({response(base + "/a%2Fb.bak", "")}), "не из папки"},
        {"the parent of the folder", multistatus({response("/remote.php/dav/files/backup/PLAV", "")}),
         "не из папки"},
        {"a size that is no number",
         multistatus({response(base + "/x.bak", "<d:getcontentlength>12a</d:getcontentlength>")}),
         "недопустимый размер \"12a\" у x.bak"},
        {"a negative size",
         multistatus({response(base + "/x.bak", "<d:getcontentlength>-1</d:getcontentlength>")}),
         "недопустимый размер"},
        {"a size beyond 64 bits",
         multistatus({response(base + "/x.bak",
                               "<d:getcontentlength>99999999999999999999</d:getcontentlength>")}),
         "недопустимый размер"},
    };
    for (const Case& c : cases) {
        Result<std::vector<ListedFile>> got = ParseListing(c.body, kFolder);
        // Text of an error is looked at only once there is one; the first answer wrongly accepted
        // ends the test and names its case.
        ASSERT_TRUE(got.err) << c.what;
        EXPECT_NE(got.err.text().find(c.says), std::string::npos) << c.what << ": " << got.err.text();
    }
}

TEST(ParseListing, MoreEntriesThanTheBoundIsAnError) {
    // Six responses in all: the folder itself and five files. A bound of 6 accepts them and a
    // bound of 5 does not, which fixes two things: the folder's own entry is counted, and reaching
    // the bound exactly is still allowed.
    std::vector<std::string> many{kSelf};
    for (int i = 0; i < 5; ++i)
        many.push_back(response(std::string(kFolder) + "/f" + std::to_string(i), ""));
    EXPECT_FALSE(ParseListing(multistatus(many), kFolder, 6).err);
    Result<std::vector<ListedFile>> got = ParseListing(multistatus(many), kFolder, 5);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), "в ответе PROPFIND больше 5 записей: список папки не кончается");
}

TEST(ShownName, EscapesWhatAConsoleWouldNotShowAsStored) {
    // Each pair is a stored name and its shown form. A name is quoted when something in it needs
    // escaping or when it is empty. The choice is made by character, not by byte: U+202E is
    // escaped as its three bytes, while Cyrillic letters and U+00A0, also made of several bytes,
    // stay as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"erp_latest.bak", "erp_latest.bak"},
        {"база 1_latest.bak", "база 1_latest.bak"},
        {"\x1b[31mred.bak", "\"\\x1b[31mred.bak\""},
        {"two\nlines", "\"two\\nlines\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        // U+202E turns the text: "kab.exe" would read "exe.bak"
        {"\xE2\x80\xAEkab.exe", "\"\\xe2\\x80\\xaekab.exe\""},
        {"\xE2\x81\xA6x", "\"\\xe2\\x81\\xa6x\""},
        {"c1\xC2\x9B" "31m", "\"c1\\xc2\\x9b31m\""},
        // other characters of those ranges' neighbours stay
        {"\xE2\x80\x94dash", "\xE2\x80\x94dash"},
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
        {"", "\"\""},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(ShownName(name), want) << name;
}

TEST(RestoreLine, IsOneCommandLineAShellTakesAsIs) {
    // Quotes appear only around values that need them: a space, a quote mark or an ampersand
    // brings them, a backslash alone does not. An empty login drops the whole --login option, and
    // an empty dest becomes the current folder. A space in the address is already %20, so that
    // address stays unquoted.
    struct Case {
        std::string login, url, dest, want;
    } cases[] = {
        {"backup", "https://cloud/remote.php/dav/files/backup/PLAV/a.bak", "D:\\Restore",
         "velmor nextcloud download --login backup --url "
         "https://cloud/remote.php/dav/files/backup/PLAV/a.bak --dest D:\\Restore"},
        {"Иван Петров", "https://cloud/x%20y.bak", "C:\\Восстановление копий",
         "velmor nextcloud download --login \"Иван Петров\" --url https://cloud/x%20y.bak "
         "--dest \"C:\\Восстановление копий\""},
        {"", "http://127.0.0.1:8080/f/a.bak", "",
         "velmor nextcloud download --url http://127.0.0.1:8080/f/a.bak --dest ."},
        {"a\"b", "https://h/a?b=1&c", ".",
         "velmor nextcloud download --login \"a\\\"b\" --url \"https://h/a?b=1&c\" --dest ."},
    };
    for (const Case& c : cases) EXPECT_EQ(RestoreLine(c.login, c.url, c.dest), c.want);
}

TEST(ListFolder, IsTheUploadsFolderOrTheOneGiven) {
    struct Case {
        // An empty says means that success is expected. An empty want cannot tell the two apart,
        // because "/" succeeds with an empty path, the user's root.
        std::string listId, listDirname, folder, want, says;
    } cases[] = {
        {"velmor", "DB_backups", "", "PLAV/Sync/velmor/HOST01/DB_backups", ""},
        {"client", "a/b", "", "PLAV/Sync/client/HOST01/a/b", ""},
        // a settings file without them: the upload's
        {"", "", "", "PLAV/Sync/up-id/HOST01/up-dir", ""},
        {"", "", "/PLAV/Sync/velmor/OLDHOST/DB_backups/", "PLAV/Sync/velmor/OLDHOST/DB_backups", ""},
        {"", "", "/", "", ""},
        {"", "", "PLAV/../../other", "", "--folder"},
        {"..", "", "", "", "--id"},
        {"", "x/./y", "", "", "--dirname"},
    };
    for (const Case& c : cases) {
        config::Nextcloud nc;
        // The upload's values differ from those the cases give the list, so the resulting path
        // shows which of the two was taken: "client" and "a/b" give client/HOST01/a/b, empty ones
        // give up-id/HOST01/up-dir.
        nc.Upload.Id = "up-id";
        nc.Upload.Dirname = "up-dir";
        nc.List.Id = c.listId;
        nc.List.Dirname = c.listDirname;
        nc.List.Folder = c.folder;
        Result<std::string> got = ListFolder(nc, "HOST01");
        if (c.says.empty()) {
            ASSERT_FALSE(got.err) << got.err.text();
            EXPECT_EQ(got.value, c.want);
        } else {
            // The cases carry no label, so the three inputs are printed to tell which one failed.
            ASSERT_TRUE(got.err) << c.folder << c.listId << c.listDirname;
            EXPECT_NE(got.err.text().find(c.says), std::string::npos) << got.err.text();
        }
    }
}

// A server in memory: every request is recorded, and answer gives the
// status and feeds the body through the request's sink as a server would,
// piece by piece.
struct Folder : http::Transport {
    // What the tests check of one request. The user field joins name and password with a colon and
    // is empty when the request carries no credentials.
    struct Seen {
        std::string method, url, depth, user;
    };
    // Not owned. It points to a vector of the test, which must outlive the transport, and it has
    // to be set before the first Send.
    std::vector<Seen>* seen;
    // Returns the status and sends the body through the callback it is given. The callback returns
    // false once the receiver wants no more, and an endless answer must watch for that to stop.
    std::function<long(const http::Request&, const std::function<bool(const std::string&)>&)> answer;
    Result<http::Response> Send(const http::Request& r) override {
        std::string depth;
        for (const http::Header& h : r.headers)
            if (h.first == "Depth") depth = h.second;
        // Recorded before the answer is made, so attempts that fail are counted as well.
        seen->push_back({r.method, r.url, depth, r.auth ? r.auth->user + ":" + r.auth->password : ""});
        bool aborted = false;
        http::Response a;
        a.status = answer(r, [&](const std::string& piece) {
            // Once the sink has refused a piece, it is not called again, even if the answer goes
            // on sending.
            if (aborted) return false;
            // Without a sink the pieces are collected in the response's body instead.
            if (r.sink) aborted = !r.sink(piece.data(), piece.size());
            else a.body += piece;
            return !aborted;
        });
        // An abort wins over the status that answer returned: the caller sees a failed request, as
        // with a connection it broke off itself. List has to put its own reason in place of this
        // text.
        if (aborted) return {{}, Errorf("%s %s: прервано получателем", r.method, r.url)};
        return {a, {}};
    }
};

struct ListRun {
    std::vector<Folder::Seen> seen;
    std::string out;
    Error err;
};

ListRun list(config::Nextcloud nc,
             std::function<long(const http::Request&, const std::function<bool(const std::string&)>&)>
                 answer,
             const ListingBounds& bounds = {}) {
    ListRun run;
    FakeHost host;
    retry::Policy policy;
    // Waits between attempts return at once, so the case with a busy server takes no real time.
    policy.sleep = [](std::int64_t, const std::function<bool()>&) { return Error(); };
    testing::internal::CaptureStdout();
    run.err = List(
        host, std::move(nc), {},
        [&]() {
            auto t = std::make_unique<Folder>();
            t->seen = &run.seen;
            // Each transport gets its own copy of answer, while all share one record of requests.
            // An answer that counts its calls therefore counts per transport: the busy server
            // reaches its third reply only if List keeps one transport through its retries.
            t->answer = answer;
            return t;
        },
        policy, bounds);
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

config::Nextcloud settings() {
    config::Nextcloud nc;
    nc.NextcloudURL = "https://cloud.example";
    nc.Login = "backup";
    nc.Password = "Pw-9";
    // A Cyrillic id makes the address differ between its shown and its sent form. The list's own
    // id and dirname are not set here, so the folder comes from these upload values.
    nc.Upload.Id = "клиент";
    nc.Upload.Dirname = "DB_backups";
    nc.List.Dest = "D:\\Restore";
    return nc;
}

// The folder of settings() as it goes over the wire, with the id percent-encoded. It has no slash
// at its end, so a test can append either "/" or a file name.
const std::string kWireFolder =
    "https://cloud.example/remote.php/dav/files/backup/PLAV/Sync/%D0%BA%D0%BB%D0%B8%D0%B5%D0%BD%D1%82/"
    "HOST01/DB_backups";

TEST(NextcloudList, OnePropfindOfTheUploadsFolderAndARestoreLinePerFile) {
    // The same folder without scheme and host, as the server writes it in an href.
    const std::string path =
        "/remote.php/dav/files/backup/PLAV/Sync/%D0%BA%D0%BB%D0%B8%D0%B5%D0%BD%D1%82/HOST01/DB_backups";
    ListRun r = list(settings(), [&](const http::Request&, const auto& send) {
        send(multistatus({response(path + "/", "<d:resourcetype><d:collection/></d:resourcetype>"),
                          response(path + "/%D0%B1%D0%B0%D0%B7%D0%B0_latest.bak",
                                   "<d:getcontentlength>2048</d:getcontentlength><oc:checksums>"
                                   "<oc:checksum>SHA1:aa11</oc:checksum></oc:checksums>"),
                          response(path + "/%1B%5B2J.bak",
                                   "<d:getcontentlength>1</d:getcontentlength>")}));
        return 207;
    });
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].method, "PROPFIND");
    // The request names the folder with a slash at its end, although the folder's path is built
    // without one.
    EXPECT_EQ(r.seen[0].url, kWireFolder + "/");
    EXPECT_EQ(r.seen[0].depth, "1");
    EXPECT_EQ(r.seen[0].user, "backup:Pw-9");
    // The heading shows the address decoded, unlike the one requested.
    EXPECT_NE(r.out.find("Файлы папки https://cloud.example/remote.php/dav/files/backup/PLAV/Sync/"
                         "клиент/HOST01/DB_backups:\n"),
              std::string::npos)
        << r.out;
    // No modification time is sent, so the line says it is unknown and the expected text does not
    // depend on the machine's time zone.
    EXPECT_NE(r.out.find("база_latest.bak  2.0 KiB (2048 байт)  время изменения неизвестно  "
                         "SHA1:aa11\n  velmor nextcloud download --login backup --url " +
                         kWireFolder + "/%D0%B1%D0%B0%D0%B7%D0%B0_latest.bak --dest D:\\Restore\n"),
              std::string::npos)
        << r.out;
    // The server's name reaches the console escaped, and the restore line
    // carries it percent-encoded.
    EXPECT_NE(r.out.find("\"\\x1b[2J.bak\"  1 B (1 байт)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--url " + kWireFolder + "/%1B%5B2J.bak "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    // 2048 + 1 = 2049 bytes, which rounds to 2.0 KiB. The folder's own entry is not counted as a
    // file.
    EXPECT_NE(r.out.find("Файлов: 2, общий размер: 2.0 KiB (2049 байт)"), std::string::npos) << r.out;
    // The restore line carries the login alone; the password must not appear anywhere in the
    // output.
    EXPECT_EQ(r.out.find("Pw-9"), std::string::npos);
}

TEST(NextcloudList, AnswersThatEndTheListing) {
    // The requests field tells which failures are tried again: of these cases only the 503 is, and
    // a broken limit, 401, 403 and 404 end the run after one request. Empty bounds stand for the
    // defaults of ListingBounds.
    struct Case {
        const char* what;
        std::function<long(const http::Request&, const std::function<bool(const std::string&)>&)>
            answer;
        ListingBounds bounds;
        const char* says;
        size_t requests;
    } cases[] = {
        {"an answer that never ends",
         [](const http::Request&, const auto& send) {
             // Sixteen such pieces fill the bound of 1 MiB. The loop has an end of its own, so
             // that a listing that ignored the bound would fail the test instead of hanging it.
             const std::string piece(64 * 1024, ' ');
             for (int i = 0; i < 100000 && send(piece); ++i) {
             }
             return 207L;
         },
         {1 << 20, 100000, 300},
         "ответ сервера длиннее 1.0 MiB, список папки не кончается",
         1},
        {"an answer that takes too long",
         [](const http::Request&, const auto& send) {
             // A thousand pieces at 5 ms or more take at least 5 seconds, ample for a limit of 0
             // to be noticed. They add up to 15000 bytes, far below the 32 MiB allowed, so time is
             // the limit that ends this answer.
             for (int i = 0; i < 1000; ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 if (!send("<d:multistatus>")) break;
             }
             return 207L;
         },
         {32 << 20, 100000, 0},
         "ответ сервера идёт дольше 0 с, список папки не кончается",
         1},
        {"too many entries",
         [](const http::Request&, const auto& send) {
             // These hrefs lie in kFolder, not in the folder that settings() asks for. The
             // expected message therefore also requires that the number of entries is checked
             // before their place.
             for (int i = 0; i < 10; ++i)
                 send(response(std::string(kFolder) + "/f" + std::to_string(i), ""));
             return 207L;
         },
         {32 << 20, 3, 300},
         "больше 3 записей",
         1},
        {"no such folder",
         [](const http::Request&, const auto&) { return 404L; },
         {},
         "Папки https://cloud.example/remote.php/dav/files/backup/PLAV/Sync/клиент/HOST01/"
         "DB_backups на сервере нет (код ответа 404)",
         1},
        {"a refused password",
         [](const http::Request&, const auto&) { return 401L; },
         {},
         "сервер не принял логин или пароль (код ответа 401)",
         1},
        {"a refusal with the server's words",
         [](const http::Request&, const auto& send) {
             // The raw escape byte in the server's words must not reach the error text; the last
             // check of the loop below looks for it.
             send("<s:message>nope\x1b[2J</s:message>");
             return 403L;
         },
         {},
         "код ответа 403\nОтвет сервера:\n<s:message>nope",
         1},
        {"a busy server, then its answer",
         [n = 0](const http::Request&, const auto&) mutable { return ++n < 3 ? 503L : 404L; },
         {},
         "(код ответа 404)",
         3},
    };
    for (const Case& c : cases) {
        // The busy server replies 503, 503 and then 404, so its run records three requests and
        // ends with the error of the last one.
        ListRun r = list(settings(), c.answer, c.bounds);
        ASSERT_TRUE(r.err) << c.what;
        EXPECT_NE(r.err.text().find(c.says), std::string::npos) << c.what << ": " << r.err.text();
        EXPECT_EQ(r.seen.size(), c.requests) << c.what;
        EXPECT_EQ(r.err.text().find('\x1b'), std::string::npos) << c.what;
    }
}

TEST(NextcloudList, AGivenFolderNeedsNoHostName) {
    config::Nextcloud nc = settings();
    nc.List.Folder = "Архив/2026";
    FakeHost host;
    // Asking for the host name now fails, so the run can succeed only if List does without it when
    // a folder is given. The helper list() makes a host of its own, which is why this test calls
    // List directly.
    host.hostName = {"", Errorf("no host name")};
    std::vector<Folder::Seen> seen;
    testing::internal::CaptureStdout();
    Error err = List(host, nc, {}, [&]() {
        auto t = std::make_unique<Folder>();
        t->seen = &seen;
        t->answer = [](const http::Request&, const auto& send) {
            // The folder's own entry is all there is: an empty folder is a successful listing that
            // says so, not an error.
            send(multistatus({response("/remote.php/dav/files/backup/%D0%90%D1%80%D1%85%D0%B8%D0%B2/2026/",
                                       "<d:resourcetype><d:collection/></d:resourcetype>")}));
            return 207L;
        };
        return t;
    });
    // Capturing ends before the first ASSERT, which could leave the test early with stdout still
    // redirected.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].url, "https://cloud.example/remote.php/dav/files/backup/"
                           "%D0%90%D1%80%D1%85%D0%B8%D0%B2/2026/");
    EXPECT_NE(out.find("Файлов нет"), std::string::npos) << out;
    EXPECT_EQ(out.find("Имя сервера"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmor::nextcloud

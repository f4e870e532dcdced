// The HTTP client against a small HTTP/1.1 server in the test process, on a
// free loopback port. The server records each request as it came over the
// wire, so the tests see exactly what the client sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"

namespace velmor::http {
namespace {

// One request as the server read it. head keeps the CRLF of its last header line but not the blank
// line after it, so hasHeader can match the last header like any other.
struct SeenRequest {
    std::string head;  // request line and headers
    std::string body;
    // Set from a "Transfer-Encoding: chunked" header. body then holds the raw chunk framing (sizes
    // and CRLFs), not the decoded data.
    bool chunked = false;

    // Matches a whole line with the exact spelling and case: the CRLF on both sides keeps
    // "Content-Length: 3" from matching "Content-Length: 30". The request line has no CRLF before
    // it and cannot match.
    bool hasHeader(const std::string& line) const {
        return head.find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

// One background thread accepts connections and serves them one after another, so a second
// connection waits in the listen backlog until the first is closed. The test's thread and the
// server's share only the atomics and seen_, which mu_ guards. The constructor returns with the
// socket already listening, so a test may connect at once, even before the thread reaches accept.
class TestServer {
public:
    // reply gets the request and the connection's socket; it writes whatever
    // the test wants, the connection is closed afterwards.
    using Reply = std::function<void(const SeenRequest&, int fd)>;

    // With keepAlive the server answers any number of requests on one
    // connection (the reply must then not close it).
    explicit TestServer(Reply reply, bool keepAlive = false)
        : reply_(std::move(reply)), keepAlive_(keepAlive) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so sin_port stays 0 and the kernel picks a free port at bind.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 8) != 0)
            throw std::runtime_error("test server: bind/listen failed");
        // Reads back the port that bind chose; it comes in network byte order, hence ntohs.
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started in the constructor body, not in the initialiser list: mu_ and seen_ are declared
        // after thread_ and must exist before loop() uses them.
        thread_ = std::thread([this] { loop(); });
    }

    ~TestServer() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        // On Linux the shutdown above wakes a blocked accept, which then fails and ends loop().
        // The join still waits for a reply in progress and, with keepAlive, for the client to
        // close its connection, so a Client that keeps one open must be destroyed before the
        // server.
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    int connections() const { return connections_; }

    // Returns a copy taken under the lock, so the caller can index it freely while the server
    // thread goes on recording.
    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

    static void send(int fd, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error instead of a SIGPIPE, which would end the test
            // process.
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            // A client that hangs up early is normal here (a sink that refuses the body), so the
            // rest is dropped silently.
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    // extraHeaders is pasted in as it is, so each line in it must end with CRLF. Content-Length is
    // counted from body, and "Connection: close" makes the answer unfit for a keepAlive server.
    static std::string response(int status, const std::string& body,
                                const std::string& extraHeaders = "") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + extraHeaders +
               "Connection: close\r\n\r\n" + body;
    }

private:
    void loop() {
        while (!stop_) {
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            // Counts connections, not requests; KeepsTheConnectionAcrossRequests relies on the
            // difference.
            ++connections_;
            // Lives as long as the connection: one recv may read past the end of a request, and
            // serve leaves the surplus here for the next one.
            std::string buf;
            // serve runs before keepAlive_ is looked at, so a connection gets one request served
            // in either mode.
            while (serve(fd, buf) && keepAlive_) {
            }
            ::close(fd);
        }
    }

    // Blocks until some bytes arrive. An orderly close (0) and a socket error (-1) both give
    // false.
    static bool readMore(int fd, std::string& buf) {
        char tmp[65536];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }

    static std::string headerValue(const std::string& head, const std::string& name) {
        size_t p = head.find("\r\n" + name + ": ");
        if (p == std::string::npos) return "";
        // Skips the CRLF before the name and the ": " after it, 2 + 2 characters: for "Expect" the
        // value starts 10 characters after the match. The closing CRLF is always found, since head
        // ends with one.
        p += name.size() + 4;
        return head.substr(p, head.find("\r\n", p) - p);
    }

    // Serves one request from buf and the connection; false when the
    // connection ended first.
    bool serve(int fd, std::string& buf) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(fd, buf)) return false;
        }
        SeenRequest req;
        // For "GET / HTTP/1.1\r\nHost: h\r\n\r\n" end is 23: head takes 25 characters, with the
        // CRLF after "h", and the body starts at 27, behind the blank line.
        req.head = buf.substr(0, end + 2);
        std::string rest = buf.substr(end + 4);
        // libcurl may announce a larger upload this way and hold the body back for a while; the
        // interim answer lets it send at once.
        if (headerValue(req.head, "Expect") == "100-continue")
            send(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        if (headerValue(req.head, "Transfer-Encoding") == "chunked") {
            req.chunked = true;
            // The zero-size chunk ends the body. It follows the CRLF of an earlier chunk, or
            // stands at the very start when the body is empty and no such CRLF exists.
            while (rest.find("\r\n0\r\n\r\n") == std::string::npos && rest.rfind("0\r\n\r\n", 0) != 0)
                if (!readMore(fd, rest)) break;
        } else {
            const std::string cl = headerValue(req.head, "Content-Length");
            // A request without Content-Length, such as a plain GET, has no body to wait for.
            const size_t want = cl.empty() ? 0 : std::stoul(cl);
            // If the client gives up midway, the loop ends and the request is still recorded with
            // the bytes that came.
            while (rest.size() < want)
                if (!readMore(fd, rest)) break;
            // Must come before the resize, which drops the surplus: with want 3 and rest "abcPUT
            // /", buf becomes "PUT /" and the body "abc".
            buf = rest.size() > want ? rest.substr(want) : std::string();
            rest.resize(std::min(rest.size(), want));
        }
        req.body = rest;
        {
            // Recorded before the reply goes out, so a test that has its answer finds the request
            // in seen(). The lock is released before reply_, so a slow reply does not block
            // seen().
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(req);
        }
        reply_(req, fd);
        return true;
    }

    Reply reply_;
    bool keepAlive_ = false;
    int listen_ = -1;
    int port_ = 0;
    // Written by the destroying thread and read by the server's, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<SeenRequest> seen_;
};

TestServer::Reply answer(int status, std::string body, std::string headers = "") {
    // Captures by value: the reply runs later on the server's thread, when the arguments of answer
    // are gone.
    return [=](const SeenRequest&, int fd) {
        TestServer::send(fd, TestServer::response(status, body, headers));
    };
}

// One request on a client of its own.
Result<Response> Send(const Request& r) { return Client().Send(r); }

Request req(std::string method, std::string url) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}

// Sets auth even for an empty user and password, which is a different request from one with no
// auth at all.
Request withAuth(Request r, std::string user, std::string pass) {
    r.auth = BasicAuth{std::move(user), std::move(pass)};
    return r;
}

Request withBody(Request r, std::string body) {
    r.body = std::move(body);
    return r;
}

TEST(HttpClient, StatusHeadersAndBodyCollected) {
    // The two headers differ only in case, so the lookup of "x-THING" below shows both that case
    // is ignored and that the first one wins.
    TestServer server(answer(404, "not here", "X-Thing: one\r\nx-thing: two\r\n"));
    auto [resp, err] = Send(req("GET", server.url("/a/b?x=1")));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, "not here");
    EXPECT_EQ(resp.contentLength, 8);
    EXPECT_EQ(resp.header("x-THING"), "one");
    EXPECT_FALSE(resp.header("Missing"));
    ASSERT_EQ(server.seen().size(), 1u);
    // 23 is the length of the whole request line, its CRLF included.
    EXPECT_EQ(server.seen()[0].head.substr(0, 23), "GET /a/b?x=1 HTTP/1.1\r\n");
}

TEST(HttpClient, HeadReportsContentLengthOrMinusOne) {
    struct Case {
        std::string reply;
        std::int64_t want;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\nConnection: close\r\n\r\n",
         5368709120LL},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", -1},
    };
    // Each case gets its own server, destroyed at the end of the iteration, so the reply may hold
    // c by reference. The first length is 5 GiB, more than 32 bits can hold.
    for (const Case& c : cases) {
        TestServer server([&](const SeenRequest&, int fd) { TestServer::send(fd, c.reply); });
        auto [resp, err] = Send(req("HEAD", server.url("/f.bak")));
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.contentLength, c.want);
        EXPECT_EQ(server.seen()[0].head.substr(0, 5), "HEAD ");
    }
}

TEST(HttpClient, BasicAuthOnlyWhenAsked) {
    TestServer server(answer(200, ""));
    ASSERT_FALSE(Send(withAuth(req("GET", server.url("/")), "user", "pa:ss")).err);
    ASSERT_FALSE(Send(withAuth(req("GET", server.url("/")), "", "")).err);
    ASSERT_FALSE(Send(req("GET", server.url("/"))).err);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    // Base64 of "user:pa:ss": the colon inside the password is sent as it is. Empty credentials
    // still give a header, the base64 of a lone ":".
    EXPECT_TRUE(seen[0].hasHeader("Authorization: Basic dXNlcjpwYTpzcw==")) << seen[0].head;
    EXPECT_TRUE(seen[1].hasHeader("Authorization: Basic Og==")) << seen[1].head;
    EXPECT_EQ(seen[2].head.find("Authorization"), std::string::npos);
}

TEST(HttpClient, CustomMethodWithHeader) {
    TestServer server(answer(201, ""));
    Request r = req("MKCOL", server.url("/dav/a"));
    r.headers = {{"OCS-APIRequest", "true"}};
    auto [resp, err] = Send(r);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.status, 201);
    auto seen = server.seen();
    EXPECT_EQ(seen[0].head.substr(0, 12), "MKCOL /dav/a");
    EXPECT_TRUE(seen[0].hasHeader("OCS-APIRequest: true"));
}

TEST(HttpClient, InMemoryBodies) {
    TestServer server(answer(200, "{}"));
    ASSERT_FALSE(Send(withBody(req("POST", server.url("/v1/auth")), "{\"a\":1}")).err);
    ASSERT_FALSE(Send(withBody(req("PUT", server.url("/x")), "abc")).err);
    // A PUT with nothing to send must still declare a length of 0, checked below.
    ASSERT_FALSE(Send(req("PUT", server.url("/empty"))).err);
    auto seen = server.seen();
    EXPECT_EQ(seen[0].head.substr(0, 5), "POST ");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");
    EXPECT_EQ(seen[1].body, "abc");
    EXPECT_TRUE(seen[1].hasHeader("Content-Length: 3"));
    EXPECT_TRUE(seen[2].hasHeader("Content-Length: 0")) << seen[2].head;
    for (const auto& s : seen) EXPECT_FALSE(s.chunked);
}

// A streamed PUT declares its length and is never sent chunked; the reader
// is asked for no more than the declared length even if it has more.
TEST(HttpClient, StreamedPutDeclaresContentLength) {
    TestServer server(answer(201, ""));
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers, so a
    // block sent twice or out of place changes the body.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    size_t pos = 0;
    const std::string extra = "SPILL";
    std::string source = data + extra;  // a file that grew after its size was read
    Request r = req("PUT", server.url("/up.bak"));
    r.bodyLength = static_cast<std::int64_t>(data.size());
    r.bodyReader = [&](char* buf, size_t size) -> std::int64_t {
        // Gives less than size only near the end of source, and 0 once it is used up, which is the
        // reader's end mark.
        size_t n = std::min(size, source.size() - pos);
        std::memcpy(buf, source.data() + pos, n);
        pos += n;
        return static_cast<std::int64_t>(n);
    };
    auto [resp, err] = Send(r);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.status, 201);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].chunked);
    EXPECT_TRUE(seen[0].hasHeader("Content-Length: " + std::to_string(data.size())));
    // Compared with == inside EXPECT_TRUE, so that a failure prints the size and not two strings
    // of 3 MiB.
    EXPECT_TRUE(seen[0].body == data) << "body differs, size " << seen[0].body.size();
}

TEST(HttpClient, ReaderFailureAbortsTheRequest) {
    TestServer server(answer(201, ""));
    Request r = req("PUT", server.url("/up.bak"));
    r.bodyLength = 100;
    r.bodyReader = [](char*, size_t) -> std::int64_t { return -1; };
    auto [resp, err] = Send(r);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("PUT " + server.url("/up.bak") + ": "), std::string::npos)
        << err.text();
}

TEST(HttpClient, ShortReaderIsAnError) {
    TestServer server(answer(201, ""));
    Request r = req("PUT", server.url("/up.bak"));
    r.bodyLength = 100;
    int calls = 0;
    r.bodyReader = [&](char* buf, size_t) -> std::int64_t {
        // The first call gives 10 bytes and every later one 0, while bodyLength promised 100. The
        // error must name both numbers; its wording is pinned here, so a change of the message
        // needs a change of this test.
        if (calls++ > 0) return 0;  // the file shrank: ends after 10 bytes
        std::memset(buf, 'x', 10);
        return 10;
    };
    auto [resp, err] = Send(r);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("передано 10 из 100 байт"), std::string::npos) << err.text();
}

TEST(HttpClient, SinkGetsTheBodyAndMayRefuse) {
    const std::string body(2 * 1024 * 1024, 'z');
    TestServer server(answer(200, body));
    std::string got;
    Request r = req("GET", server.url("/big"));
    r.sink = [&](const char* d, size_t n) {
        got.append(d, n);
        return true;
    };
    auto [resp, err] = Send(r);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(resp.body.empty());
    EXPECT_EQ(got.size(), body.size());

    // The same request again with a sink that refuses the first piece: the transfer must end as an
    // error and not as a short success.
    r.sink = [](const char*, size_t) { return false; };
    auto refused = Send(r);
    ASSERT_TRUE(refused.err);
    EXPECT_NE(refused.err.text().find("GET " + server.url("/big") + ": "), std::string::npos);
}

TEST(HttpClient, BodyCutShortIsAnError) {
    TestServer server([](const SeenRequest&, int fd) {
        // Declares 1000 bytes, sends 9, and the server then closes the connection.
        TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
    });
    auto [resp, err] = Send(req("GET", server.url("/f")));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("GET " + server.url("/f") + ": ", 0), 0u) << err.text();
}

// Headers cut off by a closed connection are no answer, for HEAD and GET:
// what is missing (a length, an ETag) must not look like the server's word.
TEST(HttpClient, HeadersCutOffAreAnError) {
    for (const char* method : {"HEAD", "GET"}) {
        TestServer server([](const SeenRequest&, int fd) {
            // Ends inside a header name, with no blank line. The status and a Content-Length have
            // already arrived by then, so a HEAD could pass for answered.
            TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nETa");
        });
        auto [resp, err] = Send(req(method, server.url("/f")));
        ASSERT_TRUE(err) << method;
        EXPECT_EQ(err.kind(), ErrorKind::Network) << method;
        // a GET's missing body makes libcurl complain by itself; a HEAD has none
        if (std::string(method) == "HEAD") {
            EXPECT_NE(err.text().find("посреди заголовков"), std::string::npos) << err.text();
        }
    }
}

TEST(HttpClient, StalledTransferFails) {
    std::atomic<bool> release{false};
    TestServer server([&](const SeenRequest&, int fd) {
        TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        // Keeps the connection open and silent, since a close would be a different error. The wait
        // is bounded at 100 × 50 ms = 5 s, well above the 1 s stall limit.
        for (int i = 0; i < 100 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    Request r = req("GET", server.url("/slow"));
    r.stallSeconds = 1;
    auto [resp, err] = Send(r);
    // Set before the assertions: a failed ASSERT leaves the test at once, and the server's
    // destructor would then wait for the reply to finish its 5 s.
    release = true;
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("за 1 с не передано ни одного байта"), std::string::npos)
        << err.text();
}

TEST(HttpClient, UnusableAddresses) {
    struct Case {
        std::string url;
        std::string wantPart;
    } cases[] = {
        {"http://127.0.0.1:1/x", "GET http://127.0.0.1:1/x: "},  // nothing listens
        {"http://127.0.0.1:9/a%zzb", "неверная %-последовательность"},
        {"/remote.php/dav/files/u", "GET /remote.php/dav/files/u: "},
        {"ftp://127.0.0.1/x", "GET ftp://127.0.0.1/x: поддерживаются только адреса http"},
    };
    // No server is needed, as each address must fail. The expected part tells which check refused
    // it: for "%zz" the message must be about the escape, not about a connection.
    for (const Case& c : cases) {
        auto [resp, err] = Send(req("GET", c.url));
        ASSERT_TRUE(err) << c.url;
        EXPECT_NE(err.text().find(c.wantPart), std::string::npos) << err.text();
    }
}

TEST(HttpClient, BlanksAndLettersAreEncodedOnTheWire) {
    TestServer server(answer(201, ""));
    // Cyrillic letters go out as their UTF-8 bytes (М is d0 9c, so "%d0%9c") and a blank as "%20",
    // while the "%20" already written stays and does not become "%2520". The hex is lowercase
    // here, unlike that of EscapePath.
    ASSERT_FALSE(Send(req("MKCOL", server.url("/dav/Мой архив/a%20b"))).err);
    EXPECT_EQ(server.seen()[0].head.rfind("MKCOL /dav/%d0%9c%d0%be%d0%b9%20%d0%b0%d1%80%d1%85%d0"
                                          "%b8%d0%b2/a%20b HTTP/1.1\r\n",
                                          0),
              0u)
        << server.seen()[0].head;
}

// The path goes out as the caller wrote it: dot segments are not resolved,
// so a signed path is the one sent and "/../" cannot climb out of a bucket.
TEST(HttpClient, DotSegmentsAreSentAsWritten) {
    TestServer server(answer(200, ""));
    // Resolved, the first path would be "/other/x.bak", outside the bucket.
    const char* const paths[] = {"/bucket/a/../../other/x.bak", "/bucket/./x.bak", "/b/x/.."};
    for (const char* path : paths) ASSERT_FALSE(Send(req("PUT", server.url(path))).err) << path;
    const std::vector<SeenRequest> seen = server.seen();
    // Also guards the loop below, which indexes paths by the position in seen.
    ASSERT_EQ(seen.size(), std::size(paths));
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].head.rfind(std::string("PUT ") + paths[i] + " HTTP/1.1\r\n", 0), 0u)
            << seen[i].head;
}

// A client keeps its connection: a multipart upload of many parts must not
// pay one handshake per part.
TEST(HttpClient, KeepsTheConnectionAcrossRequests) {
    TestServer server(
        [](const SeenRequest&, int fd) {
            // Written out by hand because TestServer::response adds "Connection: close".
            // Content-Length tells the client where the answer ends while the connection stays
            // open.
            TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        },
        true);
    // One client for all requests, unlike the Send helper, which makes a new one each time.
    // Declared after the server, so it is destroyed first; its closed connection lets the server's
    // thread finish and be joined.
    Client client;
    for (int i = 0; i < 3; ++i) {
        Request r = withBody(req("PUT", server.url("/part" + std::to_string(i))), "abc");
        auto [resp, err] = client.Send(r);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(resp.body, "ok");
    }
    EXPECT_EQ(server.seen().size(), 3u);
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
    TestServer server([](const SeenRequest& r, int fd) {
        // The blank after "/old" makes this match the exact path. Location is relative, so the
        // redirect comes back to this server on a second request.
        if (r.head.rfind("HEAD /old ", 0) == 0)
            TestServer::send(fd, TestServer::response(301, "", "Location: /new\r\n"));
        else
            TestServer::send(fd, TestServer::response(200, "", "Server: Final\r\n"));
    });
    auto [first, err1] = Send(req("HEAD", server.url("/old")));
    ASSERT_FALSE(err1) << err1.text();
    EXPECT_EQ(first.status, 301);

    Request followed = req("HEAD", server.url("/old"));
    followed.maxRedirects = 10;
    auto [last, err2] = Send(followed);
    ASSERT_FALSE(err2) << err2.text();
    EXPECT_EQ(last.status, 200);
    // The headers must be those of the last answer. value_or turns a missing header into a failed
    // comparison instead of a read of an empty optional.
    EXPECT_EQ(last.header("Server").value_or(""), "Final");
}

// Signing is libcurl's; here only that it is switched on with the given
// scope, and that the secret itself never goes over the wire.
TEST(HttpClient, SignsWithSignatureVersion4) {
    TestServer server(answer(200, ""));
    // The query is already in the form SigV4 asks of the caller: names sorted, each with "=".
    Request r = req("PUT", server.url("/bucket/a%20b.bak?partNumber=1&uploadId=x"));
    r.body = "data";
    // The value by which S3 is told that the signature does not cover the body.
    r.headers.push_back({"x-amz-content-sha256", "UNSIGNED-PAYLOAD"});
    r.sign = SigV4{"AKIDEXAMPLE", "wJalrXUtnFEMI-secret", "ru-central1", "s3"};
    auto [resp, err] = Send(r);
    ASSERT_FALSE(err) << err.text();
    const SeenRequest seen = server.seen().at(0);
    EXPECT_NE(seen.head.find("PUT /bucket/a%20b.bak?partNumber=1&uploadId=x HTTP/1.1"),
              std::string::npos)
        << seen.head;
    // The credential scope has the signing date after the key, so the parts before and after the
    // date are checked separately.
    EXPECT_NE(seen.head.find("Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"),
              std::string::npos)
        << seen.head;
    EXPECT_NE(seen.head.find("/ru-central1/s3/aws4_request"), std::string::npos) << seen.head;
    EXPECT_NE(seen.head.find("SignedHeaders="), std::string::npos);
    EXPECT_NE(seen.head.find("X-Amz-Date: "), std::string::npos);
    EXPECT_EQ(seen.head.find("wJalrXUtnFEMI-secret"), std::string::npos);
}

// The seam: a client over a transport of the test's own, no server.
class RecordingTransport : public Transport {
public:
    // Keeps only a reference: the Client owns the transport, while the log belongs to the test and
    // must outlive both.
    explicit RecordingTransport(std::vector<std::string>& log) : log_(log) {}
    Result<Response> Send(const Request& r) override {
        log_.push_back(r.method + " " + r.url);
        Response resp;
        resp.status = 204;
        // The empty second member is the "no error" half of the Result.
        return {resp, {}};
    }

private:
    std::vector<std::string>& log_;
};

TEST(HttpClient, TransportSeamAndUnbuildableAddresses) {
    std::vector<std::string> log;
    Client client(std::make_unique<RecordingTransport>(log));
    auto [resp, err] = client.Send(req("MKCOL", "https://h/dav/a"));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.status, 204);

    // "%" with no two digits after it is refused before the transport is called, so the log below
    // holds only the first request. The method given as "put" appears in the error as "PUT".
    auto bad = client.Send(req("put", "https://h/dav/100%"));
    ASSERT_TRUE(bad.err);
    EXPECT_EQ(bad.err.text().rfind("PUT https://h/dav/100%: ", 0), 0u) << bad.err.text();
    EXPECT_EQ(log, std::vector<std::string>{"MKCOL https://h/dav/a"});
}

}  // namespace
}  // namespace velmor::http

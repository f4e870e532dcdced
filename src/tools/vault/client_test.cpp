/*
 * Tests path building, server addresses, the parsing of Vault's answers and the retries, all
 * without a server. The parsing tests call the free functions directly on literal bodies. The
 * retry test runs a real Client through Login and Read, over a transport that plays scripted
 * answers and records the requests, with a sleep function that records the waits instead of
 * waiting. That lets it check the order of requests, the delays, the final error and the log
 * output together.
 */
#include "tools/vault/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmor::vault {
namespace {

// Mount, "/data/" and template are joined before anything is replaced, so placeholders in the
// mount count too. The rounds then run in order of number: with {"ABC/%2%", "SRV1"}, "%1%" first
// becomes "ABC/%2%" and the second round makes it "ABC/SRV1". A "%1%" brought in by the second
// replacement arrives after its round is over and stays.
TEST(GetSecretPath, Placeholders) {
    struct Case {
        const char* mount;
        const char* tmpl;
        std::vector<std::string> repl;
        const char* want;
    } cases[] = {
        {"secrets", "Clients/%1%/%2%", {"ABC", "SRV1"}, "secrets/data/Clients/ABC/SRV1"},
        {"secrets", "Internal/Services/Nextcloud", {}, "secrets/data/Internal/Services/Nextcloud"},
        {"secrets", "Internal/Services/S3", {"ABC", "SRV1"}, "secrets/data/Internal/Services/S3"},
        // a placeholder without a replacement stays
        {"secrets", "Clients/%1%/%2%/%3%", {"ABC", "SRV1"}, "secrets/data/Clients/ABC/SRV1/%3%"},
        // what the first replacement brings in, the second fills
        {"secrets", "Clients/%1%", {"ABC/%2%", "SRV1"}, "secrets/data/Clients/ABC/SRV1"},
        // but not the other way round
        {"secrets", "Clients/%2%", {"X", "%1%"}, "secrets/data/Clients/%1%"},
        {"", "Clients/%1%", {"ABC"}, "/data/Clients/ABC"},
        // every occurrence, the engine name included
        {"kv-%1%", "%1%/%2%/%1%", {"ABC", "SRV1"}, "kv-ABC/data/ABC/SRV1/ABC"},
        // an empty replacement removes the placeholder
        {"secrets", "Clients/%1%/%2%", {"ABC", ""}, "secrets/data/Clients/ABC/"},
        // %1% is not a part of %10% or %1x%
        {"s", "%10%/%1x%/%1%", {"A"}, "s/data/%10%/%1x%/A"},
        // nothing is escaped
        {"secrets", "Клиенты/%1% ?#", {"A B"}, "secrets/data/Клиенты/A B ?#"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SecretPath(c.mount, c.tmpl, c.repl), c.want) << c.mount << " " << c.tmpl;
    }
}

// Only trailing slashes are removed from the address. A path such as /vault stays in front of /v1,
// and an upper-case scheme is accepted and kept as written.
TEST(VaultClient, Urls) {
    struct Case {
        const char* address;
        const char* want;  // URL of the login path
    } cases[] = {
        {"https://vault.example:8200", "https://vault.example:8200/v1/auth/approle/login"},
        {"https://vault.example:8200/", "https://vault.example:8200/v1/auth/approle/login"},
        {"https://vault.example//", "https://vault.example/v1/auth/approle/login"},
        {"https://proxy.example/vault/", "https://proxy.example/vault/v1/auth/approle/login"},
        {"HTTPS://127.0.0.1:8200", "HTTPS://127.0.0.1:8200/v1/auth/approle/login"},
        {"http://127.0.0.1:8200", "http://127.0.0.1:8200/v1/auth/approle/login"},
    };
    for (const Case& c : cases) {
        // Without a transport New sets up the libcurl one, but nothing is sent, since url() only
        // joins text.
        Result<std::unique_ptr<Client>> r = Client::New(c.address);
        ASSERT_FALSE(r.err) << c.address << ": " << r.err.text();
        EXPECT_EQ(r.value->url("auth/approle/login"), c.want);
        EXPECT_EQ(r.value->token(), "");
    }
}

// Without a scheme the HTTP library would guess plain http and send the
// secret id unencrypted; such an address is refused.
TEST(VaultClient, RefusesAddressesWithoutSchemeOrHost) {
    for (const char* address : {"", "vault.example:8200", "ftp://vault.example", "https://",
                                "https:///v1", "//vault.example"}) {
        Result<std::unique_ptr<Client>> r = Client::New(address);
        ASSERT_TRUE(r.err) << address;
        // New writes the address with %q, so the test looks for its quoted form, which also works
        // for the empty address.
        EXPECT_NE(r.err.text().find(Quote(address)), std::string::npos) << r.err.text();
    }
}

// The first row expects b before a, as in the body: the pairs must keep the server's order, so
// Json must not sort its keys. The "null" in the later rows is ordinary JSON text returned without
// an error, and callers can't tell from it which part was absent.
TEST(SecretFromAnswer, TakesTheVersionedPairs) {
    struct Case {
        const char* body;
        const char* want;
    } cases[] = {
        {R"({"request_id":"r","data":{"data":{"b":"2","a":"1"},"metadata":{"version":3}}})",
         R"({"b":"2","a":"1"})"},
        {R"({"data":{"data":{"k":null}}})", R"({"k":null})"},
        {R"({"data":{"data":{}}})", "{}"},
        // no pairs: a secret without "data", a null one, an answer without data
        {R"({"data":{"metadata":{"version":1}}})", "null"},
        {R"({"data":{"data":null}})", "null"},
        {R"({"data":null,"warnings":null})", "null"},
        {R"({})", "null"},
        {"", "null"},
        // not an object: handed on as it is, the decoders refuse it
        {R"({"data":{"data":[1,"x"]}})", R"([1,"x"])"},
        {R"({"data":{"data":"Пароль"}})", R"("Пароль")"},
    };
    for (const Case& c : cases) {
        Result<std::string> r = SecretFromAnswer(c.body);
        ASSERT_FALSE(r.err) << c.body << ": " << r.err.text();
        EXPECT_EQ(r.value, c.want) << c.body;
    }
}

// The bodies fail at different steps: the HTML and the cut-off text in decoding, [1,2] and "text"
// because the top level is no object, the next two because data is neither an object nor null. In
// the last one the number is too large for a double.
TEST(SecretFromAnswer, ForeignAnswersAreReadFailures) {
    for (const char* body : {R"(<html>Bad gateway</html>)", R"({"data":{"data":{"p":"s3cr)",
                             R"([1,2])", R"("text")", R"({"data":"x"})", R"({"data":[]})",
                             R"({"data":{"data":{"p":31337e999,"q":"s3cr"}}})"}) {
        Result<std::string> r = SecretFromAnswer(body);
        ASSERT_TRUE(r.err) << body;
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the prefix.
        EXPECT_EQ(r.err.text().rfind("Не могу прочитать секрет: ", 0), 0u) << r.err.text();
        // the parser's excerpt of the broken text must not reach the error
        EXPECT_EQ(r.err.text().find("s3cr"), std::string::npos) << r.err.text();
        // The JSON library's overflow message quotes the number, so this catches an error that
        // passes that message on.
        EXPECT_EQ(r.err.text().find("31337"), std::string::npos) << r.err.text();
    }
}

TEST(LoginFromAnswer, TakesTheToken) {
    // The 7 among the policies is deliberate input: only auth.client_token is read, so a mixed
    // list can't make the login fail.
    Result<std::string> r = LoginFromAnswer(
        R"({"request_id":"r","auth":{"client_token":"hvs.T","accessor":"acc",)"
        R"("policies":["default",7,"velmor"],"lease_duration":2764800,"renewable":true}})");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "hvs.T");

    // Fields of the wrong type beside it do not matter, the token is enough.
    r = LoginFromAnswer(R"({"auth":{"client_token":"t","policies":"default",)"
                        R"("lease_duration":"long","renewable":"yes"}})");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "t");
}

TEST(LoginFromAnswer, AnAnswerWithoutATokenFails) {
    // The token must be a non-empty string directly under an auth object at the top level. The
    // number 5 is not converted, an auth that is itself a string is not taken as the token, and an
    // object wrapped in an array is not searched.
    for (const char* body :
         {R"({"auth":null})", R"({"auth":{"client_token":""}})", R"({"auth":{"client_token":5}})",
          R"({"auth":"hvs.T"})", R"([{"auth":{"client_token":"t"}}])", R"({"data":{}})",
          R"({"auth":{"client_token":"s3cr)", "<html>Bad gateway</html>", ""}) {
        Result<std::string> r = LoginFromAnswer(body);
        ASSERT_TRUE(r.err) << body;
        // Only the cut-off body contains this text, so the check matters for the decoding error,
        // which must not quote what it failed to read.
        EXPECT_EQ(r.err.text().find("s3cr"), std::string::npos) << r.err.text();
    }
}

// ---- retries of the login and the read ---------------------------------------

// A Vault server in a test: each request takes the next scripted answer of
// its kind (login or read), and a true answer when none is left.
struct ScriptedVault : http::Transport {
    // The three pointers are not owned. The client takes the transport over, so the script and the
    // record live in the test, which can still read them after the calls; they must outlive the
    // client.
    std::deque<Result<http::Response>>* logins;
    std::deque<Result<http::Response>>* reads;
    std::vector<std::string>* seen;
    Result<http::Response> Send(const http::Request& r) override {
        // Requests are told apart by the end of the URL alone, so whatever is not a login counts
        // as a read.
        const bool login = r.url.ends_with("/v1/auth/approle/login");
        seen->push_back(login ? "login" : "read");
        std::deque<Result<http::Response>>& script = login ? *logins : *reads;
        // The good answer after the script runs out lets a row list only the troubles: one
        // scripted 503 means a failure followed by a success.
        if (!script.empty()) {
            // The answer is copied first because pop_front destroys the element that front()
            // refers to.
            Result<http::Response> a = script.front();
            script.pop_front();
            return a;
        }
        http::Response ok;
        ok.status = 200;
        ok.body = login ? R"({"auth":{"client_token":"hvs.T"}})" : R"({"data":{"data":{"k":"v"}}})";
        return {ok, {}};
    }
};

// The error part stays empty whatever the status, as an HTTP refusal is still an answer. Statuses
// below 500, 429 included, get the text of a refused login.
Result<http::Response> answer(long status, std::vector<http::Header> headers = {}) {
    http::Response a;
    a.status = status;
    a.headers = std::move(headers);
    a.body = status >= 500 ? R"({"errors":["Vault is sealed"]})"
                           : R"({"errors":["invalid role or secret ID"]})";
    return {a, {}};
}

// A failure without any response. Its kind, Network, is what makes it worth another try. The text
// names the login even when a read is scripted with it; the row that does so ends in success, so
// its final error is empty.
Result<http::Response> cut() {
    return {{}, Errorf("PUT https://vault.test/v1/auth/approle/login: Connection refused")
                    .As(ErrorKind::Network)};
}

// The login and the read are asked again after the network or the server's
// passing trouble, waiting as long as the server asks; a refusal is final,
// and the retries run out.
TEST(VaultClient, RetriesPassingTroubleAsTheServerAsks) {
    struct Case {
        const char* name;
        std::vector<Result<http::Response>> logins, reads;
        // The expected requests in order, first tries and retries alike: one 503 at the login
        // gives login, login, read.
        std::vector<std::string> requests;
        std::vector<std::int64_t> waits;  // -1: the back-off, whatever it is
        const char* error;                // empty: the secret is read
    } cases[] = {
        {"sealed for 2 s at the login", {answer(503, {{"Retry-After", "2"}})}, {},
         {"login", "login", "read"}, {2000}, ""},
        {"busy read, then the network", {}, {answer(429, {{"Retry-After", "45"}}), cut()},
         {"login", "read", "read", "read"}, {45000, -1}, ""},
        {"an hour is capped", {answer(503, {{"Retry-After", "3600"}})}, {},
         {"login", "login", "read"}, {retry::kMaxServerWaitSeconds * 1000}, ""},
        {"a refusal is final", {answer(400)}, {}, {"login"}, {},
         "Не удалось зайти с помощью approle метода: PUT https://vault.test/v1/auth/approle/login: "
         "код ответа 400, ошибки vault: invalid role or secret ID"},
        {"the retries run out", {answer(500), answer(502), answer(503), cut()}, {},
         {"login", "login", "login", "login"}, {-1, -1, -1},
         "Не удалось зайти с помощью approle метода: не удалось и после 4 попыток, последняя "
         "причина: PUT https://vault.test/v1/auth/approle/login: Connection refused"},
        {"a read that stays away", {}, {answer(503), answer(503), answer(503), answer(503)},
         {"login", "read", "read", "read", "read"}, {-1, -1, -1},
         "Не могу прочитать секрет: не удалось и после 4 попыток, последняя причина: GET "
         "https://vault.test/v1/secrets/data/x: код ответа 503, ошибки vault: Vault is sealed"},
    };
    for (const Case& c : cases) {
        // The scripts are copied for each row because Send removes what it has played and the row
        // is const.
        std::deque<Result<http::Response>> logins(c.logins.begin(), c.logins.end());
        std::deque<Result<http::Response>> reads(c.reads.begin(), c.reads.end());
        std::vector<std::string> seen;
        // The locals that t points to are declared before the client, so they are destroyed after
        // it.
        auto t = std::make_unique<ScriptedVault>();
        t->logins = &logins;
        t->reads = &reads;
        t->seen = &seen;
        Result<std::unique_ptr<Client>> made = Client::New("https://vault.test", std::move(t));
        ASSERT_FALSE(made.err) << made.err.text();
        Client& client = *made.value;
        std::vector<std::int64_t> waits;
        // Set before the first request, so that no row really waits, even for 45 s. The empty
        // Error tells the retry loop that the wait ended normally.
        client.sleep = [&](std::int64_t ms, const std::function<bool()>&) {
            waits.push_back(ms);
            return Error();
        };
        // The log lines go to standard output. Nothing between here and GetCapturedStdout may
        // leave the test early, or the capture would stay on.
        testing::internal::CaptureStdout();
        Error err = client.Login("role", "secret-id-1");
        Result<std::string> secret;
        // The read is tried only with a token, so a refused login must leave no "read" among the
        // recorded requests.
        if (!err) {
            secret = client.Read("secrets/data/x");
            err = secret.err;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        // An Error without a failure has an empty text, so this one comparison also covers the
        // rows that should succeed.
        EXPECT_EQ(err.text(), c.error) << c.name;
        if (!err) {
            EXPECT_EQ(secret.value, R"({"k":"v"})") << c.name;
        }
        EXPECT_EQ(seen, c.requests) << c.name;
        // This has to be an ASSERT: the loop below uses the same index for both lists.
        ASSERT_EQ(waits.size(), c.waits.size()) << c.name;
        for (size_t i = 0; i < waits.size(); ++i) {
            if (c.waits[i] >= 0) {
                EXPECT_EQ(waits[i], c.waits[i]) << c.name;
            } else {
                // The back-off starts at 1000 ms and doubles, and the bound leaves a quarter on
                // top for jitter: 1250, 2500 and 5000 ms for the first three waits. Only the upper
                // limit is checked, as the exact value varies.
                EXPECT_LE(waits[i], 1250LL << i) << c.name;
            }
        }
        // Picks the rows whose first wait came from the server; -1 and an empty list are left out.
        // A recorded wait also means at least two requests, so requests[1] exists. It is "login"
        // when the login was repeated, and "read" when the login passed at once and the read
        // failed.
        if (!c.waits.empty() && c.waits[0] > 0) {
            EXPECT_NE(out.find(Sprintf("попытка 1 не удалась (%s https://vault.test/v1/",
                                       c.requests[1] == "login" ? "PUT" : "GET")),
                      std::string::npos)
                << out;
            // The log gives whole seconds, so 45000 ms must appear as 45.
            EXPECT_NE(out.find(Sprintf("повторяем через %d с", c.waits[0] / 1000)), std::string::npos)
                << out;
            EXPECT_NE(out.find("как просит сервер в Retry-After"), std::string::npos) << out;
            // The log counts retries, of which the default is 3, while the final error counts all
            // tries, 4 with the first.
            EXPECT_NE(out.find("(повтор 1 из 3)"), std::string::npos) << out;
        }
        // Checked for each row, since the secret id must stay out of the log after failures as
        // well as after a success.
        EXPECT_EQ(out.find("secret-id-1"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace velmor::vault

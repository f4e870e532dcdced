#include "tools/vault/common.h"

#include <gtest/gtest.h>

namespace velmor::vault {
namespace {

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
        EXPECT_EQ(getSecretPath(c.mount, c.tmpl, c.repl), c.want) << c.mount << " " << c.tmpl;
    }
}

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
        EXPECT_NE(r.err.text().find(Quote(address)), std::string::npos) << r.err.text();
    }
}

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
        Result<std::string> r = secretFromAnswer(c.body);
        ASSERT_FALSE(r.err) << c.body << ": " << r.err.text();
        EXPECT_EQ(r.value, c.want) << c.body;
    }
}

TEST(SecretFromAnswer, ForeignAnswersAreReadFailures) {
    for (const char* body : {R"(<html>Bad gateway</html>)", R"({"data":{"data":{"p":"s3cr)",
                             R"([1,2])", R"("text")", R"({"data":"x"})", R"({"data":[]})",
                             R"({"data":{"data":{"p":31337e999,"q":"s3cr"}}})"}) {
        Result<std::string> r = secretFromAnswer(body);
        ASSERT_TRUE(r.err) << body;
        EXPECT_EQ(r.err.text().rfind("Не могу прочитать секрет: ", 0), 0u) << r.err.text();
        // the parser's excerpt of the broken text must not reach the error
        EXPECT_EQ(r.err.text().find("s3cr"), std::string::npos) << r.err.text();
        EXPECT_EQ(r.err.text().find("31337"), std::string::npos) << r.err.text();
    }
}

TEST(LoginFromAnswer, TakesTheToken) {
    Result<std::string> r = loginFromAnswer(
        R"({"request_id":"r","auth":{"client_token":"hvs.T","accessor":"acc",)"
        R"("policies":["default",7,"velmor"],"lease_duration":2764800,"renewable":true}})");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "hvs.T");

    // Fields of the wrong type beside it do not matter, the token is enough.
    r = loginFromAnswer(R"({"auth":{"client_token":"t","policies":"default",)"
                        R"("lease_duration":"long","renewable":"yes"}})");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "t");
}

TEST(LoginFromAnswer, AnAnswerWithoutATokenFails) {
    for (const char* body :
         {R"({"auth":null})", R"({"auth":{"client_token":""}})", R"({"auth":{"client_token":5}})",
          R"({"auth":"hvs.T"})", R"([{"auth":{"client_token":"t"}}])", R"({"data":{}})",
          R"({"auth":{"client_token":"s3cr)", "<html>Bad gateway</html>", ""}) {
        Result<std::string> r = loginFromAnswer(body);
        ASSERT_TRUE(r.err) << body;
        EXPECT_EQ(r.err.text().find("s3cr"), std::string::npos) << r.err.text();
    }
}

}  // namespace
}  // namespace velmor::vault

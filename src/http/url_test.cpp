#include "http/http_client.h"

#include <gtest/gtest.h>

namespace velmor::http {
namespace {

// What is signed must be exactly what is sent: one encoder, uppercase hex,
// only the unreserved characters (and "/" in paths) left as they are.
TEST(EscapePath, KeepsSlashesAndEncodesTheRest) {
    EXPECT_EQ(EscapePath("secrets/data/Clients/ABC/SRV-1_a.b~"), "secrets/data/Clients/ABC/SRV-1_a.b~");
    EXPECT_EQ(EscapePath("s/data/a b?x=1#f%3%"), "s/data/a%20b%3Fx%3D1%23f%253%25");
    EXPECT_EQ(EscapePath("s/data/Я"), "s/data/%D0%AF");
    EXPECT_EQ(EscapePath("+()!*':@=,;$&"), "%2B%28%29%21%2A%27%3A%40%3D%2C%3B%24%26");
}

TEST(EscapeComponent, EncodesSlashesToo) {
    EXPECT_EQ(EscapeComponent("a/b c"), "a%2Fb%20c");
    EXPECT_EQ(EscapeComponent("2~x.Y_z-"), "2~x.Y_z-");
}

TEST(DecodedPath, DecodesThePathOnly) {
    Result<std::string> r = DecodedPath("https://h:1/a%20b/%D0%AF.bak?x=%2F#f");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "/a b/Я.bak");
    EXPECT_TRUE(DecodedPath("https://h/a%zz").err);
    EXPECT_TRUE(DecodedPath("ftp://h/a").err);
}

}  // namespace
}  // namespace velmor::http

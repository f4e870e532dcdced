#include "tools/nextcloud/nextcloud.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace velmor::nextcloud

/*
 * Checks GetFilenameFromURL on plain strings, with no transport or server: one table pairs
 * addresses with the name each must give, the other lists addresses that must come back as an
 * error.
 */
#include "tools/nextcloud/network.h"

#include <gtest/gtest.h>

namespace velmor::nextcloud {
namespace {

// An encoded slash still separates: "a%2Fb.bak" gives "b.bak", so no folder part gets into the
// name.
TEST(Network, FilenameFromURL) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"https://cloud/remote.php/dav/files/u/PLAV/erp_latest.bak", "erp_latest.bak"},
        {"https://cloud/dl/file.bak?x=1#part", "file.bak"},
        {"https://cloud/dl/my%20file.bak", "my file.bak"},
        {"https://cloud/dl/%D0%B1%D0%B0%D0%B7%D0%B0.bak", "база.bak"},
        {"https://cloud/dl/a%2Fb.bak", "b.bak"},
        {"https://cloud/dl/", ""},
        {"https://cloud", ""},
    };
    for (const Case& c : cases) {
        Result<std::string> got = GetFilenameFromURL(c.url);
        EXPECT_FALSE(got.err) << c.url << ": " << got.err.text();
        EXPECT_EQ(got.value, c.want) << c.url;
    }
}

TEST(Network, FilenameFromUnparsableURL) {
    for (const char* url : {"https://cloud/a%zz.bak", "https://cloud:99999/x", "/no/scheme.bak"}) {
        Result<std::string> got = GetFilenameFromURL(url);
        ASSERT_TRUE(got.err) << url;
        // rfind from position 0 can match only at the very start, so this is a prefix check that
        // leaves the reason after it free.
        EXPECT_EQ(got.err.text().rfind(std::string("parse \"") + url + "\": ", 0), 0u)
            << got.err.text();
    }
}

}  // namespace
}  // namespace velmor::nextcloud

#include "base/edit_distance.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(EditDistance, Basics) {
    EXPECT_EQ(EditDistance("", "abc"), 3u);
    EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(EditDistance("s-3", "s-3"), 0u);
}

TEST(EditDistance, NearestName) {
    const std::vector<std::string> keys = {"id", "postfix", "dirScan", "dirPrefix", "dirName",
                                           "file", "url", "secretKey", "secretId"};
    struct Case {
        const char* typed;
        const char* nearest;
    } cases[] = {
        {"dirscan", "dirScan"},      // letter case
        {"DIRSCAN", "dirScan"},      // letter case only, however much of it
        {"dirScn", "dirScan"},       // one letter left out
        {"dirNames", "dirName"},     // one too many
        {"dir", "dirScan"},          // cut short: before "id", two edits away
        {"secretid", "secretId"},    // closest with case ignored beats secretKey
        {"URL", "url"},
        {"bucket", ""},              // nothing close
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(NearestName(c.typed, keys), c.nearest) << c.typed;
}

}  // namespace
}  // namespace velmor

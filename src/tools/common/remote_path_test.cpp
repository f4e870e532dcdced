/*
 * Runs both name checks on literal strings and looks at whether an error comes back and what its
 * text holds, so no file or server is needed.
 */
#include "tools/common/remote_path.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(CheckRemotePathPiece, RefusesDotSegmentsAndControlCharacters) {
    struct Case {
        std::string value;
        bool ok;
    };
    // The length 5 in the NUL case keeps the bytes after \0; built from the bare literal, the
    // string would stop at "nul" and pass.
    const Case cases[] = {
        {"DB_backups", true},
        {"foo/bar", true},
        {"foo//bar/", true},      // empty segments are the server's business
        {"...", true},            // only "." and ".." move a path
        {"db..bak", true},
        {".hidden", true},
        {"Базы 1С", true},
        {"", true},
        {".", false},
        {"..", false},
        {"../../other-bucket/x", false},
        {"x/..", false},
        {"a/./b", false},
        {"a\tb", false},
        {"line\nbreak", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
    };
    for (const Case& c : cases) {
        const Error err = CheckRemotePathPiece("--dir-name", c.value);
        EXPECT_EQ(!err, c.ok) << '"' << c.value << "\": " << err.text();
        if (err) {
            // The text must open with the piece's label and then the quoted value, so that the
            // user sees which setting is meant.
            EXPECT_EQ(err.text().rfind("--dir-name \"", 0), 0u) << err.text();
        }
    }
}

TEST(CheckDistinctRemoteNames, TwoFilesOnOneNameAreNamedInTheError) {
    EXPECT_FALSE(CheckDistinctRemoteNames({}));
    EXPECT_FALSE(CheckDistinctRemoteNames({{"bk/y.bak", "y_latest.bak"}, {"bk/z.bak", "z_latest.bak"}}));
    // The same file twice stores the same bytes twice: nothing is lost.
    EXPECT_FALSE(CheckDistinctRemoteNames({{"bk/y.bak", "bk_latest.bak"}, {"bk/y.bak", "bk_latest.bak"}}));

    // a/x.bak has a remote name of its own; the second and third files clash, and the error must
    // hold both of them and the shared name.
    const Error err = CheckDistinctRemoteNames(
        {{"a/x.bak", "a_latest.bak"}, {"bk/y.bak", "bk_latest.bak"}, {"bk/z.bak", "bk_latest.bak"}});
    ASSERT_TRUE(err);
    for (const char* part : {"bk/y.bak", "bk/z.bak", "bk_latest.bak"})
        EXPECT_NE(err.text().find(part), std::string::npos) << err.text();
}

}  // namespace
}  // namespace velmor

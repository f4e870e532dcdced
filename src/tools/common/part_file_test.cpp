#include "tools/common/part_file.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Only a name made the way a download makes its temporary file is taken for
// one: anything else in the folder is the user's and is never removed.
TEST(PartFile, DownloadPartNamesAreReadExactlyAsTheyAreMade) {
    const std::string host = "SRV-1C";
    struct Case {
        const char* name;
        std::int64_t owner;
    } cases[] = {
        {".velmor-SRV-1C-4242-0123456789abcdef.part", 4242},
        {".velmor-SRV-1C-1-ffffffffffffffff.part", 1},
        {".velmor-SRV-1C-4242-my_backup_copy_1.part", -1},   // 16 characters, no hex
        {".velmor-SRV-1C-4242-0123456789ABCDEF.part", -1},   // upper-case hex
        {".velmor-SRV-1C-4242-0123456789abcde.part", -1},    // 15 digits
        {".velmor-SRV-1C-4242-0123456789abcdef0.part", -1},  // 17 digits
        {".velmor-SRV-1C-4242-0123456789abcdeg.part", -1},
        {".velmor-SRV-1C-4242-0123456789-bcdef.part", -1},
        {".velmor-SRV-1C-04242-0123456789abcdef.part", -1},  // a leading zero
        {".velmor-SRV-1C--0123456789abcdef.part", -1},
        {".velmor-SRV-1C-42x-0123456789abcdef.part", -1},
        {".velmor-SRV-1C-4242-0123456789abcdef.part.bak", -1},
        {".velmor-SRV-1C-4242-0123456789abcdef.PART", -1},
        {".velmor-OTHER-4242-0123456789abcdef.part", -1},    // another computer
        {".velmor-srv-1c-4242-0123456789abcdef.part", -1},
        {"velmor-SRV-1C-4242-0123456789abcdef.part", -1},
        {".velmor-SRV-1C-99999999999999999999-0123456789abcdef.part", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(DownloadPartOwner(c.name, host), c.owner) << c.name;
    EXPECT_EQ(DownloadPartName(host, 4242, "0123456789abcdef"), cases[0].name);
    // A host whose name holds the separator reads back all the same.
    EXPECT_EQ(DownloadPartOwner(DownloadPartName("a-1-b", 7, "00000000000000aa"), "a-1-b"), 7);
    EXPECT_EQ(DownloadPartOwner(DownloadPartName("a-1-b", 7, "00000000000000aa"), "a"), -1);
}

}  // namespace
}  // namespace velmor

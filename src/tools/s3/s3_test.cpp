#include "tools/s3/s3.h"

#include <gtest/gtest.h>

#include <string>

#include "base/platform.h"

namespace velmor::s3 {
namespace {

// Windows paths as written in the settings; on other systems the same paths
// with "/" and no drive, as a user there would write them.
std::string native(std::string p) {
    if (platform::WindowsPaths()) return p;
    if (p.size() > 1 && p[1] == ':') p = p.substr(2);
    for (char& c : p) c = c == '\\' ? '/' : c;
    return p;
}

TEST(S3ObjectName, WorkedExamples) {
    struct Case {
        const char *file, *dirScan, *postfix, *local, *object;
    };
    const Case cases[] = {
        {"D:\\Backup\\erp.bak", "", "latest", "D:\\Backup\\erp.bak",
         "Sync/velmor/HOST01/DB_backups/erp_latest.bak"},
        {"", "D:\\Backup\\ERP", "latest", "D:\\Backup\\ERP\\erp_2024_05_01.bak",
         "Sync/velmor/HOST01/DB_backups/ERP_latest.bak"},
        {"C:\\x\\dump", "", "", "C:\\x\\dump", "Sync/velmor/HOST01/DB_backups/dump"},
        {"C:\\x\\a.tar.gz", "", "latest", "C:\\x\\a.tar.gz",
         "Sync/velmor/HOST01/DB_backups/a.tar_latest.gz"},
        // with a folder list set, the folder's name wins for named files too
        {"C:\\x\\y.bak", "D:\\B", "latest", "C:\\x\\y.bak",
         "Sync/velmor/HOST01/DB_backups/x_latest.bak"},
        // the postfix is used untrimmed; a dot in a folder name is no extension
        {"C:\\v1.2\\dump", "", " x", "C:\\v1.2\\dump", "Sync/velmor/HOST01/DB_backups/dump_ x"},
    };
    for (const Case& c : cases) {
        config::S3Upload u{"velmor", c.postfix, native(c.dirScan), "Sync", "DB_backups", native(c.file)};
        EXPECT_EQ(ObjectName(u, "HOST01", RemoteFileName(native(c.local), u)), c.object) << c.local;
    }
}

TEST(S3ObjectName, DirNameWithSlashesAndBlankSettings) {
    config::S3Upload u{"velmor", "latest", "", "Sync", "foo/bar", native("C:\\x\\y.bak")};
    EXPECT_EQ(ObjectName(u, "H", RemoteFileName(native("C:\\x\\y.bak"), u)),
              "Sync/velmor/H/foo/bar/y_latest.bak");
    // blank lists give no name rule at all: the name stays empty
    config::S3Upload blankLists{"velmor", "latest", "  ", "Sync", "DB", " "};
    EXPECT_EQ(RemoteFileName(native("C:\\x\\y.bak"), blankLists), "");
}

}  // namespace
}  // namespace velmor::s3

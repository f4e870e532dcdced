#include "tools/s3/s3.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/paths.h"
#include "base/platform.h"
#include "base/test_support.h"
#include "tools/common/fake_host.h"
#include "tools/s3/mem_store.h"
#include "tools/s3/s3_list.h"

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

// The upload over a bucket in memory: each file lands under its object name
// in the host's folder, and the run says where.
TEST(S3Upload, PutsEachFileUnderItsObjectNameInTheHostsFolder) {
    testing_support::ScopedTempDir dir("velmor-s3-upload-");
    const std::string a = PathText(dir.path() / "a.bak"), b = PathText(dir.path() / "b.bak");
    std::ofstream(U8Path(a), std::ios::binary) << "first";
    std::ofstream(U8Path(b), std::ios::binary) << "second";
    Memory m;
    FakeHost host;
    host.hostName = {"HOST01", {}};
    config::S3 conf{"AK", "SK", "s3.test:9000", "bucket", "",
                    {"velmor", "latest", "", "Sync", "DB", a + "," + b}, {}, {}};
    ::testing::internal::CaptureStdout();
    const Error err = Upload(host, conf, {}, [&m] {
        return std::unique_ptr<http::Transport>(std::make_unique<MemoryStore>(&m));
    });
    const std::string said = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(m.objects, (std::map<std::string, std::string>{
                             {"Sync/velmor/HOST01/DB/a_latest.bak", "first"},
                             {"Sync/velmor/HOST01/DB/b_latest.bak", "second"}}));
    for (const std::string& line : {
             std::string("Имя сервера: HOST01"),
             std::string("Полный путь до файла на s3: "
                         "https://s3.test:9000/bucket/Sync/velmor/HOST01/DB/a_latest.bak"),
             "Файл " + a + " размером 5 загружен",
             "Файл " + b + " размером 6 загружен",
         })
        EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
}

// Settings that cannot work are refused before the first request.
TEST(S3Upload, SettingsThatCannotWorkAskNothingOfTheStore) {
    struct Case {
        const char* what;
        std::string secretKey;
        config::SecretSource from;
        std::int64_t parallel;
        std::string error;
    };
    config::SecretSource vaultWithoutFile;
    vaultWithoutFile.UseVault = true;
    const Case cases[] = {
        {"no secret key, no Vault", "", {}, 0,
         "Не указан SecretKey для S3 и не указано использование vault для получения пароля"},
        {"Vault without its settings file", "", vaultWithoutFile, 0,
         "Не указан путь до файла настроек Vault для работы"},
        {"too many parts at once", "SK", {}, kMaxPartsInFlight + 1,
         "Число одновременно загружаемых частей (--parallel) должно быть от 1 до 16"},
    };
    for (const Case& c : cases) {
        Memory m;
        FakeHost host;
        config::S3 conf{"AK", c.secretKey, "s3.test:9000", "bucket", "",
                        {"velmor", "latest", "", "Sync", "DB", native("C:\\x\\y.bak")}, {}, {}};
        conf.Upload.Parallel = c.parallel;
        ::testing::internal::CaptureStdout();
        const Error err = Upload(host, conf, c.from, [&m] {
            return std::unique_ptr<http::Transport>(std::make_unique<MemoryStore>(&m));
        });
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(err) << c.what;
        EXPECT_NE(err.text().find(c.error), std::string::npos) << c.what << ": " << err.text();
        EXPECT_TRUE(m.seen.empty()) << c.what;
    }
}

// A store whose list of objects never ends (every page truncated, with a
// new token and nothing in it) is given up after a bound, with an error.
TEST(S3List, AListThatNeverEndsIsAnError) {
    struct Endless : http::Transport {
        int* pages;
        explicit Endless(int* p) : pages(p) {}
        Result<http::Response> Send(const http::Request& r) override {
            http::Response out;
            out.status = 200;
            if (r.url.find("location") != std::string::npos) {
                out.body = "<LocationConstraint/>";
            } else if (r.url.find("list-type=2") != std::string::npos) {
                ++*pages;
                out.body = "<ListBucketResult><IsTruncated>true</IsTruncated>"
                           "<NextContinuationToken>t" +
                           std::to_string(*pages) +
                           "</NextContinuationToken></ListBucketResult>";
            } else {
                out.body = "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
                           "</ListMultipartUploadsResult>";
            }
            return {out, {}};
        }
    };
    int pages = 0;
    FakeHost host;
    host.hostName = {"HOST01", {}};
    config::S3 conf{"AK", "SK", "s3.test:9000", "bucket", "", {}, {}, {}};
    conf.List.All = true;
    ::testing::internal::CaptureStdout();
    const Error err = List(host, conf, {}, [&pages] {
        return std::unique_ptr<http::Transport>(std::make_unique<Endless>(&pages));
    });
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("не кончился"), std::string::npos) << err.text();
    EXPECT_EQ(pages, kMaxObjectPages);
}

}  // namespace
}  // namespace velmor::s3

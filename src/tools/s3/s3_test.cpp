#include "tools/s3/s3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/platform.h"
#include "base/strings.h"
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

// A store that answers the list of objects page by page as told (the page
// for the n-th request, from 1), with no open uploads.
struct Pages : http::Transport {
    std::function<std::string(int n)> page;
    int* asked;
    Pages(std::function<std::string(int)> p, int* a) : page(std::move(p)), asked(a) {}
    Result<http::Response> Send(const http::Request& r) override {
        http::Response out;
        out.status = 200;
        if (r.url.find("location") != std::string::npos) {
            out.body = "<LocationConstraint/>";
        } else if (r.url.find("list-type=2") != std::string::npos) {
            out.body = "<ListBucketResult>" + page(++*asked) + "</ListBucketResult>";
        } else {
            out.body = "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
                       "</ListMultipartUploadsResult>";
        }
        return {out, {}};
    }
};

std::string object(const std::string& key, const std::string& size) {
    return "<Contents><Key>" + key + "</Key><Size>" + size +
           "</Size><LastModified>2024-05-01T03:00:01.000Z</LastModified></Contents>";
}

std::string more(int n) {
    return "<IsTruncated>true</IsTruncated><NextContinuationToken>t" + std::to_string(n) +
           "</NextContinuationToken>";
}

// A listing ends with every object shown once and their true total, or with
// an error: never a store's lie taken for the end of the list, an object
// twice, a total carried over, nor tens of thousands of empty pages asked.
TEST(S3List, EveryObjectOnceOrAnError) {
    const std::string big = "999999999999999999";  // the largest size the list takes
    struct Case {
        const char* what;
        std::function<std::string(int)> page;
        int pages;          // asked for
        std::string error;  // empty: a listing that ends well
        std::vector<std::string> lines;
    } cases[] = {
        {"three pages", [](int n) {
             if (n == 1) return object("a", "1") + object("b", "2") + more(n);
             if (n == 2) return object("c", "3") + more(n);
             return object("d", "4") + std::string("<IsTruncated>false</IsTruncated>");
         }, 3, "", {"a  1 B  ", "b  2 B  ", "c  3 B  ", "d  4 B  ",
                    "Объектов: 4, общий размер: 10 B (10 байт)"}},
        {"empty pages that say there is more (once a hundred thousand of them)",
         [](int n) { return more(n); }, 1,
         "страница списка объектов пуста, хотя хранилище сообщает, что список не кончился", {}},
        {"an empty page after a full one", [](int n) {
             return (n == 1 ? object("a", "1") : std::string()) + more(n);
         }, 2, "страница списка объектов пуста", {"a  1 B  "}},
        {"the last object again on the next page", [](int n) {
             return (n == 1 ? object("a", "1") + object("b", "1") : object("b", "1")) + more(n);
         }, 2, "список объектов идёт не по порядку имён или повторяет объект: b после b", {}},
        {"a page that goes back", [](int n) {
             return (n == 1 ? object("b", "1") : object("a", "1")) + more(n);
         }, 2, "идёт не по порядку имён или повторяет объект: a после b", {}},
        {"one page out of order", [](int) {
             return object("b", "1") + object("a", "1");
         }, 1, "объект: a после b", {}},
        {"sizes whose sum no int64 holds", [big](int n) {
             std::string p;
             for (int i = 0; i < 6; ++i) p += object("k" + std::to_string(n) + std::to_string(i), big);
             return p + (n < 3 ? more(n) : std::string());
         }, 2, "размеры объектов в списке вместе больше 9223372036854775807 байт", {}},
    };
    for (const Case& c : cases) {
        int asked = 0;
        FakeHost host;
        config::S3 conf{"AK", "SK", "s3.test:9000", "bucket", "", {}, {}, {}};
        conf.List.All = true;
        ::testing::internal::CaptureStdout();
        const Error err = List(host, conf, {}, [&c, &asked] {
            return std::unique_ptr<http::Transport>(std::make_unique<Pages>(c.page, &asked));
        });
        const std::string said = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(asked, c.pages) << c.what;
        if (c.error.empty()) {
            EXPECT_FALSE(err) << c.what << ": " << err.text();
        } else {
            ASSERT_TRUE(err) << c.what;
            EXPECT_NE(err.text().find(c.error), std::string::npos) << c.what << ": " << err.text();
        }
        for (const std::string& line : c.lines)
            EXPECT_NE(said.find(line), std::string::npos) << c.what << ": " << line << "\n" << said;
        // no object twice
        std::set<std::string> seen;
        for (const std::string& line : Split(said, '\n'))
            EXPECT_TRUE(line.empty() || seen.insert(line).second) << c.what << ": " << line;
    }
}

// A store whose list goes on with a new object on every page is given up
// after a bound, with an error.
TEST(S3List, AListThatNeverEndsIsAnError) {
    int asked = 0;
    FakeHost host;
    config::S3 conf{"AK", "SK", "s3.test:9000", "bucket", "", {}, {}, {}};
    conf.List.All = true;
    char name[16];
    const auto page = [&name](int n) {
        std::snprintf(name, sizeof name, "k%09d", n);
        return object(name, "1") + more(n);
    };
    ::testing::internal::CaptureStdout();
    const Error err = List(host, conf, {}, [&page, &asked] {
        return std::unique_ptr<http::Transport>(std::make_unique<Pages>(page, &asked));
    });
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("не кончился"), std::string::npos) << err.text();
    EXPECT_EQ(asked, kMaxObjectPages);
}

// Keys and times from the store are shown escaped: a key cannot write a line
// of its own nor steer the terminal.
TEST(S3List, KeysAreShownEscaped) {
    int asked = 0;
    FakeHost host;
    config::S3 conf{"AK", "SK", "s3.test:9000", "bucket", "", {}, {}, {}};
    conf.List.All = true;
    const auto page = [](int) {
        return "<Contents><Key>a\n[S3][Ошибка]2024/05/07 09:03:01 x&#x1b;[2J</Key><Size>1</Size>"
               "<LastModified>\x1b[2J</LastModified></Contents>";
    };
    ::testing::internal::CaptureStdout();
    const Error err = List(host, conf, {}, [&page, &asked] {
        return std::unique_ptr<http::Transport>(std::make_unique<Pages>(page, &asked));
    });
    const std::string said = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.text();
    EXPECT_NE(said.find("a\\n[S3][Ошибка]2024/05/07 09:03:01 x\\x1b[2J  1 B  \\x1b[2J\n"),
              std::string::npos)
        << said;
}

}  // namespace
}  // namespace velmor::s3

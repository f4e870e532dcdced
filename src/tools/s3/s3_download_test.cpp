#include "tools/s3/s3_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "base/md5.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/test_support.h"
#include "tools/common/part_file.h"
#include "tools/s3/mem_store.h"
#include "tools/s3/s3_check.h"

namespace velmor::s3 {
namespace {

RangeRecord sample() {
    return {"Sync/id/HOST/DB_backups/База 1С\n%_latest.bak", "9b2cf535f27731c974343645a3985328-3",
            "База 1С\n%_latest.bak", 25165824, kRangeSize, {}};
}

TEST(S3Download, RecordIsReadBackAsWritten) {
    const RangeRecord r = sample();
    const std::string text = r.Head() + RangeRecord::DoneLine(2) + RangeRecord::DoneLine(0);
    const std::optional<RangeRecord> back = RangeRecord::Parse(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Continues(r));
    EXPECT_EQ(back->key, r.key);
    EXPECT_EQ(back->target, r.target);
    EXPECT_EQ(back->done, (std::vector<std::int64_t>{2, 0}));
    // A kill in the middle of a line: the line is left out, the rest holds.
    const std::optional<RangeRecord> cut = RangeRecord::Parse(text + "done 1");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->done, (std::vector<std::int64_t>{2, 0}));
    EXPECT_FALSE(cut->unverified);
    // Kept by a run that could not compare the bytes: said last.
    const std::optional<RangeRecord> kept = RangeRecord::Parse(text + RangeRecord::UnverifiedLine());
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->unverified);
    EXPECT_EQ(kept->done, (std::vector<std::int64_t>{2, 0}));
    EXPECT_FALSE(RangeRecord::Parse(r.Head() + RangeRecord::UnverifiedLine() + RangeRecord::DoneLine(1)));
}

TEST(S3Download, RecordOfAnotherObjectOrBrokenIsNotContinued) {
    const RangeRecord r = sample();
    RangeRecord changed = r;
    changed.etag = "0cc175b9c0f1b6a831c399e269772661";
    EXPECT_FALSE(changed.Continues(r));
    RangeRecord resized = r;
    resized.size += 1;
    EXPECT_FALSE(resized.Continues(r));
    for (const std::string& text : {
             std::string(),
             r.Head().substr(0, r.Head().size() - 1),
             r.Head() + "done 3\n",  // past the last range
             r.Head() + "done x\n",
             "velmor s3 download 2" + r.Head().substr(r.Head().find('\n')),
         })
        EXPECT_FALSE(RangeRecord::Parse(text)) << text;
}

TEST(S3Download, TargetNameIsTheKeysLastSegment) {
    EXPECT_EQ(TargetName("Sync/a/H/DB_backups/erp_latest.bak").value, "erp_latest.bak");
    EXPECT_EQ(TargetName("plain.bak").value, "plain.bak");
    for (const char* key : {"Sync/a/", "Sync/..", "Sync/a\\b.bak", "Sync/c:d.bak", "x/a\tb",
                            "Sync/erp.bak.", "Sync/nul.bak", "Sync/COM1.bak", "aux"}) {
        const Result<std::string> name = TargetName(key);
        ASSERT_TRUE(name.err) << key;
        EXPECT_NE(name.err.text().find("--as"), std::string::npos) << name.err.text();
    }
    // --as names the file in place of any last segment, by the same rules.
    EXPECT_EQ(TargetName("Sync/c:d.bak", "cd.bak").value, "cd.bak");
    EXPECT_EQ(TargetName("Sync/folder/", "folder.bak").value, "folder.bak");
    EXPECT_TRUE(TargetName("Sync/ok.bak", "sub/ok.bak").err);
    EXPECT_TRUE(TargetName("Sync/ok.bak", "LPT1").err);
}

// A dead run's leftover is taken over only when it is a sole file with a
// sole record: a link into another file, a second name of another file or a
// folder in its place (or a link as its record) is left alone, the other
// file keeps its bytes, and the download gets a fresh file of its own.
TEST(S3Download, LeftoverThatIsNotASoleFileIsLeftAlone) {
    const std::string host = platform::HostName().value;
    std::int64_t deadPid = 999999937;
    while (platform::ProcessRunning(deadPid)) --deadPid;
    RangeRecord want = sample();
    want.target = "erp.bak";
    const std::string part = DownloadPartName(host, deadPid, std::string(kPartTagDigits, 'a'));
    enum class Planted { SymlinkPart, HardlinkPart, FolderPart, SymlinkRecord, Sole };
    for (const Planted kind : {Planted::SymlinkPart, Planted::HardlinkPart, Planted::FolderPart,
                               Planted::SymlinkRecord, Planted::Sole}) {
        if ((kind == Planted::SymlinkPart || kind == Planted::SymlinkRecord) &&
            platform::WindowsPaths())
            continue;  // Wine follows the Unix side's links itself
        const int name = static_cast<int>(kind);
        testing_support::ScopedTempDir tmp;
        const std::filesystem::path d = tmp.path();
        const std::filesystem::path other = d / "other.bak", planted = d / part;
        const std::filesystem::path record = U8Path(RecordPath(PathText(planted)));
        std::ofstream(other, std::ios::binary) << want.Head();
        switch (kind) {
            case Planted::SymlinkPart: std::filesystem::create_symlink(other, planted); break;
            case Planted::HardlinkPart: std::filesystem::create_hard_link(other, planted); break;
            case Planted::FolderPart: std::filesystem::create_directory(planted); break;
            case Planted::SymlinkRecord:
            case Planted::Sole: std::ofstream(planted, std::ios::binary) << "abc"; break;
        }
        if (kind == Planted::SymlinkRecord) std::filesystem::create_symlink(other, record);
        else std::ofstream(record, std::ios::binary) << want.Head();

        Result<RangePart> got = PrepareRangePart(tmp.text(), want, host);
        ASSERT_FALSE(got.err) << name << ": " << got.err.text();
        std::ifstream in(other, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), want.Head()) << name;
        if (kind == Planted::Sole) {
            EXPECT_TRUE(got.value.continued);
            continue;
        }
        EXPECT_FALSE(got.value.continued) << name;
        EXPECT_NE(got.value.path, PathText(planted)) << name;
        EXPECT_FALSE(platform::SoleFileInfo(got.value.path).err) << name;
        // Written as a download writes it, the new file is its own.
        Result<platform::File> f = platform::File::OpenWrite(got.value.path);
        ASSERT_FALSE(f.err) << name << ": " << f.err.text();
        ASSERT_FALSE(f.value.Write("xyz", 3));
        ASSERT_FALSE(f.value.Close());
        ASSERT_FALSE(platform::AppendFile(RecordPath(got.value.path), RangeRecord::DoneLine(0)));
        std::ifstream again(other, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), want.Head()) << name;
        // The planted entries are where they were.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(planted))) << name;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(record))) << name;
    }
}

// The ranges of a download are written by handles of their own, each at its
// own place of one file.
TEST(S3Download, HandlesOfOneFileWriteAtTheirOwnPlaces) {
    testing_support::ScopedTempDir tmp;
    const std::string path = PathText(tmp.path() / U8Path("часть.part"));
    {
        Result<platform::File> made = platform::File::CreateNew(path);
        ASSERT_FALSE(made.err) << made.err.text();
        ASSERT_FALSE(made.value.Close());
    }
    Result<platform::File> a = platform::File::OpenWrite(path);
    Result<platform::File> b = platform::File::OpenWrite(path);
    ASSERT_FALSE(a.err) << a.err.text();
    ASSERT_FALSE(b.err) << b.err.text();
    ASSERT_FALSE(b.value.Seek(4));
    ASSERT_FALSE(b.value.Write("EFGH", 4));
    ASSERT_FALSE(a.value.Seek(0));
    ASSERT_FALSE(a.value.Write("abcd", 4));
    ASSERT_FALSE(a.value.Close());
    ASSERT_FALSE(b.value.Close());
    Result<std::string> text = platform::ReadFile(path, 100);
    ASSERT_FALSE(text.err) << text.err.text();
    EXPECT_EQ(text.value, "abcdEFGH");
    EXPECT_TRUE(platform::File::OpenWrite(path + ".missing").err);
}

constexpr std::int64_t kMiB = 1 << 20;

std::string randomBytes(std::int64_t size, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(static_cast<size_t>(size), '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

std::string etagOfParts(const std::string& data, std::int64_t partSize) {
    std::vector<platform::Md5Digest> parts;
    for (size_t at = 0; at < data.size(); at += static_cast<size_t>(partSize)) {
        platform::Md5 m;
        const std::string_view piece = std::string_view(data).substr(at, static_cast<size_t>(partSize));
        m.Update(piece.data(), piece.size());
        parts.push_back(m.Final());
    }
    return MultipartETag(parts);
}

// A download from a store in memory into a folder of its own.
struct Restore {
    Memory m;
    testing_support::ScopedTempDir dest{"velmor-s3-restore-"};
    std::string said;

    Error run(const std::string& key, bool allowUnverified = false) {
        config::S3 conf{"AK", "SK", "s3.test:9000", "bucket", "ru-central1", {}, {}, {}};
        conf.Download.Object = key;
        conf.Download.Dest = PathText(dest.path());
        conf.Download.AllowUnverified = allowUnverified;
        ::testing::internal::CaptureStdout();
        const Error err = Download(conf, {}, [this] {
            return std::unique_ptr<http::Transport>(std::make_unique<MemoryStore>(&m));
        });
        said = ::testing::internal::GetCapturedStdout();
        return err;
    }
    size_t gets() {
        return m.count([](const Seen& s) { return s.method == "GET" && s.url.find('?') == std::string::npos; });
    }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dest.path()))
            out.push_back(PathText(e.path().filename()));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string target(const std::string& name) {
        Result<std::string> text = platform::ReadFile(PathText(dest.path() / U8Path(name)), 64 << 20);
        return text.err ? "<none>" : text.value;
    }
};

// Stores that say what cannot be true of an object: what they say is not
// believed, and no request or allocation follows from it.
TEST(S3Download, WhatALyingStoreSaysIsNotBelieved) {
    const std::string data = randomBytes(12 * kMiB + 5);
    const std::string key = "Sync/x/HOST/DB_backups/база.bak";
    struct Case {
        const char* name;
        std::vector<http::Header> headers;
        std::optional<std::int64_t> firstPart;
        std::string line;
    };
    const Case cases[] = {
        {"a recorded part size of one byte", {{"x-amz-meta-velmor-part-size", "1"}}, std::nullopt,
         "Размер части из метаданных объекта 1 байт даёт 12582917 частей, а ETag составлен из 2"},
        {"a recorded part size that is no number", {{"x-amz-meta-velmor-part-size", "8M"}},
         std::nullopt, "Размер части в метаданных объекта (8M) не число"},
        {"part 1 of one byte", {}, 1,
         "Размер первой части по ответу хранилища 1 байт даёт 12582917 частей"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore r;
        r.m.objects[key] = data;
        r.m.objectETags[key] = etagOfParts(data, 8 * kMiB);
        r.m.objectHeaders[key] = c.headers;
        if (c.firstPart) r.m.firstPartSizes[key] = *c.firstPart;
        const Error err = r.run(key);
        ASSERT_FALSE(err) << err.text() << "\n" << r.said;
        EXPECT_EQ(r.target("база.bak"), data);
        EXPECT_NE(r.said.find(c.line), std::string::npos) << r.said;
        EXPECT_NE(r.said.find("содержимое совпадает с ETag объекта (правило разбиения velmor, "
                              "части по 8 MiB)"),
                  std::string::npos)
            << r.said;
        EXPECT_EQ(r.gets(), 2u);
    }
}

// A size that no disk could hold is an error that says so, before any
// request for the bytes and before anything is kept for them.
TEST(S3Download, ASizeNoDiskHoldsIsAClearError) {
    Restore r;
    const std::string key = "x/huge.bak";
    r.m.objects[key] = "small";
    r.m.objectETags[key] = md5Hex("small");
    r.m.headSizes[key] = std::numeric_limits<std::int64_t>::max() / 2;
    const Error err = r.run(key);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("не поместится на диск с папкой"), std::string::npos) << err.text();
    EXPECT_EQ(r.gets(), 0u);
    EXPECT_EQ(r.files(), std::vector<std::string>{});
}

// Content that nothing the store said can be compared with is not saved
// unless asked for; what came is kept, and the run that asks for it saves it
// without fetching the object again.
TEST(S3Download, ContentNotComparedIsSavedOnlyWhenAskedFor) {
    const std::string data = randomBytes(3 * kMiB + 1);
    struct Case {
        const char* name;
        std::string etag;
        std::vector<http::Header> headers;
        std::string why;
    };
    const Case cases[] = {
        {"SSE-KMS", md5Hex("other bytes"), {{"x-amz-server-side-encryption", "aws:kms"}},
         "ключом KMS"},
        {"parts of a layout no rule finds", etagOfParts(data, 1536 * 1024), {},
         "составлен из 3 частей, а ни один размер части от 5 MiB не даёт столько частей"},
        {"an ETag of another form", "not-a-digest", {}, "не MD5 содержимого"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore r;
        const std::string key = "x/копия.bak";
        r.m.objects[key] = data;
        r.m.objectETags[key] = c.etag;
        r.m.objectHeaders[key] = c.headers;
        ASSERT_FALSE(platform::AppendFile(PathText(r.dest.path() / U8Path("копия.bak")), "earlier"));
        const Error refused = r.run(key);
        ASSERT_TRUE(refused) << r.said;
        for (const std::string& part :
             {std::string("Содержимое объекта x/копия.bak не с чем сверить: "), c.why,
              std::string("запустите ту же команду с флагом --allow-unverified")})
            EXPECT_NE(refused.text().find(part), std::string::npos) << part << "\n" << refused.text();
        EXPECT_EQ(r.target("копия.bak"), "earlier");
        EXPECT_EQ(r.files().size(), 3u);  // the earlier file, the download and its record
        size_t fetched = r.gets();
        EXPECT_GT(fetched, 0u);

        // As a run of its own would find it: left by a process that has ended.
        const Result<std::string> host = platform::HostName();
        ASSERT_FALSE(host.err);
        const auto leftByADeadRun = [&] {
            const std::string dead = DownloadPartName(host.value, 2147483000, "feedbeeffeedbeef");
            for (const std::string& name : r.files()) {
                if (!name.starts_with(".velmor-")) continue;
                const std::string to = name.ends_with(".ranges") ? RecordPath(dead) : dead;
                ASSERT_FALSE(platform::ReplaceByRename(PathText(r.dest.path() / U8Path(name)),
                                                       PathText(r.dest.path() / U8Path(to))));
            }
        };
        // Without the flag the next run does not take the kept bytes (a
        // transfer may have spoiled them): it fetches them again.
        leftByADeadRun();
        EXPECT_TRUE(r.run(key));
        EXPECT_NE(r.said.find("скачиваем объект заново"), std::string::npos) << r.said;
        EXPECT_EQ(r.gets(), 2 * fetched);
        fetched = r.gets();
        EXPECT_EQ(r.files().size(), 3u);
        leftByADeadRun();
        const Error saved = r.run(key, true);
        ASSERT_FALSE(saved) << saved.text();
        EXPECT_EQ(r.target("копия.bak"), data);
        EXPECT_EQ(r.gets(), fetched);
        EXPECT_NE(r.said.find("сохранён по флагу --allow-unverified. Содержимое НЕ сверено: "),
                  std::string::npos)
            << r.said;
        EXPECT_EQ(r.files(), std::vector<std::string>{"копия.bak"});
    }
}

// A mismatch names what was compared, so that wrong bytes are told from a
// layout guessed wrong; the earlier file stays.
TEST(S3Download, AMismatchNamesWhatWasCompared) {
    const std::string data = randomBytes(12 * kMiB + 5);
    std::string stored = data;
    stored[9 * kMiB] ^= 1;
    struct Case {
        const char* name;
        std::string etag;
        std::vector<http::Header> headers;
        std::string line;
    };
    const Case cases[] = {
        {"plain MD5", md5Hex(data), {}, "(MD5 всего объекта)"},
        {"the recorded layout", etagOfParts(data, 8 * kMiB),
         {{"x-amz-meta-velmor-part-size", "8388608"}},
         "(размер части из метаданных объекта, части по 8 MiB); другие размеры частей"},
        {"rclone's MD5", etagOfParts(data, 6500000),
         {{"X-Amz-Meta-Md5chksum", "AAAAAAAAAAAAAAAAAAAAAA=="}},
         "MD5 всего файла в метаданных объекта X-Amz-Meta-Md5chksum (rclone) "
         "00000000000000000000000000000000, у скачанных данных "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore r;
        const std::string key = "x/база.bak";
        r.m.objects[key] = stored;
        r.m.objectETags[key] = c.etag;
        r.m.objectHeaders[key] = c.headers;
        ASSERT_FALSE(platform::AppendFile(PathText(r.dest.path() / U8Path("база.bak")), "earlier"));
        const Error err = r.run(key, true);
        ASSERT_TRUE(err) << r.said;
        EXPECT_NE(err.text().find("Объект x/база.bak скачан с ошибкой: "), std::string::npos)
            << err.text();
        EXPECT_NE(err.text().find(c.line), std::string::npos) << err.text();
        EXPECT_EQ(r.files(), std::vector<std::string>{"база.bak"});
        EXPECT_EQ(r.target("база.bak"), "earlier");
    }
}

// A leftover that the record says is whole but that holds more bytes than
// the object is not saved: the comparison reads only the object's length.
TEST(S3Download, ALeftoverLongerThanTheObjectIsNotSaved) {
    const std::string data = randomBytes(2 * kMiB + 3);
    Restore r;
    const std::string key = "x/база.bak";
    r.m.objects[key] = data;
    r.m.objectETags[key] = md5Hex(data);
    const Result<std::string> host = platform::HostName();
    ASSERT_FALSE(host.err);
    const std::string part =
        PathText(r.dest.path() / U8Path(DownloadPartName(host.value, 2147483000, "feedbeeffeedbeef")));
    ASSERT_FALSE(platform::AppendFile(part, data + std::string(1000, 'x')));
    const RangeRecord record{key, md5Hex(data), "база.bak", static_cast<std::int64_t>(data.size()),
                             kRangeSize, {}};
    ASSERT_FALSE(platform::AppendFile(RecordPath(part), record.Head() + RangeRecord::DoneLine(0)));
    const Error err = r.run(key);
    ASSERT_TRUE(err) << r.said;
    EXPECT_NE(err.text().find("размером 2098155 байт, а объект x/база.bak размером 2097155 байт"),
              std::string::npos)
        << err.text();
    EXPECT_EQ(r.gets(), 0u);
    EXPECT_EQ(r.files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmor::s3

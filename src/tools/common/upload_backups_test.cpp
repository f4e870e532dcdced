/*
 * Runs UploadBackups against a store that lives in memory, with real files in a temporary folder
 * and a host whose name the tests set. The store writes down its calls, so comparing the whole
 * sequence proves both the order of the steps and the point where a failing run stops. While it
 * receives a file it also tries the destination's lock itself, which shows whether the loop holds
 * it. EmptyPieceWarning is checked on its own by a table of texts.
 */
#include "tools/common/upload_backups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/platform.h"
#include "base/test_support.h"
#include "tools/common/fake_host.h"
#include "tools/common/upload_lock.h"

namespace velmor {
namespace {

// A store in memory: what each call did, in order, and the files it holds
// by remote name. A call named in failing fails with the error "<call>
// failed" ("put a.bak": the put of that remote name).
class MemoryStore : public Store {
public:
    std::vector<PathPiece> pieces = {{"--id", "id"}, {"--dir", "folder/sub"}};
    std::set<std::string> failing;
    std::vector<std::string> calls;
    std::map<std::string, std::string> held;  // remote name -> content
    // Whether every put found its destination locked by this run.
    bool lockedDuringPuts = true;

    std::vector<PathPiece> PathPieces() const override { return pieces; }
    Error FillSecret() override { return call("fill"); }
    Error Open(const std::string& host) override {
        host_ = host;
        return call("open " + host);
    }
    Result<Destination> Locate(const RemoteFile& file) override {
        if (Error err = call("locate " + file.remote)) return {{}, err};
        // The place holds the host that Open stored, so Open must come first; the shown name is
        // the remote name alone.
        return {{"mem://" + host_ + "/" + file.remote, file.remote}, {}};
    }
    Error Put(const RemoteFile& file, const Destination& to) override {
        // A second lock object tries the path that LockDestination uses when it is given no
        // folder, so the attempt must be refused while the loop holds its own lock.
        platform::FileLock other;
        Result<bool> taken = other.TryTake(DestinationLockPath(platform::TempDir(), to.place).value);
        // Only a refusal without an error counts as locked. One bad put leaves the flag false,
        // whatever later puts find.
        lockedDuringPuts = lockedDuringPuts && !taken.err && !taken.value;
        // Returns before held is touched, so a put told to fail leaves no content behind.
        if (Error err = call("put " + file.remote)) return err;
        std::ifstream in(U8Path(file.local), std::ios::binary);
        held[file.remote] = std::string(std::istreambuf_iterator<char>(in), {});
        return {};
    }
    void Done() override { calls.push_back("done"); }

private:
    // Records first and fails second, so a failing call is still the last entry of the expected
    // list.
    Error call(const std::string& what) {
        calls.push_back(what);
        if (failing.count(what)) return Errorf("%s failed", what);
        return {};
    }
    std::string host_;
};

class UploadBackupsTest : public ::testing::Test {
protected:
    testing_support::ScopedTempDir dir{"velmor-upload-"};
    FakeHost host;
    MemoryStore store;
    const logger::Logger log{"[Тест]"};

    // Creates missing parents, so "other/a.bak" can be asked for directly. The temporary stream
    // closes at the end of its statement, so the content is written out before a run reads it.
    std::string file(const std::string& name, const std::string& content) {
        const std::filesystem::path p = dir.path() / U8Path(name);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return PathText(p);
    }
    std::string folder(const std::string& name) {
        const std::filesystem::path p = dir.path() / U8Path(name);
        std::filesystem::create_directories(p);
        return PathText(p);
    }
};

TEST_F(UploadBackupsTest, SendsEveryFileInOrderEachWithItsDestinationLocked) {
    host.hostName = {"HOST01", {}};
    const std::string a = file("a.bak", "first"), b = file("b.bak", "second");
    ::testing::internal::CaptureStdout();
    // A comma separates the files of the list, and the third field goes into the remote name
    // before the extension: a.bak with "latest" becomes a_latest.bak.
    const Error err = UploadBackups({a + "," + b, "", "latest"}, store, host, log);
    const std::string said = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(store.calls,
              (std::vector<std::string>{"fill", "open HOST01", "locate a_latest.bak",
                                        "put a_latest.bak", "locate b_latest.bak",
                                        "put b_latest.bak", "done"}));
    EXPECT_EQ(store.held, (std::map<std::string, std::string>{{"a_latest.bak", "first"},
                                                              {"b_latest.bak", "second"}}));
    // The flag starts as true and would stay so without a single put; the call list above rules
    // that out.
    EXPECT_TRUE(store.lockedDuringPuts);
    EXPECT_NE(said.find("Имя сервера: HOST01"), std::string::npos) << said;
}

// Each failure ends the run where it happens: nothing after it is asked of
// the store, and the files after a failed one are not tried.
TEST_F(UploadBackupsTest, AFailureEndsTheRunWhereItHappens) {
    const std::string a = file("a.bak", "a"), b = file("b.bak", "b");
    // Same file name in another folder: both would become a.bak on the store, which is refused
    // before either is located.
    const std::string twin = file("other/a.bak", "another a");
    const std::string empty = folder("Пусто");
    struct Case {
        const char* what;
        BackupSources sources;
        std::vector<PathPiece> pieces;
        Result<std::string> hostName;
        std::set<std::string> failing;
        // Looked for inside the error's text, so a row gives just the telling part, while calls
        // must match in full.
        std::string error;
        std::vector<std::string> calls;
    };
    const std::string files = a + "," + b;
    const std::vector<PathPiece> good = {{"--id", "id"}};
    const Result<std::string> h = {"H", {}};
    // A bad piece or a missing source stops the run before the secret, so calls is empty. The host
    // name ".." is refused only after Open, hence "open .." in its row. In the last row a folder
    // list is set too: a.bak then goes under the name of the folder it lies in, and "done" is
    // missing although the file was sent.
    const Case cases[] = {
        {"a path piece that leads out of its folder", {files, "", ""},
         {{"--id", "id"}, {"--dir", "x/.."}}, h, {}, "--dir \"x/..\" не годится для пути на сервере",
         {}},
        {"no source at all", {" , ", "", ""}, good, h, {}, "Нечего загружать", {}},
        {"the secret", {files, "", ""}, good, h, {"fill"}, "fill failed", {"fill"}},
        {"the host name", {files, "", ""}, good, {"", Errorf("имя компьютера не получено")}, {},
         "имя компьютера не получено", {"fill"}},
        {"a host name that is no path piece", {files, "", ""}, good, {"..", {}}, {},
         "имя сервера \"..\" не годится", {"fill", "open .."}},
        {"the store cannot be opened", {files, "", ""}, good, h, {"open H"}, "open H failed",
         {"fill", "open H"}},
        {"two files on one remote name", {a + "," + twin, "", ""}, good, h, {}, "одно имя a.bak",
         {"fill", "open H"}},
        {"a file that cannot go", {files, "", ""}, good, h, {"locate a.bak"}, "locate a.bak failed",
         {"fill", "open H", "locate a.bak"}},
        {"a file that fails on the way", {files, "", ""}, good, h, {"put a.bak"},
         "put a.bak failed", {"fill", "open H", "locate a.bak", "put a.bak"}},
        {"a folder without files fails the run after the rest went", {a, empty, ""}, good, h, {},
         "Загружено файлов: 1, но в папке " + empty + " нет ни одного файла",
         {"fill", "open H", "locate " + PathText(dir.path().filename()) + ".bak",
          "put " + PathText(dir.path().filename()) + ".bak"}},
    };
    for (const Case& c : cases) {
        // A new store for each row keeps calls and held from piling up; the host is shared, so its
        // name is set anew each time.
        MemoryStore s;
        s.pieces = c.pieces;
        s.failing = c.failing;
        host.hostName = c.hostName;
        ::testing::internal::CaptureStdout();
        const Error err = UploadBackups(c.sources, s, host, log);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(err) << c.what;
        EXPECT_NE(err.text().find(c.error), std::string::npos) << c.what << ": " << err.text();
        EXPECT_EQ(s.calls, c.calls) << c.what;
    }
}


// A piece of every remote path that is empty, or has an empty part, leaves
// an empty folder in it ("//HOST//name"): warned of, naming the flag and
// the key; a piece with its folders all named is not.
TEST(EmptyPieceWarning, NamesTheEmptyPiece) {
    struct Case {
        PathPiece piece;
        std::string warning;
    };
    const std::string doubled = ": в пути на сервере будет пустая папка (два слеша подряд)";
    // Texts are compared whole. An empty value has its own wording that quotes no value, and a row
    // without a key drops the part in brackets. A single space is not an empty value, so it brings
    // no warning.
    const Case cases[] = {
        {{"--dir-prefix", "", "s3.upload.dirPrefix"},
         "Параметр --dir-prefix (ключ s3.upload.dirPrefix) пуст: на его месте в пути на сервере "
         "будет пустая папка (два слеша подряд)"},
        {{"--id", ""}, "Параметр --id пуст: на его месте в пути на сервере будет пустая папка "
                       "(два слеша подряд)"},
        {{"--dir-name", "a//b", "s3.upload.dirName"},
         "Параметр --dir-name (ключ s3.upload.dirName) \"a//b\" содержит пустую часть пути" + doubled},
        {{"--dirname", "/a", "k"}, "Параметр --dirname (ключ k) \"/a\" содержит пустую часть пути" + doubled},
        {{"--dirname", "a/", "k"}, "Параметр --dirname (ключ k) \"a/\" содержит пустую часть пути" + doubled},
        {{"--dir-name", "foo/bar", "k"}, ""},
        {{"--id", " ", "k"}, ""},
        {{"--id", "velmor", "k"}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.piece.flag + " " + k.piece.value);
        EXPECT_EQ(EmptyPieceWarning(k.piece), k.warning);
    }
}

}  // namespace
}  // namespace velmor

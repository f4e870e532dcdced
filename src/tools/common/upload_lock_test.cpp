/*
 * Checks platform::FileLock on its own and then the waiting in LockDestination. The lock files are
 * real ones in a temporary folder, but time is simulated: the fixture's sleep notes the
 * milliseconds asked for, moves clock on by them and returns at once. A second FileLock in the
 * same process plays the other run. Tests that need something to happen during a wait set onSleep,
 * then read sleeps and said for how long it took and what was logged.
 */
#include "tools/common/upload_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/test_support.h"

namespace velmor {
namespace {

// The system's file locking as the lock of a destination uses it: one holder
// at a time, also between two opens of one process, and free again as soon
// as the holder lets go or goes away.
TEST(FileLock, OneHolderAtATime) {
    testing_support::ScopedTempDir dir;
    const std::string path = dir.text() + "/x.lock";
    platform::FileLock first, second;
    // A lock held elsewhere is no error: TryTake then gives false with err empty, so both are
    // looked at.
    Result<bool> got = first.TryTake(path);
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_TRUE(got.value);
    EXPECT_TRUE(first.Held());
    got = second.TryTake(path);
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_FALSE(got.value);
    EXPECT_FALSE(second.Held());

    platform::FileLock moved = std::move(first);
    EXPECT_TRUE(moved.Held());
    EXPECT_FALSE(second.TryTake(path).value) << "a moved lock is still held";
    moved.Release();
    EXPECT_TRUE(second.TryTake(path).value);
    {
        platform::FileLock third;
        EXPECT_FALSE(third.TryTake(path).value);
        // second holds the lock since the step above, so third gets in only if the assignment
        // releases it.
        second = platform::FileLock();
        EXPECT_TRUE(third.TryTake(path).value) << "an assignment over a lock lets it go";
    }
    platform::FileLock fourth;
    EXPECT_TRUE(fourth.TryTake(path).value) << "a destroyed holder lets it go";
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "x.lock")) << "the lock file stays";

    // The lock file is created when needed but its folder is not, so this is an error and not a
    // plain false.
    got = platform::FileLock().TryTake(dir.text() + "/missing/x.lock");
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.text().find("missing"), std::string::npos) << got.err.text();
}

// A clock that only the waits move on.
class DestinationLock : public ::testing::Test {
protected:
    LockWaiting waiting() {
        LockWaiting w;
        w.folder = dir.text();
        w.nowMs = [this] { return clock; };
        w.sleep = [this](std::int64_t ms) -> Error {
            // The sleep is noted and the clock moved before onSleep runs, so a callback that reads
            // sleeps.size() counts the sleep it is called from.
            sleeps.push_back(ms);
            clock += ms;
            if (onSleep) return onSleep();
            return {};
        };
        return w;
    }
    Result<platform::FileLock> lock(const std::string& destination) {
        // The shown text is the destination behind a prefix, which is why the expected messages
        // hold two addresses in a row.
        return LockDestination(destination, "https://s3.local/b/" + destination,
                               [this](const std::string& line) { said.push_back(line); },
                               waiting());
    }
    // Another run holding the lock of destination.
    platform::FileLock holder(const std::string& destination) {
        // The caller must keep the returned object, since the lock is free again once it is
        // destroyed.
        platform::FileLock other;
        EXPECT_TRUE(other.TryTake(DestinationLockPath(dir.text(), destination).value).value);
        return other;
    }

    testing_support::ScopedTempDir dir;
    // Starts above zero: a bound compared with the clock itself, not with the time passed, would
    // end the wait after 59000 ms instead of 60000.
    std::int64_t clock = 1000;
    std::vector<std::int64_t> sleeps;
    std::vector<std::string> said;
    std::function<Error()> onSleep;
};

TEST_F(DestinationLock, AFreeDestinationIsTakenAtOnce) {
    Result<platform::FileLock> got = lock("s3://s3.local/b/Sync/x.bak");
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_TRUE(got.value.Held());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(said.empty());
    // Another destination is another lock; the same one waits.
    platform::FileLock other = holder("s3://s3.local/b/Sync/y.bak");
    EXPECT_TRUE(other.Held());
    EXPECT_TRUE(std::filesystem::exists(
        U8Path(DestinationLockPath(dir.text(), "s3://s3.local/b/Sync/x.bak").value)));
}

TEST_F(DestinationLock, WaitsForTheOtherRunUpToTheBoundThenFails) {
    platform::FileLock other = holder("s3://s3.local/b/x.bak");
    Result<platform::FileLock> got = lock("s3://s3.local/b/x.bak");
    ASSERT_TRUE(got.err);
    EXPECT_FALSE(got.value.Held());
    EXPECT_EQ(got.err.text(),
              "Не загружаем https://s3.local/b/s3://s3.local/b/x.bak: этот же объект загружает "
              "другой запуск на этом компьютере, и за 60 с он не закончил");
    EXPECT_EQ(said, (std::vector<std::string>{
                        "Этот же объект загружает другой запуск на этом компьютере, ждём его "
                        "окончания (не дольше 60 с): https://s3.local/b/s3://s3.local/b/x.bak"}));
    // The sleeps must add up to the bound exactly, as 240 of 250 ms do. Their number is left open,
    // but a last step past the bound fails.
    std::int64_t waited = 0;
    for (std::int64_t ms : sleeps) {
        EXPECT_GT(ms, 0);
        EXPECT_LE(ms, 250);
        waited += ms;
    }
    EXPECT_EQ(waited, kDestinationLockWaitMs);
}

TEST_F(DestinationLock, GoesOnOnceTheOtherRunEnds) {
    std::optional<platform::FileLock> other = holder("https://cloud/remote.php/dav/files/u/a.bak");
    onSleep = [&]() -> Error {
        // Frees the lock during the third sleep, so the next try gets it; a count of three shows
        // that no further sleep came before that try.
        if (sleeps.size() == 3) other.reset();
        return {};
    };
    Result<platform::FileLock> got = lock("https://cloud/remote.php/dav/files/u/a.bak");
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_TRUE(got.value.Held());
    EXPECT_EQ(sleeps.size(), 3u);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "Другой запуск закончил, продолжаем: "
                       "https://s3.local/b/https://cloud/remote.php/dav/files/u/a.bak");
}

TEST_F(DestinationLock, AStopEndsTheWait) {
    platform::FileLock other = holder("s3://s3.local/b/x.bak");
    onSleep = [] { return Errorf("загрузка прервана по сигналу остановки").As(ErrorKind::Interrupted); };
    Result<platform::FileLock> got = lock("s3://s3.local/b/x.bak");
    ASSERT_TRUE(got.err);
    // The reason is wrapped in a longer sentence, yet its kind must survive, so that a stop can
    // still be told from a failure.
    EXPECT_EQ(got.err.kind(), ErrorKind::Interrupted);
    EXPECT_EQ(got.err.text(), "Не загружаем https://s3.local/b/s3://s3.local/b/x.bak: загрузка "
                              "прервана по сигналу остановки");
    EXPECT_EQ(sleeps.size(), 1u);
}

TEST_F(DestinationLock, ALockFileThatCannotBeOpenedIsAnError) {
    LockWaiting w = waiting();
    w.folder = dir.text() + "/missing";
    Result<platform::FileLock> got = LockDestination("s3://s3.local/b/x.bak", "x.bak",
                                                     [](const std::string&) {}, w);
    ASSERT_TRUE(got.err);
    // rfind from position 0 tests for a prefix; the reason after it is left open.
    EXPECT_EQ(got.err.text().rfind("Не удалось взять блокировку загрузки x.bak: ", 0), 0u)
        << got.err.text();
}

TEST(DestinationLockPath, NamesTheFileByTheDestinationsHash) {
    const std::string a = DestinationLockPath("T", "s3://h/b/k").value;
    EXPECT_EQ(DestinationLockPath("T", "s3://h/b/k").value, a);
    EXPECT_NE(DestinationLockPath("T", "s3://h/b/k2").value, a);
    const std::string name = PathText(U8Path(a).filename());
    EXPECT_EQ(name.rfind("velmor-upload-", 0), 0u) << name;
    // 14 characters of prefix, 32 hex digits and 5 of suffix: 51 in all.
    EXPECT_EQ(name.size(), 14u + 32u + 5u) << name;
    EXPECT_TRUE(name.ends_with(".lock")) << name;
}

}  // namespace
}  // namespace velmor

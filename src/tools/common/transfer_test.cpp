/*
 * Exercises the part arithmetic, the changed-file checks, the progress count, the worker engine
 * and the retry helper. Layout cases are pure numbers; the file cases work on a real temporary
 * file and shift a measured time by one instead of waiting for the clock. The engine runs jobs
 * whose callbacks record or fail on purpose, with empty file handles and clients without a
 * transport, so nothing is read or sent. Where a part or the work beside fails, other parts are
 * held until the stop is raised, which makes the upper bounds independent of thread timing.
 */
#include "tools/common/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/retry.h"

namespace velmor::transfer {
namespace {

constexpr std::int64_t kMiB = 1LL << 20;

// The two stores' rules: S3 (parts of 8 MiB and more, 10000 at most) and
// Nextcloud's chunks (10 MiB and more, 10000 at most), and a test's
// kilobyte parts, which grow in their own unit.
TEST(TransferLayout, GrowsPartsInWholeUnitsToFitTheMostParts) {
    // 5 TiB over 10000 parts needs a little over 524 MiB each, so the size rounds up to 525 MiB;
    // 9986 such parts leave 230 MiB for part 9987. The row with kilobyte parts needs 1025 bytes,
    // which rounds to 2048 in units of 1024: 5000 full parts and one byte.
    struct Case {
        const char* name;
        std::int64_t total, minPart, maxParts;
        std::int64_t partSize, count, last;
    } cases[] = {
        {"empty file: one empty part", 0, 8 * kMiB, 10000, 8 * kMiB, 1, 0},
        {"one byte", 1, 8 * kMiB, 10000, 8 * kMiB, 1, 1},
        {"exactly one part", 8 * kMiB, 8 * kMiB, 10000, 8 * kMiB, 1, 8 * kMiB},
        {"one byte over", 8 * kMiB + 1, 8 * kMiB, 10000, 8 * kMiB, 2, 1},
        {"fits the most parts at the minimum", 10000 * 8 * kMiB, 8 * kMiB, 10000, 8 * kMiB, 10000,
         8 * kMiB},
        {"a byte more grows the part by a MiB", 10000 * 8 * kMiB + 1, 8 * kMiB, 10000, 9 * kMiB,
         8889, 10000 * 8 * kMiB + 1 - 8888 * 9 * kMiB},
        {"5 TiB", 5LL << 40, 8 * kMiB, 10000, 525 * kMiB, 9987,
         (5LL << 40) - 9986 * 525 * kMiB},
        {"chunks of 10 MiB", 25 * kMiB, 10 * kMiB, 10000, 10 * kMiB, 3, 5 * kMiB},
        {"kilobyte parts grow in kilobytes", 10000 * 1024 + 1, 1024, 10000, 2048, 5001, 1},
        {"a few parts at most", 100, 10, 3, 40, 3, 20},
    };
    for (const Case& c : cases) {
        const Layout l = LayoutOf(c.total, c.minPart, c.maxParts);
        EXPECT_EQ(l.partSize, c.partSize) << c.name;
        EXPECT_EQ(PartSize(c.total, c.minPart, c.maxParts), c.partSize) << c.name;
        EXPECT_EQ(l.count, c.count) << c.name;
        EXPECT_LE(l.count, c.maxParts) << c.name;
        EXPECT_EQ(l.Length(l.count), c.last) << c.name;
        EXPECT_EQ(l.Offset(l.count) + l.Length(l.count), c.total) << c.name;
    }
}

TEST(TransferLayout, PartsToMoveLeavesOutThoseThere) {
    const Layout l{25, 10, 3};
    std::vector<Part> all = PartsToMove(l);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].number, 3);
    EXPECT_EQ(all[2].offset, 20);
    EXPECT_EQ(all[2].length, 5);
    // have is indexed from 0 and parts from 1, so the unset have[1] leaves part 2, which starts at
    // 10.
    std::vector<Part> rest = PartsToMove(l, {true, false, true});
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].number, 2);
    EXPECT_EQ(rest[0].offset, 10);
}

// A file of its own for a test, removed afterwards.
class TransferFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() /
                 ("velmor-transfer-" + std::to_string(platform::ProcessId()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
        write(std::string(1000, 'a'));
    }
    void TearDown() override { std::filesystem::remove(path_); }
    void write(const std::string& content) {
        // The stream is a temporary, so the content is flushed and the file closed by the end of
        // the statement; truncating rewrites the same file rather than making a new one.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    }
    std::string path_;
};

TEST_F(TransferFile, AChangedFileIsTold) {
    Result<platform::FileIdentity> was = Measure(path_);
    ASSERT_FALSE(was.err) << was.err.text();
    EXPECT_EQ(was.value.size, 1000);
    {
        Result<platform::File> same = OpenUnchanged(path_, was.value);
        ASSERT_FALSE(same.err) << same.err.text();
    }

    write(std::string(999, 'b'));
    Result<platform::File> shorter = OpenUnchanged(path_, was.value);
    ASSERT_TRUE(shorter.err);
    EXPECT_EQ(shorter.err.kind(), ErrorKind::LocalFile);
    EXPECT_NE(shorter.err.text().find("был 1000 байт, стал 999"), std::string::npos)
        << shorter.err.text();

    // Rewritten at the same size: the times or the file's identity moved.
    platform::FileIdentity same = was.value;
    same.modified += 1;
    Result<platform::File> open = platform::File::OpenRead(path_);
    ASSERT_FALSE(open.err);
    write(std::string(1000, 'c'));
    Result<platform::FileIdentity> now = open.value.Identity();
    ASSERT_FALSE(now.err);
    // Two writes close together may carry the same modification time, so the older measurement is
    // made from the present one by moving its time back by one. The sizes stay equal at 1000,
    // which leads to the message about a rewrite.
    platform::FileIdentity older = now.value;
    older.modified -= 1;
    Error rewritten = CheckUnchanged(open.value, path_, older);
    EXPECT_EQ(rewritten.kind(), ErrorKind::LocalFile);
    EXPECT_NE(rewritten.text().find("перезаписан при том же размере 1000 байт"), std::string::npos)
        << rewritten.text();
    Error bare = CheckUnchanged(open.value, path_, older, false);
    EXPECT_NE(bare.text().find("он перезаписан"), std::string::npos) << bare.text();
    EXPECT_EQ(bare.text().find("размере"), std::string::npos) << bare.text();
    EXPECT_FALSE(CheckUnchanged(open.value, path_, now.value));
}

// A body read from a file that changed meanwhile ends before its last byte
// goes out, and counts no byte it did not hand over.
TEST_F(TransferFile, AFileBodyStopsBeforeTheLastByteOfAChangedFile) {
    Result<platform::FileIdentity> was = Measure(path_);
    ASSERT_FALSE(was.err);
    for (bool changed : {false, true}) {
        Result<platform::File> file = OpenUnchanged(path_, was.value);
        ASSERT_FALSE(file.err);
        // A body starts where the handle stands: 100 bytes skipped leave 900 of the file's 1000,
        // the length given below.
        ASSERT_FALSE(file.value.Seek(100));
        platform::FileIdentity measured = was.value;
        if (changed) measured.modified -= 1;
        FileBody body(file.value, 900);
        body.measured = &measured;
        body.path = path_;
        std::int64_t seen = 0;
        body.seen = [&](const char*, std::int64_t n) { seen += n; };
        char buf[256];
        // n keeps the value that ended the loop, 0 at the end of the file or -1 for an early end;
        // last sums the bytes handed out.
        std::int64_t n = 0, last = 0;
        while ((n = body.Read(buf, sizeof buf)) > 0) last += n;
        if (!changed) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(last, 900);
            EXPECT_FALSE(body.Why());
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(last, 768);  // three reads of 256; the fourth reaches the end
            EXPECT_EQ(body.Why().kind(), ErrorKind::LocalFile);
            EXPECT_NE(body.Why().text().find("изменился во время загрузки"), std::string::npos);
        }
        // The 132 bytes held back in the changed round appear in neither count, so progress and
        // digest match what went out.
        EXPECT_EQ(body.Count(), last);
        EXPECT_EQ(seen, last);
        EXPECT_FALSE(body.Stopped());
    }
}

TEST(TransferProgress, TellsTheRunningCountAndTakesBytesBack) {
    std::vector<std::pair<std::int64_t, std::int64_t>> told;
    Progress p([&](std::int64_t done, std::int64_t total) { told.emplace_back(done, total); });
    // Begin sets the count without telling it, so the first entry told is 30 + 20 = 50.
    p.Begin(30, 100);
    p.Add(20);
    p.Add(-5);
    p.Between([&] { told.emplace_back(-1, -1); });
    EXPECT_EQ(p.Done(), 45);
    const std::vector<std::pair<std::int64_t, std::int64_t>> want{{50, 100}, {45, 100}, {-1, -1}};
    EXPECT_EQ(told, want);
}

// A connection that no request goes through: the tests only tell them apart.
std::unique_ptr<http::Client> idleConnection() {
    return std::make_unique<http::Client>(std::unique_ptr<http::Transport>());
}

// A job over ten parts of ten bytes that records who moved which.
struct Recorder {
    // Workers call move at the same time, so the maps are guarded; opened and finished are counted
    // outside the lock and are atomic instead.
    std::mutex mu;
    std::map<std::int64_t, std::size_t> byLane;       // part number -> lane
    std::map<std::size_t, http::Client*> connections;  // lane -> its connection
    std::map<std::size_t, platform::File*> files;      // lane -> its handle
    std::atomic<int> opened{0}, finished{0};

    Job job(http::Client* first, int inFlight) {
        Job j;
        j.parts = PartsToMove(Layout{100, 10, 10});
        j.inFlight = inFlight;
        j.connection = first;
        j.connect = idleConnection;
        j.open = [this]() -> Result<platform::File> {
            ++opened;
            return {platform::File(), {}};
        };
        j.move = [this](Lane& lane, std::size_t, const Part& part) -> Error {
            std::lock_guard<std::mutex> lock(mu);
            byLane[part.number] = lane.index;
            // The first part a lane moves fixes its connection and handle; later parts must come
            // with the same ones.
            if (connections.count(lane.index) == 0) connections[lane.index] = lane.connection;
            EXPECT_EQ(connections[lane.index], lane.connection);
            if (files.count(lane.index) == 0) files[lane.index] = lane.file;
            EXPECT_EQ(files[lane.index], lane.file);
            return {};
        };
        j.finished = [this](Lane&) -> Error {
            ++finished;
            return {};
        };
        return j;
    }
};

// Every part goes once; each worker keeps a connection and a handle of its
// own, the first worker the caller's connection; no more workers than parts.
TEST(TransferRun, EveryPartOnceEachWorkerWithItsOwnConnectionAndFile) {
    // 1 runs on the calling thread alone, 3 shares the ten parts, and 16 is cut down to 10
    // workers.
    for (int inFlight : {1, 3, 16}) {
        Recorder rec;
        std::unique_ptr<http::Client> mine = idleConnection();
        Outcome out = transfer::Run(rec.job(mine.get(), inFlight));
        EXPECT_FALSE(out.err) << out.err.text();
        EXPECT_FALSE(out.stopped);
        EXPECT_EQ(rec.byLane.size(), 10u) << inFlight;
        const int workers = std::min(inFlight, 10);
        // Handles are opened before a part is taken and finished runs once a worker finds none
        // left, so both counts equal the workers even if one of them got no part.
        EXPECT_EQ(rec.opened, workers);
        EXPECT_EQ(rec.finished, workers);
        std::set<http::Client*> distinct;
        for (const auto& [lane, c] : rec.connections) {
            EXPECT_LT(lane, static_cast<std::size_t>(workers));
            distinct.insert(c);
            if (lane == 0) {
                EXPECT_EQ(c, mine.get());
            }
        }
        // A lane that got no part is not in the map, so the distinct connections are compared with
        // the lanes seen rather than with workers.
        EXPECT_EQ(distinct.size(), rec.connections.size());
        std::set<platform::File*> files;
        for (const auto& [lane, f] : rec.files) files.insert(f);
        EXPECT_EQ(files.size(), rec.files.size());
        EXPECT_EQ(files.count(nullptr), 0u);
    }
}

// The first failure is the one given back; the others stop taking parts and
// their own failures follow it; what runs beside fails or stops the
// workers like a part.
TEST(TransferRun, TheFirstFailureStopsTheRest) {
    struct Case {
        const char* name;
        bool partFails, openFails, besideFails, besideStops, finishFails;
        const char* first;  // the first failure's text; none: no failure
        bool stopped;
    } cases[] = {
        {"a part", true, false, false, false, false, "part 4", true},
        {"opening the file", false, true, false, false, false, "no file", true},
        {"beside", false, false, true, false, false, "beside", true},
        {"beside stops without failing", false, false, false, true, false, nullptr, true},
        {"the last check", false, false, false, false, true, "changed", true},
        {"nothing", false, false, false, false, false, nullptr, false},
    };
    for (const Case& c : cases) {
        std::atomic<int> moved{0};
        Stop stop;
        std::atomic<bool> watched{false};
        stop.Watch([&] { watched = true; });
        // A part that goes on until the stop: the failure is entered before
        // it ends, whoever runs first.
        const auto untilStopped = [&] {
            while (!stop.Requested()) std::this_thread::yield();
        };
        Job j;
        j.parts = PartsToMove(Layout{100, 10, 10});
        j.inFlight = 3;
        if (c.openFails) j.open = [] { return Result<platform::File>{{}, Errorf("no file")}; };
        j.move = [&](Lane&, std::size_t, const Part& part) -> Error {
            if (c.partFails && part.number == 4) return Errorf("part 4").As(ErrorKind::Network);
            // Parts after the fourth wait for the stop, so a worker holding one cannot finish it
            // and take another while the failure is still on its way.
            if ((c.partFails && part.number > 4) || c.besideFails || c.besideStops) untilStopped();
            ++moved;
            return {};
        };
        if (c.finishFails) j.finished = [](Lane&) { return Errorf("changed"); };
        if (c.besideFails || c.besideStops) {
            j.alongside = [&](Stop& s) -> Error {
                if (c.besideStops) s.Request();
                return c.besideFails ? Errorf("beside") : Error();
            };
        }
        Outcome out = transfer::Run(j, stop);
        EXPECT_EQ(out.stopped, c.stopped) << c.name;
        EXPECT_EQ(watched.load(), c.stopped) << c.name;
        // A stop raised by the work beside without an error leaves parts unmoved yet counts as no
        // failure; stopped is what tells it apart from a full run.
        if (c.first == nullptr) {
            EXPECT_FALSE(out.err) << c.name << ": " << out.err.text();
            EXPECT_TRUE(out.failures.empty()) << c.name;
        } else {
            ASSERT_TRUE(out.err) << c.name;
            EXPECT_EQ(out.err.text(), c.first) << c.name;
            ASSERT_FALSE(out.failures.empty()) << c.name;
            EXPECT_EQ(out.failures.front().text(), c.first) << c.name;
        }
        if (c.partFails) {
            EXPECT_EQ(out.err.kind(), ErrorKind::Network);
            // Parts 1 to 3 may finish, and the two workers not on part 4 may hold one later part
            // each: 3 + 2 = 5.
            EXPECT_LE(moved, 5) << "parts were taken after the failure";
        }
        if (c.openFails) {
            EXPECT_EQ(moved, 0);
        } else if (c.besideFails || c.besideStops) {
            // All parts wait for the stop here, so three workers finish one part each at most, and
            // fewer if the stop comes before they take any.
            EXPECT_LE(moved, 3) << c.name;
        } else if (!c.partFails) {
            // A worker reaches finished after all ten parts are taken, and parts in flight run to
            // their end, so a failing last check still leaves ten moved.
            EXPECT_EQ(moved, 10) << c.name;
        }
    }
}

// With nothing to move no worker starts, but what runs beside still runs.
TEST(TransferRun, NoPartsStillRunsWhatIsBeside) {
    // min(1, 0) gives no workers, so move and open must stay uncalled; the default of one in
    // flight does not force a worker.
    Job j;
    // A plain bool is enough, as Run joins the thread that sets it before returning.
    bool beside = false;
    j.move = [](Lane&, std::size_t, const Part&) -> Error {
        ADD_FAILURE() << "nothing to move";
        return {};
    };
    j.open = [] {
        ADD_FAILURE() << "no worker";
        return Result<platform::File>{};
    };
    j.alongside = [&](Stop&) -> Error {
        beside = true;
        return {};
    };
    Outcome out = transfer::Run(j);
    EXPECT_FALSE(out.err);
    EXPECT_TRUE(beside);
}

// A retried request tells its own give-up, and a stop of its own ends the
// wait between attempts.
TEST(TransferRetry, AskingSaysItsOwnGiveUpAndHearsItsOwnStop) {
    retry::Policy policy;
    // Two retries after the first attempt make three attempts with two waits between them.
    policy.retries = 2;
    policy.delayMs = 10;
    std::vector<std::int64_t> waits;
    bool stopNow = false;
    // Takes the place of a real wait: it notes the length and asks the stop once, allowing for an
    // empty one while how.stop is unset.
    policy.sleep = [&](std::int64_t ms, const std::function<bool()>& stop) -> Error {
        waits.push_back(ms);
        if (stop && stop()) return InterruptedError();
        return {};
    };
    std::vector<std::string> lines;
    retry::Asking how;
    how.what = "часть 3";
    how.say = [&](const std::string& line) { lines.push_back(line); };
    // The %w keeps the last error's kind, so the give-up still counts as ServerTrouble below.
    how.exhausted = [](int attempts, const Error& last) {
        return Errorf("часть 3: не загружена и после %d попыток, последняя причина: %w", attempts,
                      last);
    };
    how.oneLine = false;
    int attempts = 0;
    const auto busy = [&]() -> Error {
        ++attempts;
        return Errorf("код ответа 503\nОтвет сервера:\nзанят").As(ErrorKind::ServerTrouble);
    };
    Error err = retry::Run(policy, how, busy);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(waits.size(), 2u);
    EXPECT_EQ(err.text(),
              "часть 3: не загружена и после 3 попыток, последняя причина: код ответа 503\n"
              "Ответ сервера:\nзанят");
    EXPECT_EQ(err.kind(), ErrorKind::ServerTrouble);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("(код ответа 503\nОтвет сервера:\nзанят)"), std::string::npos)
        << lines[0];

    // On one line, the shared give-up.
    how.oneLine = true;
    how.exhausted = nullptr;
    lines.clear();
    err = retry::Run(policy, how, busy);
    EXPECT_EQ(err.text().rfind("не удалось и после 3 попыток, последняя причина: ", 0), 0u)
        << err.text();
    // With oneLine set the line breaks inside the reason become spaces.
    EXPECT_NE(lines[0].find("(код ответа 503 Ответ сервера: занят)"), std::string::npos)
        << lines[0];

    // A stop of its own: the wait ends with an interruption, no more attempts.
    how.stop = [&] { return stopNow; };
    stopNow = true;
    attempts = 0;
    err = retry::Run(policy, how, busy);
    // The stop is heard in the wait, after the first attempt has failed, so one attempt is made
    // and the wait's Interrupted error comes back.
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(err.kind(), ErrorKind::Interrupted);

    // A refusal is not asked again.
    attempts = 0;
    // stopNow is still true, yet the refusal comes back as it is: there is no wait in which the
    // stop could be heard, and no give-up text is put around it.
    err = retry::Run(policy, how, [&] {
        ++attempts;
        return Errorf("код ответа 403").As(ErrorKind::Refused);
    });
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(err.text(), "код ответа 403");
}

}  // namespace
}  // namespace velmor::transfer

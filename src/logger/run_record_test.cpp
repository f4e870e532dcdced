#include "logger/run_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <fstream>
#include <sstream>

#include "base/last_words.h"
#include "base/run.h"
#include "base/secrets.h"
#include "base/test_support.h"
#include "logger/kept_logs.h"
#include "logger/logger.h"

namespace velmor::logger {

namespace {

// gtest's own expressions are the simple ones on Windows: std::regex here.
bool isUtcStamp(const std::string& text) {
    static const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
    return std::regex_match(text, stamp);
}

namespace fs = std::filesystem;

// Runs in a temporary working folder, since the logs live under ./logs.
class RunFiles : public testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        fs::current_path(tmp_.path());
        fs::create_directories("logs");
    }
    void TearDown() override {
        ForgetSecrets();
        fs::current_path(old_);
    }
    static std::string read(const std::string& name) {
        std::ifstream in(fs::path("logs") / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(fs::path("logs") / name, std::ios::binary) << text;
    }
    static bool there(const std::string& name) { return fs::exists(fs::path("logs") / name); }
    static nlohmann::json summary() { return nlohmann::json::parse(read("last-run.json")); }

    testing_support::ScopedTempDir tmp_{"velmor-runrec-"};
    fs::path old_;
};

TEST(KeptLogName, NumberBeforeTheExtension) {
    EXPECT_EQ(KeptLogName("output.log", 1), "output.1.log");
    EXPECT_EQ(KeptLogName("error.log", 9), "error.9.log");
}

// Eleven runs, each writing its number into both logs: the current pair
// holds the last, .1 … .9 the nine before it, newest first; the oldest fell
// off and no tenth file exists.
TEST_F(RunFiles, NineEarlierRunsAreKeptNewestFirst) {
    for (int run = 1; run <= 11; ++run) {
        InitLogFiles();
        LogOutput("run " + std::to_string(run), "[T]");
        write("error.log", "error of run " + std::to_string(run) + "\n");
    }
    EXPECT_THAT(read("output.log"), testing::HasSubstr("run 11\n"));
    for (int n = 1; n <= kKeptRuns; ++n) {
        const std::string run = std::to_string(11 - n);
        EXPECT_THAT(read(KeptLogName("output.log", n)), testing::HasSubstr(" run " + run + "\n"))
            << n;
        EXPECT_EQ(read(KeptLogName("error.log", n)), "error of run " + run + "\n") << n;
    }
    EXPECT_FALSE(there("output.10.log"));
    EXPECT_FALSE(there("error.10.log"));
}

// What a folder holds before a start, and what .1 holds afterwards.
TEST_F(RunFiles, WhatTheRunBeforeLeftDecidesWhatIsKept) {
    struct Case {
        const char* name;
        const char* output;  // nullptr: no file
        const char* error;
        const char* keptOutput;  // nullptr: no .1 file
        const char* keptError;
    };
    const Case cases[] = {
        // A first run in a new folder keeps nothing.
        {"no logs", nullptr, nullptr, nullptr, nullptr},
        // Emptied and never written (a start that only emptied them): not
        // a run worth a place in the record.
        {"empty pair", "", "", nullptr, nullptr},
        {"a run", "out\n", "", "out\n", ""},
        {"failed run", "out\n", "err\n", "out\n", "err\n"},
        // Only one half there: the other number's stale file goes, so .1
        // never pairs the output of one run with the errors of another.
        {"output only", "out\n", nullptr, "out\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("logs");
        fs::create_directories("logs");
        write("output.1.log", "older\n");
        write("error.1.log", "older error\n");
        if (c.output) write("output.log", c.output);
        if (c.error) write("error.log", c.error);
        ASSERT_FALSE(KeepEarlierLogs("logs"));
        if (!c.keptOutput) {
            // Nothing moved: the older pair stays where it was.
            EXPECT_EQ(read("output.1.log"), "older\n");
            EXPECT_EQ(read("error.1.log"), "older error\n");
            EXPECT_FALSE(there("output.2.log"));
            continue;
        }
        EXPECT_EQ(read("output.1.log"), c.keptOutput);
        EXPECT_EQ(there("error.1.log"), c.keptError != nullptr);
        if (c.keptError) {
            EXPECT_EQ(read("error.1.log"), c.keptError);
        }
        EXPECT_EQ(read("output.2.log"), "older\n");
        EXPECT_EQ(read("error.2.log"), "older error\n");
    }
}

TEST_F(RunFiles, SummaryOfASuccessNamesEveryFile) {
    BeginRun("s-3 upload");
    RecordFile({"upload", "D:\\backup\\base.bak", "Sync/velmor/HOST/DB_backups/base_latest.bak",
                1048576, "etag-md5", "9e107d9d372bb6826bd81d3542a419d6", 1048576});
    RecordFile({"upload", "D:\\backup\\x\"y.bak", "Sync/x", 10, "size", "", 0});
    ASSERT_FALSE(WriteSummary(RunResult::Success, 0));
    const nlohmann::json s = summary();
    EXPECT_EQ(s["command"], "s-3 upload");
    EXPECT_EQ(s["result"], "success");
    EXPECT_EQ(s["exitStatus"], 0);
    EXPECT_EQ(s["error"], "");
    EXPECT_THAT(s["start"].get<std::string>(),
                testing::Truly(isUtcStamp));
    EXPECT_GE(s["end"].get<std::string>(), s["start"].get<std::string>());
    ASSERT_EQ(s["files"].size(), 2u);
    const nlohmann::json& f = s["files"][0];
    EXPECT_EQ(f["direction"], "upload");
    EXPECT_EQ(f["local"], "D:\\backup\\base.bak");
    EXPECT_EQ(f["remote"], "Sync/velmor/HOST/DB_backups/base_latest.bak");
    EXPECT_EQ(f["size"], 1048576);
    EXPECT_EQ(f["verified"], "etag-md5");
    EXPECT_EQ(f["checksum"], "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(f["bytesMoved"], 1048576);
    EXPECT_EQ(s["files"][1]["local"], "D:\\backup\\x\"y.bak");
    EXPECT_FALSE(there("last-run.json.tmp"));
}

// The error line that ends a run is the summary's error as error.log has it
// (secrets masked, control characters shown escaped); an earlier run's files
// do not leak into the next one's record.
TEST_F(RunFiles, SummaryOfAFailureCarriesTheErrorWithoutSecrets) {
    BeginRun("s-3 download");
    RecordFile({"download", "a", "b", 1, "size", "", 1});
    BeginRun("nextcloud upload");
    HideSecret("pass-Zq81x");
    try {
        Fatal("Авторизация не удалась для pass-Zq81x\nстрока 2\tтаб \x01", "[Nextcloud]");
    } catch (const RunEnded&) {
    }
    ASSERT_FALSE(WriteSummary(RunResult::Failure, 1));
    const std::string text = read("last-run.json");
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("pass-Zq81x")));
    const nlohmann::json s = nlohmann::json::parse(text);
    EXPECT_EQ(s["command"], "nextcloud upload");
    EXPECT_EQ(s["result"], "failure");
    EXPECT_EQ(s["exitStatus"], 1);
    EXPECT_EQ(s["error"], "Авторизация не удалась для ********\nстрока 2\tтаб \\x01");
    EXPECT_TRUE(s["files"].empty());

    ASSERT_FALSE(WriteSummary(RunResult::Interrupted, 1));
    EXPECT_EQ(summary()["result"], "interrupted");
}

// A run killed while it writes the summary (here: the writer dies half-way)
// leaves the summary before it whole; the next run's write replaces both the
// leftover and the old summary.
TEST_F(RunFiles, KillWhileWritingLeavesTheOldSummaryWhole) {
    BeginRun("s-3 upload");
    ASSERT_FALSE(WriteSummary(RunResult::Success, 0));
    const std::string before = read("last-run.json");

    struct Killed {};
    BeginRun("s-3 download");
    const FileWriter dies = [](platform::File& file, std::string_view bytes) -> Error {
        (void)file.Write(bytes.data(), bytes.size() / 2);
        throw Killed{};
    };
    EXPECT_THROW((void)ReplaceFileWhole(SummaryFile, SummaryJson(RunResult::Failure, 1, 0), dies),
                 Killed);
    EXPECT_EQ(read("last-run.json"), before);
    EXPECT_TRUE(nlohmann::json::accept(before));

    ASSERT_FALSE(WriteSummary(RunResult::Failure, 1));
    EXPECT_EQ(summary()["command"], "s-3 download");
    EXPECT_FALSE(there("last-run.json.tmp"));
}

// A stop request that ends the process at once (outside every stretch that
// tidies up) still leaves the summary: its text is kept ready with every
// change of the record, and the interrupt only stamps the time and the
// status into it. Once the run's own summary is written there is nothing
// left for an interrupt to write.
TEST_F(RunFiles, SummaryKeptReadyForAStopThatEndsTheRunAtOnce) {
    BeginRun("s-3 upload");
    RecordFile({"upload", "a.bak", "Sync/a.bak", 5, "etag-md5", "e", 5});
    const std::time_t before = std::time(nullptr);
    std::unique_ptr<platform::detail::LastWords> words(platform::detail::StampLastWords(143));
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words->path, SummaryFile);
    const nlohmann::json s = nlohmann::json::parse(words->text);
    EXPECT_EQ(s["result"], "interrupted");
    EXPECT_EQ(s["exitStatus"], 143);
    EXPECT_TRUE(s["durationSeconds"].is_null());
    EXPECT_THAT(s["error"].get<std::string>(), testing::HasSubstr("остановлен"));
    EXPECT_EQ(s["files"].size(), 1u);
    // The stamp made without gmtime is gmtime's.
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M", std::gmtime(&before));
    EXPECT_EQ(s["end"].get<std::string>().substr(0, 16), want);
    EXPECT_THAT(s["end"].get<std::string>(),
                testing::Truly(isUtcStamp));

    try {
        Fatal("Ключи доступа отклонены", "[S3]");
    } catch (const RunEnded&) {
    }
    words.reset(platform::detail::StampLastWords(3221225786LL));
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(nlohmann::json::parse(words->text)["error"], "Ключи доступа отклонены");
    EXPECT_EQ(nlohmann::json::parse(words->text)["exitStatus"], 3221225786LL);  // Windows' Ctrl+C

    ASSERT_FALSE(WriteSummary(RunResult::Failure, 1));
    EXPECT_EQ(platform::detail::StampLastWords(130), nullptr);
}

}  // namespace
}  // namespace velmor::logger

#include "logger/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/run.h"
#include "base/secrets.h"
#include "base/test_support.h"

namespace velmor::logger {
namespace {

TEST(FormatLine, Shape) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 1;
    EXPECT_EQ(FormatLine("[S3][Инфо]", t, "Загружаем данные в S3"),
              "[S3][Инфо]2024/05/07 09:03:01 Загружаем данные в S3\n");
    EXPECT_EQ(FormatLine("[X][Ошибка]", t, "a\nb"), "[X][Ошибка]2024/05/07 09:03:01 a\nb\n");
}

// Runs in a temporary working folder, since the logs live under ./logs.
class LogFiles : public testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        dir_ = tmp_.path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
    }
    static std::string read(const char* name) {
        std::ifstream in(std::filesystem::path("logs") / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    testing_support::ScopedTempDir tmp_{"velmor-log-"};
    std::filesystem::path old_, dir_;
};

TEST_F(LogFiles, InfoAndErrorGoToTheirFiles) {
    std::filesystem::create_directories("logs");
    std::ofstream("logs/output.log") << "old run\n";
    InitLogFiles();
    EXPECT_EQ(read("output.log"), "");
    EXPECT_EQ(read("error.log"), "");

    LogOutput("первая строка", "[S3]");
    std::string out = read("output.log");
    EXPECT_EQ(out.rfind("[S3][Инфо]", 0), 0u);
    EXPECT_NE(out.find(" первая строка\n"), std::string::npos);
    EXPECT_EQ(read("error.log"), "");

    try {
        Fatal("сбой", "[VAULT]");
        FAIL() << "an error must end the run";
    } catch (const RunEnded& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(read("output.log"), out);
    EXPECT_EQ(read("error.log").rfind("[VAULT][Ошибка]", 0), 0u);
    EXPECT_NE(read("error.log").find(" сбой\n"), std::string::npos);
}

TEST_F(LogFiles, UnwritableLogNeitherEndsTheRunNorStopsAnError) {
    // No logs folder at all: no line can be written. An information line is
    // lost and the run goes on; an error still ends it with status 1.
    EXPECT_NO_THROW(LogOutput("x", "[S3]"));
    EXPECT_NO_THROW(LogOutput("y", "[S3]"));
    try {
        Fatal("сбой", "[S3]");
        FAIL() << "an error must end the run";
    } catch (const RunEnded& e) {
        EXPECT_EQ(e.status, 1);
    }
}

TEST_F(LogFiles, RegisteredSecretsAreMaskedInBothLogs) {
    InitLogFiles();
    HideSecret("sid-0a1b2c3d");
    LogOutput("roleId r, secret sid-0a1b2c3d", "[VAULT]");
    try {
        Fatal("invalid secret id sid-0a1b2c3d", "[VAULT]");
    } catch (const RunEnded&) {
    }
    ForgetSecrets();
    EXPECT_NE(read("output.log").find(" roleId r, secret ********\n"), std::string::npos);
    EXPECT_NE(read("error.log").find(" invalid secret id ********\n"), std::string::npos);
}

}  // namespace
}  // namespace velmor::logger

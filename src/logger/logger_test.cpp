/*
 * Checks how log lines are built, which file each goes to and what is changed in their text on the
 * way. The plain tests call FormatLine and LogText directly with fixed input, while the fixture
 * tests move the process into a temporary folder, write through LogOutput and Fatal, and read
 * ./logs back. Fatal ends a run by throwing RunEnded, so those tests catch it and then inspect the
 * files. The working folder and the registered secrets belong to the whole process, so a test that
 * changes them has to put them back.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // std::tm counts years from 1900 and months from 0, so 4 is May and prints as 05. Single-digit
    // fields are chosen to show the zero padding: 9, 3 and 1 give 09:03:01.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 1;
    EXPECT_EQ(FormatLine("[S3][Инфо]", t, "Загружаем данные в S3"),
              "[S3][Инфо]2024/05/07 09:03:01 Загружаем данные в S3\n");
    // FormatLine leaves a newline inside the message alone and adds one at the end; the prefix
    // stands before the first line only.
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
        // TearDown runs before the members are destroyed, so the process has left the folder while
        // tmp_ still exists. Windows refuses to remove a folder that is some process's current
        // one.
        std::filesystem::current_path(old_);
    }
    static std::string read(const char* name) {
        // Binary mode keeps CR and LF as they are on disk. A file that cannot be opened reads as
        // "", the same as an empty one.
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
    // The unnamed stream closes at the end of this statement, so the old text is on disk before
    // InitLogFiles runs.
    std::ofstream("logs/output.log") << "old run\n";
    InitLogFiles();
    EXPECT_EQ(read("output.log"), "");
    EXPECT_EQ(read("error.log"), "");

    LogOutput("первая строка", "[S3]");
    std::string out = read("output.log");
    // rfind with position 0 can match only at the very start, which makes it a "starts with"
    // check. The time after the prefix varies and is not compared.
    EXPECT_EQ(out.rfind("[S3][Инфо]", 0), 0u);
    EXPECT_NE(out.find(" первая строка\n"), std::string::npos);
    EXPECT_EQ(read("error.log"), "");

    try {
        Fatal("сбой", "[VAULT]");
        FAIL() << "an error must end the run";
    } catch (const RunEnded& e) {
        EXPECT_EQ(e.status, 1);
    }
    // Comparing with the text saved before Fatal shows that the error line was not copied into the
    // output log as well.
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
    // The secret is registered before the first line that contains it. The mask is eight asterisks
    // for this twelve-character value, so the length does not show either.
    HideSecret("sid-0a1b2c3d");
    LogOutput("roleId r, secret sid-0a1b2c3d", "[VAULT]");
    try {
        Fatal("invalid secret id sid-0a1b2c3d", "[VAULT]");
    } catch (const RunEnded&) {
    }
    // The files already hold the masked text, so the list can be emptied before they are read, and
    // later tests start without this secret.
    ForgetSecrets();
    EXPECT_NE(read("output.log").find(" roleId r, secret ********\n"), std::string::npos);
    EXPECT_NE(read("error.log").find(" invalid secret id ********\n"), std::string::npos);
}

// A key or a server's answer inside a message: it cannot write a line of the
// log of its own nor steer the terminal, and a message of several lines of
// our own stays as it is.
TEST(LogText, NoLineOfItsOwnAndNoCommandsToTheTerminal) {
    // A newline is escaped when the next line opens like a log prefix: a filled, closed bracket
    // followed at once by another bracket or a date. So "\n[VAULT]2024/" is escaped, but "\n[1]
    // b", "\n[] c" and "\n[x" stay real line breaks. The literal "\x1b" "c" is split because c is
    // a hex digit and would otherwise be read as part of the escape.
    struct Case {
        const char* what;
        std::string text, want;
    } cases[] = {
        {"our lines", "Ответ сервера:\n<h1>Ошибка</h1>\n[текст обрезан: показаны первые 4 байт]",
         "Ответ сервера:\n<h1>Ошибка</h1>\n[текст обрезан: показаны первые 4 байт]"},
        {"a forged error line", "Объект a\n[S3][Ошибка]2024/05/07 09:03:01 подделка",
         "Объект a\\n[S3][Ошибка]2024/05/07 09:03:01 подделка"},
        {"a forged line with one bracket", "x\n[VAULT]2024/05/07 09:03:01 y",
         "x\\n[VAULT]2024/05/07 09:03:01 y"},
        {"CR LF before it", "x\r\n[S3][Инфо]2024", "x\\n[S3][Инфо]2024"},
        {"the first line is ours", "[S3][Инфо] stays", "[S3][Инфо] stays"},
        {"brackets that are no prefix", "a\n[1] b\n[] c\n[x", "a\n[1] b\n[] c\n[x"},
        {"the screen cleared", "\x1b[2J\x1b[3J\x1b" "c", "\\x1b[2J\\x1b[3J\\x1bc"},
        {"a lone CR that overwrites the line", "plain\rlooks done", "plain\\rlooks done"},
    };
    for (const Case& c : cases) EXPECT_EQ(LogText(c.text), c.want) << c.what;
}

TEST_F(LogFiles, OutsideTextIsEscapedInTheLogsAndOnTheConsole) {
    InitLogFiles();
    const std::string key = "x/\x1b[2J\n[S3][Ошибка]2024/05/07 09:03:01 подделка\rok/b.bak";
    // The doubled backslashes stand for visible characters: the single ESC byte of the key turns
    // into the four characters \x1b.
    const std::string shown = "x/\\x1b[2J\\n[S3][Ошибка]2024/05/07 09:03:01 подделка\\rok/b.bak";
    testing::internal::CaptureStdout();
    LogOutput("Объект " + key, "[S3]");
    try {
        Fatal("Не удалось скачать объект " + key + "\nОтвет сервера:\n\x1b]0;title\x07", "[S3]");
    } catch (const RunEnded&) {
    }
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
    EXPECT_NE(console.find("Объект " + shown + "\n"), std::string::npos) << console;
    const std::string out = read("output.log"), err = read("error.log");
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    // one line in the output log, and in the error log one message of three
    // lines, the prefix before the first alone
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(" Объект " + shown + "\n"), std::string::npos) << out;
    // The three are the break after the key, the one after "Ответ сервера:" and the one closing
    // the message; the break inside the key is escaped and does not count.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    EXPECT_NE(err.find(" Не удалось скачать объект " + shown +
                       "\nОтвет сервера:\n\\x1b]0;title\\x07\n"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace velmor::logger

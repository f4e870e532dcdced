// The runner against a real ODBC driver that needs no server: SQLite's,
// through unixODBC, on a database file of the test's own. What differs from
// SQL Server: SQLite has no bit, date or time column types (its values come
// back as the text or number they were stored as), no PRINT, and its driver
// has no wide-text functions, so the driver manager narrows text to the
// program's locale: Cyrillic is tested against PostgreSQL's Unicode driver
// (tests/e2e/test_sql.py), as SQL Server's drivers are Unicode drivers too.
#include "tools/sql/mssql.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/sql/odbc.h"

namespace velmor::sql {
namespace {

class SQLite : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(VELMOR_SQLITE_ODBC).empty() ||
            !std::filesystem::exists(VELMOR_SQLITE_ODBC))
            GTEST_SKIP() << "SQLite's ODBC driver (libsqliteodbc) is not installed";
        char tmpl[] = "/tmp/velmor-sqlite-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        conn_ = std::string("Driver=") + VELMOR_SQLITE_ODBC + ";Database=" + dir_ + "/test.db";
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    Result<std::string> run(const std::string& text) { return RunScript(conn_, text, {}); }

    std::string dir_, conn_;
};

TEST_F(SQLite, ResultTexts) {
    ASSERT_FALSE(run("CREATE TABLE t(id INTEGER, name TEXT, price NUMERIC, v REAL, b BLOB)").err);
    ASSERT_FALSE(run("INSERT INTO t VALUES (1, 'one', 1.5, 0.25, x'00FF'), "
                     "(2, 'two words', 2, -3.0, x''), (10, 'e', 3, 1e3, x'41')").err);
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"one column, rows in order", "SELECT id FROM t ORDER BY id", "[1 2 10]"},
        {"text, blanks kept, not quoted", "SELECT name FROM t ORDER BY id", "[one two words e]"},
        {"no rows", "SELECT id FROM t WHERE id > 100", "[]"},
        {"an update gives no rows", "UPDATE t SET v = v WHERE id = 1", "[]"},
        {"the last batch counts", "SELECT id FROM t\nGO\nSELECT name FROM t WHERE id = 2\n",
         "[two words]"},
        {"a trailing separator gives an empty last batch", "SELECT id FROM t\nGO\n", "[]"},
        {"a blank last batch is not sent", "SELECT id FROM t\nGO\n  \t\r\n\n", "[]"},
        {"lower-case go stays in the batch (and fails as SQL)", "SELECT 1\ngo\nSELECT 2\n", ""},
        {"blobs as hexadecimal", "SELECT b FROM t ORDER BY id", "[0x00FF 0x 0x41]"},
    };
    for (const Case& c : cases) {
        Result<std::string> got = run(c.text);
        if (c.want.empty()) {
            EXPECT_TRUE(got.err) << c.name << ": " << got.value;
        } else {
            EXPECT_FALSE(got.err) << c.name << ": " << got.err.text();
            EXPECT_EQ(got.value, c.want) << c.name;
        }
    }
}

// SQLite's driver reports declared bit, date and timestamp columns with the
// ODBC types that SQL Server's bit, date and datetime2 columns have.
TEST_F(SQLite, TypedColumns) {
    ASSERT_FALSE(run("CREATE TABLE v(i INTEGER, b BIT, d DATE, ts TIMESTAMP)\nGO\n"
                     "INSERT INTO v VALUES (1, 1, '2024-02-29', '2024-02-29 13:05:09.250'), "
                     "(2, 0, '1999-12-31', '1999-12-31 23:59:59')").err);
    EXPECT_EQ(run("SELECT b FROM v ORDER BY i").value, "[true false]");
    EXPECT_EQ(run("SELECT d FROM v ORDER BY i").value, "[2024-02-29 1999-12-31]");
    EXPECT_EQ(run("SELECT ts FROM v ORDER BY i").value,
              "[2024-02-29T13:05:09.25Z 1999-12-31T23:59:59Z]");
}

TEST_F(SQLite, FailingRows) {
    ASSERT_FALSE(run("CREATE TABLE t(a INTEGER, b TEXT)\nGO\nINSERT INTO t VALUES (1, 'x'), (NULL, 'y')").err);
    Result<std::string> two = run("SELECT a, b FROM t");
    ASSERT_TRUE(two.err);
    EXPECT_EQ(two.err.text(), "пакет 1: строка 1 результата содержит 2 столбца(ов), а читается только один");
    // Two columns without rows: no row fails.
    EXPECT_EQ(run("SELECT a, b FROM t WHERE a = 5").value, "[]");
    Result<std::string> null = run("SELECT a FROM t ORDER BY b");
    ASSERT_TRUE(null.err);
    EXPECT_EQ(null.err.text(),
              "пакет 1: значение в строке 2 результата равно NULL и не может быть прочитано как текст");
}

TEST_F(SQLite, LaterBatchFailsEarlierOnesStayCommitted) {
    Result<std::string> r = run("CREATE TABLE t(a INTEGER)\nGO\nINSERT INTO t VALUES (7)\nGO\n"
                                "SELECT nothing FROM nowhere\nGO\nINSERT INTO t VALUES (8)\n");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text().rfind("пакет 3 отклонён сервером: ", 0), 0u) << r.err.text();
    EXPECT_EQ(run("SELECT a FROM t").value, "[7]");
}

TEST_F(SQLite, SecretsMaskedInErrors) {
    Result<std::string> r = RunScript(conn_, "SELECT 'pa55word' FROM nowhere", {"pa55word"});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text().find("pa55word"), std::string::npos) << r.err.text();
}

TEST_F(SQLite, ConnectionRefused) {
    Result<std::string> r =
        RunScript("Driver=" + std::string(VELMOR_SQLITE_ODBC) + ";Database=/nonexistent/dir/x.db",
                  "SELECT 1", {});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text().rfind("не удалось подключиться к серверу: ", 0), 0u) << r.err.text();
}

}  // namespace
}  // namespace velmor::sql

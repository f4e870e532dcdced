/*
 * Runs T-SQL and returns the values of the last batch as one bracketed text. ExecuteSQLFile reads
 * the script and passes its text to ExecuteQuery, which picks an installed driver, builds the
 * connection description for it and calls RunScript. There a single session runs the batches in
 * order, and the first failure ends the run.
 */
#include "tools/sql/mssql.h"

#include <limits>
#include <memory>

#include "base/platform.h"
#include "tools/sql/batches.h"
#include "tools/sql/connection.h"
#include "tools/sql/odbc.h"

namespace velmor::sql {

// Values are neither quoted nor escaped: "one" and "two words" give [one two words], which cannot
// be split back.
std::string ResultText(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ' ';
        out += values[i];
    }
    out += ']';
    return out;
}

Result<std::string> RunScript(const std::string& connectionString, const std::string& text,
                              const std::vector<std::string>& secrets) {
    Result<std::unique_ptr<odbc::Session>> session = odbc::Session::Open(connectionString, secrets);
    if (session.err) return {{}, session.err};
    const std::vector<std::string> batches = SplitBatches(text);
    std::vector<std::string> values;
    for (size_t i = 0; i < batches.size(); ++i) {
        // Cleared before the blank check, so that a blank last batch gives "[]" and not the values
        // of the batch before it.
        values.clear();
        // Drivers refuse an empty statement; a blank batch has no rows anyway.
        if (IsBlankBatch(batches[i])) continue;
        // The number is the place in the script with blank batches counted, so a failure after one
        // skipped batch is still reported under its own position.
        Result<std::vector<std::string>> rows =
            session.value->Run(batches[i], static_cast<int>(i + 1));
        if (rows.err) return {{}, rows.err};
        values = std::move(rows.value);
    }
    return {ResultText(values), {}};
}

Result<std::string> ExecuteQuery(const std::string& query, const config::Sql& sql) {
    const std::vector<std::string> secrets = SecretForms(sql.SQLPassword);
    Result<std::vector<std::string>> installed = odbc::InstalledDrivers();
    if (installed.err) return {{}, installed.err};
    const ClientSystem client = NativeClientSystem();
    Result<std::string> driver = PickDriver(installed.value, client);
    if (driver.err) return {{}, driver.err};
    return RunScript(ConnectionString(sql, driver.value, client), query, secrets);
}

Result<std::string> ExecuteSQLFile(const config::Sql& sql) {
    const std::string& path = sql.ExecFile.FilePath;
    Result<std::string> script = platform::ReadFile(path, std::numeric_limits<std::int64_t>::max());
    if (script.err) return {{}, Errorf("При чтении файла %s возникла ошибка %w", path, script.err)};
    Result<std::string> result = ExecuteQuery(script.value, sql);
    if (result.err) return {{}, Errorf("При выполнении скрипта возникла ошибка %w", result.err)};
    return result;
}

}  // namespace velmor::sql

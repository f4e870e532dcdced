// T-SQL against the local SQL Server: a script file or a query, cut into
// batches at the GO lines and run batch after batch in auto-commit mode. The
// module logs nothing; every failure comes back as an error value, and no
// error text shows the password.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace velmor::sql {

// The prefix of the sql commands' log lines (the handlers log; this module
// does not).
inline constexpr const char* logPrefix = "[MSSQL]";

// Runs the script file sql.ExecFile.FilePath (its bytes as UTF-8 text,
// a relative path from the current folder) and returns the result text of
// its last batch.
Result<std::string> ExecuteSQLFile(const config::Sql& sql);

// Runs the T-SQL text on the server that the settings describe and returns
// the result text of its last batch (ResultText).
Result<std::string> ExecuteQuery(const std::string& query, const config::Sql& sql);

// Connects with an ODBC connection description, runs the batches of text in
// turn and returns the result text of the last one; a batch that is empty or
// blank is not sent and gives "[]". The secrets are masked in every error.
// Each earlier batch stays committed when a later one fails.
Result<std::string> RunScript(const std::string& connectionString, const std::string& text,
                              const std::vector<std::string>& secrets);

// "[" + the values separated by single blanks + "]".
std::string ResultText(const std::vector<std::string>& values);

}  // namespace velmor::sql

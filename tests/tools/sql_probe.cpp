// velmor_sql_probe: a test-only program. It runs a script file's batches
// with the runner of the sql commands on a connection description given as
// it is, so that the suites can reach a real driver other than SQL Server's
// (PostgreSQL's) with the driver manager of the system the program is built
// for; under Wine that is Wine's odbc32.
//
//   velmor_sql_probe CONNECTION SCRIPT [SECRET]
//
// The result text is printed between the lines "<<<" and ">>>" on the
// standard output; an error as "error: TEXT" on the standard error stream,
// with exit status 3. SECRET is masked in error texts.
#include <limits>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/platform.h"
#include "base/run.h"
#include "tools/sql/mssql.h"

namespace velmor {
namespace {

int run(const std::vector<std::string>& args) {
    if (args.size() != 3 && args.size() != 4) {
        PrintErrLine("usage: velmor_sql_probe CONNECTION SCRIPT [SECRET]");
        return 2;
    }
    Result<std::string> script =
        platform::ReadFile(args[2], std::numeric_limits<std::int64_t>::max());
    if (script.err) {
        PrintErrLine("error: " + script.err.text());
        return 3;
    }
    std::vector<std::string> secrets;
    if (args.size() == 4) secrets.push_back(args[3]);
    Result<std::string> r = sql::RunScript(args[1], script.value, secrets);
    if (r.err) {
        PrintErrLine("error: " + r.err.text());
        return 3;
    }
    PrintLine("<<<\n" + r.value + "\n>>>");
    return 0;
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) { return velmor::RunMain(argc, argv, velmor::run); }

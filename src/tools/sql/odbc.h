// The ODBC client: the system's driver manager (odbc32 on Windows, unixODBC
// elsewhere), spoken to in wide text (UTF-16) so that Cyrillic in scripts,
// values and server messages survives every code page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmor::sql::odbc {

// The names of the drivers that the driver manager knows, in its order.
Result<std::vector<std::string>> InstalledDrivers();

// One connection to a server, in auto-commit mode: the server commits every
// statement as it completes, unless a batch opens a transaction itself.
// Closed when destroyed. Every error text has each of the secrets given to
// Open replaced by a mask.
class Session {
public:
    // Connects and logs in with an ODBC connection description.
    static Result<std::unique_ptr<Session>> Open(const std::string& connectionString,
                                                 std::vector<std::string> secrets);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends one batch as one request and reads every result it gives. The
    // values of the first result that has columns come back, one text per
    // row (see text.h for the forms); a row of more than one column or a NULL
    // value fails, and so does an error in any statement of the batch, the
    // later ones included. Informational messages are not errors. number
    // (counting from 1) names the batch in error texts.
    Result<std::vector<std::string>> Run(const std::string& batch, int number);

private:
    struct Handles;
    explicit Session(std::unique_ptr<Handles> h);
    std::unique_ptr<Handles> h_;
};

}  // namespace velmor::sql::odbc

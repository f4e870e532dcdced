// The ODBC connection description of the local SQL Server, built from the
// settings, and the choice of the installed driver that it names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace velmor::sql {

// Where the program runs, which decides how it reaches the server: on
// Windows through shared memory (no port), elsewhere over TCP, since
// SQL Server's drivers for Linux have no shared-memory protocol.
enum class ClientSystem { Windows, Posix };

// The system this build runs on (the platform seam's one answer).
ClientSystem NativeClientSystem();

// The driver names looked for, newest first. Windows: Microsoft's two
// current drivers, then the one built into Windows. Elsewhere: Microsoft's
// two drivers for Linux, then FreeTDS (Debian's tdsodbc registers it under
// that name).
std::vector<std::string> DriverCandidates(ClientSystem client);

// The first candidate that is installed (names compared without regard to
// the case of Latin letters), in the spelling of the installed list; an
// error naming every candidate when none is.
Result<std::string> PickDriver(const std::vector<std::string>& installed, ClientSystem client);

// A value as a connection description carries it: in braces, with every
// closing brace doubled, when it holds ';', '{' or '}'; otherwise as it is.
std::string QuoteValue(std::string_view value);

// The connection description for driver (a name that PickDriver gave):
//   Windows:                   Server=lpc:<Servername>;...;Encrypt=no;TrustServerCertificate=yes
//   elsewhere, Microsoft:      Server=tcp:<Servername>,<Port>;...;Encrypt=no;TrustServerCertificate=yes
//   elsewhere, FreeTDS:        Server=<Servername>;Port=<Port>;... (FreeTDS knows neither
//                              "lpc:" nor these two keywords, and encrypts only on request)
// always with Database, APP=velmor and either UID and PWD (a login name is
// given) or Trusted_Connection=yes (the Windows identity of the account).
std::string ConnectionString(const config::Sql& s, const std::string& driver, ClientSystem client);

// The forms in which a password can appear in a driver's message: as it is
// and as the connection description carries it. Empty for an empty password.
std::vector<std::string> SecretForms(const std::string& password);


}  // namespace velmor::sql

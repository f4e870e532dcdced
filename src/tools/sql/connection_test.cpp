/*
 * Checks three text steps that need no server: building an ODBC connection description, choosing a
 * driver by name, and masking a password. Tables of cases go through each function and the results
 * are compared as exact text, so the order of keywords and the wording of messages are fixed here
 * too. The client system is passed in as a value, so the Windows and Linux rules are both checked
 * on whichever system runs the tests.
 */
#include "tools/sql/connection.h"

#include <gtest/gtest.h>

#include "base/secrets.h"

namespace velmor::sql {
namespace {

// The defaults let a case leave out the server and port. Port 1433 then still shows in the wanted
// text of the integrated FreeTDS case, while the Windows cases, which use lpc:, show no port.
config::Sql settings(std::string user, std::string password, std::string database,
                     std::string server = "localhost", std::int64_t port = 1433) {
    config::Sql s;
    s.User = std::move(user);
    s.SQLPassword = std::move(password);
    s.Database = std::move(database);
    s.Servername = std::move(server);
    s.Port = port;
    return s;
}

// A value with ; or } in it goes into braces with the } doubled, since a bare ; would end the
// value: a;b}c{d becomes {a;b}}c{d}, and p} becomes {p}}}. An inner { is not doubled. Plain
// values, Cyrillic ones included, get no braces.
TEST(ConnectionString, FromSettings) {
    const std::string d18 = "ODBC Driver 18 for SQL Server";
    struct Case {
        const char* name;
        config::Sql s;
        std::string driver;
        // Decides the form of the address: lpc:name without a port on Windows; on Posix
        // tcp:name,port for Microsoft's driver, and separate Server and Port keywords for FreeTDS.
        ClientSystem client;
        std::string want;
    } cases[] = {
        {"login with password, shared memory", settings("sa", "Secret1", "buh"), d18, ClientSystem::Windows,
         "Driver={ODBC Driver 18 for SQL Server};Server=lpc:localhost;Database=buh;APP=velmor;"
         "Encrypt=no;TrustServerCertificate=yes;UID=sa;PWD=Secret1"},
        {"empty user: the Windows identity, the password ignored",
         settings("", "ignored", "buh", "SRV1"), "SQL Server", ClientSystem::Windows,
         "Driver={SQL Server};Server=lpc:SRV1;Database=buh;APP=velmor;Encrypt=no;"
         "TrustServerCertificate=yes;Trusted_Connection=yes"},
        {"password with ; and } in braces, closing brace doubled",
         settings("sa", "a;b}c{d", "buh"), d18, ClientSystem::Windows,
         "Driver={ODBC Driver 18 for SQL Server};Server=lpc:localhost;Database=buh;APP=velmor;"
         "Encrypt=no;TrustServerCertificate=yes;UID=sa;PWD={a;b}}c{d}"},
        {"empty password is sent empty", settings("sa", "", "buh"), d18, ClientSystem::Windows,
         "Driver={ODBC Driver 18 for SQL Server};Server=lpc:localhost;Database=buh;APP=velmor;"
         "Encrypt=no;TrustServerCertificate=yes;UID=sa;PWD="},
        {"Cyrillic database and user", settings("Пользователь", "пароль", "Бухгалтерия"), d18,
         ClientSystem::Windows,
         "Driver={ODBC Driver 18 for SQL Server};Server=lpc:localhost;Database=Бухгалтерия;"
         "APP=velmor;Encrypt=no;TrustServerCertificate=yes;UID=Пользователь;PWD=пароль"},
        {"database name with a semicolon", settings("sa", "p", "a;b"), d18, ClientSystem::Windows,
         "Driver={ODBC Driver 18 for SQL Server};Server=lpc:localhost;Database={a;b};APP=velmor;"
         "Encrypt=no;TrustServerCertificate=yes;UID=sa;PWD=p"},
        {"Linux, Microsoft's driver: TCP with the port",
         settings("sa", "p", "buh", "127.0.0.1", 14330), "ODBC Driver 17 for SQL Server", ClientSystem::Posix,
         "Driver={ODBC Driver 17 for SQL Server};Server=tcp:127.0.0.1,14330;Database=buh;"
         "APP=velmor;Encrypt=no;TrustServerCertificate=yes;UID=sa;PWD=p"},
        {"Linux, FreeTDS: Server and Port, no encryption keywords",
         settings("sa", "p}", "buh", "127.0.0.1", 1433), "FreeTDS", ClientSystem::Posix,
         "Driver={FreeTDS};Server=127.0.0.1;Port=1433;Database=buh;APP=velmor;UID=sa;PWD={p}}}"},
        {"Linux, FreeTDS, integrated login", settings("", "", "buh"), "FreeTDS", ClientSystem::Posix,
         "Driver={FreeTDS};Server=localhost;Port=1433;Database=buh;APP=velmor;"
         "Trusted_Connection=yes"},
    };
    for (const Case& c : cases) {
        // All cases share this check, so the name tells which of them failed.
        EXPECT_EQ(ConnectionString(c.s, c.driver, c.client), c.want) << c.name;
    }
}

// The preference is 18, then 17, then the system's own fallback: "SQL Server" on Windows, FreeTDS
// on Posix. The place in the installed list does not count: in the first case 18 wins although it
// comes last. The name comes back as it is spelled in the list, so "sql server" stays in lower
// case.
TEST(PickDriver, NewestInstalled) {
    const std::string d18 = "ODBC Driver 18 for SQL Server", d17 = "ODBC Driver 17 for SQL Server";
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        ClientSystem client;
        std::string want;  // empty: none found
    } cases[] = {
        {"18 and 17: 18", {"SQL Server", d17, d18}, ClientSystem::Windows, d18},
        {"17 and the built-in one: 17", {"SQL Server", d17, "Microsoft Access Driver (*.mdb)"},
         ClientSystem::Windows, d17},
        {"only the built-in one", {"Microsoft Access Driver (*.mdb)", "SQL Server"}, ClientSystem::Windows,
         "SQL Server"},
        {"names compared without case", {"sql server"}, ClientSystem::Windows, "sql server"},
        {"FreeTDS on Linux", {"PostgreSQL Unicode", "FreeTDS"}, ClientSystem::Posix, "FreeTDS"},
        {"Microsoft's driver before FreeTDS on Linux", {"FreeTDS", d17}, ClientSystem::Posix, d17},
        {"the built-in Windows name means nothing on Linux", {"SQL Server"}, ClientSystem::Posix, ""},
        {"FreeTDS is not looked for on Windows", {"FreeTDS"}, ClientSystem::Windows, ""},
        {"none at all", {}, ClientSystem::Windows, ""},
    };
    for (const Case& c : cases) {
        Result<std::string> got = PickDriver(c.installed, c.client);
        // An empty want means that a failure is expected; its wording is checked in the next test.
        if (c.want.empty()) {
            EXPECT_TRUE(got.err) << c.name;
        } else {
            EXPECT_FALSE(got.err) << c.name << ": " << got.err.text();
            EXPECT_EQ(got.value, c.want) << c.name;
        }
    }
}

// An unrelated driver and an empty list both lead to the candidates of the client system, in order
// of preference. Adding a candidate changes these texts too.
TEST(PickDriver, NoneNamesEveryCandidate) {
    EXPECT_EQ(PickDriver({"PostgreSQL Unicode"}, ClientSystem::Windows).err.text(),
              "не найден ODBC-драйвер SQL Server: установите один из драйверов "
              "\"ODBC Driver 18 for SQL Server\", \"ODBC Driver 17 for SQL Server\", \"SQL Server\"");
    EXPECT_EQ(PickDriver({}, ClientSystem::Posix).err.text(),
              "не найден ODBC-драйвер SQL Server: установите один из драйверов "
              "\"ODBC Driver 18 for SQL Server\", \"ODBC Driver 17 for SQL Server\", \"FreeTDS\"");
}

// The password is looked for as typed and in its braced form. For a;b}c the connection text holds
// {a;b}}c}, in which the typed form does not occur because the brace is doubled, so the braced
// form must be masked in its own right.
TEST(MaskSecrets, PasswordFormsReplaced) {
    struct Case {
        const char* name;
        std::string password, text, want;
    } cases[] = {
        {"plain", "Secret1", "login failed for PWD=Secret1;", "login failed for PWD=********;"},
        {"every occurrence", "xy", "xy-xy", "********-********"},
        {"quoted form as a whole", "a;b}c",
         "Driver={FreeTDS};PWD={a;b}}c};x a;b}c", "Driver={FreeTDS};PWD=********;x ********"},
        {"empty password masks nothing", "", "PWD=;", "PWD=;"},
        {"mask length does not follow the password", "a-very-long-password-indeed", "p=a-very-long-password-indeed",
         "p=********"},
        {"Cyrillic", "пароль", "неверный пароль", "неверный ********"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskHiddenValues(c.text, SecretForms(c.password)), c.want) << c.name;
    }
}

}  // namespace
}  // namespace velmor::sql

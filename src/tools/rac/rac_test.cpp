#include "tools/rac/rac.h"

#include <gtest/gtest.h>

#include "tools/common/host.h"

namespace velmor::rac {
namespace {

using Args = std::vector<std::string>;

config::Rac group(const std::string& server, const std::string& user, const std::string& pass,
                  const std::string& dbms, bool jobsUnblock) {
    config::Rac c;
    c.Server = server;
    c.RasPort = "1545";
    c.ClusterUID = "6c2d1e5a-93c1-4a2b-9b7e-0f1d2c3b4a59";
    c.ClusterUser = user;
    c.ClusterPass = pass;
    c.Createdb.DbName = "buh";
    c.Createdb.Dbms = dbms;
    c.Createdb.JobsUnblock = jobsUnblock;
    c.Createdb.DbServer = "sql01";
    c.Createdb.DbUser = "_1CSrvUsr1";
    c.Createdb.DbPass = "db-secret";
    return c;
}

Args own(const std::string& jobsDeny, const std::string& dbms) {
    return {"infobase",
            "create",
            "--create-database",
            "--license-distribution=allow",
            "--locale=ru",
            "--scheduled-jobs-deny=" + jobsDeny,
            "--name=buh",
            "--db-server=sql01",
            "--db-name=buh",
            "--db-user=_1CSrvUsr1",
            "--db-pwd=db-secret",
            "--dbms=" + dbms};
}

Args join(Args head, const Args& rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

const std::string kCluster = "--cluster=6c2d1e5a-93c1-4a2b-9b7e-0f1d2c3b4a59";

TEST(RacArgs, SeventeenInOrderAndPresence) {
    struct Case {
        const char* name;
        config::Rac conf;
        Args want;
    };
    const Case cases[] = {
        {"everything, MSSQL, jobs locked", group("srv1c", "admin", "cl-secret", "MSSQLServer", false),
         join(own("on", "MSSQLServer"), {"srv1c:1545", kCluster, "--cluster-user=admin",
                                         "--cluster-pwd=cl-secret", "--date-offset=2000"})},
        {"no cluster user or password", group("srv1c", "", "", "MSSQLServer", false),
         join(own("on", "MSSQLServer"), {"srv1c:1545", kCluster, "--date-offset=2000"})},
        {"a password without a user", group("srv1c", "", "cl-secret", "MSSQLServer", false),
         join(own("on", "MSSQLServer"),
              {"srv1c:1545", kCluster, "--cluster-pwd=cl-secret", "--date-offset=2000"})},
        {"PostgreSQL has no date offset, jobs allowed", group("srv1c", "admin", "", "PostgreSQL", true),
         join(own("off", "PostgreSQL"), {"srv1c:1545", kCluster, "--cluster-user=admin"})},
        {"the offset only for the exact name", group("srv1c", "", "", "MSSQLSERVER", false),
         join(own("on", "MSSQLSERVER"), {"srv1c:1545", kCluster})},
    };
    for (const Case& c : cases) EXPECT_EQ(getArgs(c.conf), c.want) << c.name;
}

TEST(RacArgs, TheGlobalPartAlone) {
    EXPECT_EQ(getGlobalArgs("uid-1", "", "", "srv1c", "1545"), (Args{"srv1c:1545", "--cluster=uid-1"}));
    EXPECT_EQ(getGlobalArgs("uid-1", "u", "p", "srv1c", "2545"),
              (Args{"srv1c:2545", "--cluster=uid-1", "--cluster-user=u", "--cluster-pwd=p"}));
    EXPECT_EQ(getGlobalArgs("", "", "", "srv1c", "1545"), (Args{"srv1c:1545", "--cluster="}));
}

TEST(RacPath, TheClientBesideTheService) {
    const struct {
        const char* ras;
        const char* rac;
    } cases[] = {
        {R"(C:\Program Files\1cv8\8.3.22.1709\bin\ras.exe)",
         R"(C:\Program Files\1cv8\8.3.22.1709\bin\rac.exe)"},
        {"C:\\Program Files\\1cv8\\8.3.22.1709\\bin\\ras.exe    \r\r",
         R"(C:\Program Files\1cv8\8.3.22.1709\bin\rac.exe)"},
        // Only the exact lower-case name is replaced, wherever it stands.
        {R"(D:\ras.exe.d\bin\ras.exe)", R"(D:\rac.exe.d\bin\rac.exe)"},
        {R"(C:\1cv8\bin\RAS.EXE)", R"(C:\1cv8\bin\RAS.EXE)"},
    };
    for (const auto& c : cases) EXPECT_EQ(racBesideRas(c.ras), c.rac) << c.ras;
}

}  // namespace
}  // namespace velmor::rac

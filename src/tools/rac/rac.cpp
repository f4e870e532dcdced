/*
 * Builds the command line that creates an infobase, finds the client program to run and judges its
 * answer. CreateDB settles the server name first, picks the client path from the configured
 * version or from the running service, then runs the client with the arguments that globalOf and
 * argsWith put together. ClientArgs returns the same kind of list without running anything.
 */
#include "tools/rac/rac.h"

#include "base/command_line.h"
#include "base/strings.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/onec_install.h"
#include "logger/logger.h"

namespace velmor::rac {

// An empty uid still yields "--cluster=", while an empty user or password drops its option. The
// two are decided separately, so a password can go without a user.
std::vector<std::string> GlobalArgs(const std::string& uid, const std::string& user,
                                       const std::string& pass, const std::string& server,
                                       const std::string& port) {
    std::vector<std::string> args;
    args.push_back(Sprintf("%s:%s", server, port));
    args.push_back("--cluster=" + uid);
    if (!user.empty()) args.push_back("--cluster-user=" + user);
    if (!pass.empty()) args.push_back("--cluster-pwd=" + pass);
    return args;
}

namespace {

const logger::Logger log{logPrefix};

// The command's own twelve options come first, then the global part, then the date offset, which
// only the exact name MSSQLServer brings. global is taken by value so that its strings can be
// moved out.
std::vector<std::string> argsWith(const config::Rac& conf, std::vector<std::string> global) {
    const config::Createdb& db = conf.Createdb;
    std::vector<std::string> args = {
        "infobase",
        "create",
        "--create-database",
        "--license-distribution=allow",
        "--locale=ru",
        Sprintf("--scheduled-jobs-deny=%s", db.JobsUnblock ? "off" : "on"),
        Sprintf("--name=%s", db.DbName),
        Sprintf("--db-server=%s", db.DbServer),
        Sprintf("--db-name=%s", db.DbName),
        Sprintf("--db-user=%s", db.DbUser),
        Sprintf("--db-pwd=%s", db.DbPass),
        Sprintf("--dbms=%s", db.Dbms),
    };
    for (std::string& g : global) args.push_back(std::move(g));
    if (db.Dbms == "MSSQLServer") args.push_back("--date-offset=2000");
    return args;
}

// Server is read as it stands, so CreateDB must fill in an empty one before this call; with port
// 1545 the address would otherwise be ":1545".
std::vector<std::string> globalOf(const config::Rac& conf) {
    return GlobalArgs(conf.ClusterUID, conf.ClusterUser, conf.ClusterPass, conf.Server,
                         conf.RasPort);
}

}  // namespace

std::vector<std::string> ClientArgs(const config::Rac& conf) { return argsWith(conf, globalOf(conf)); }

std::string RacBesideRas(const std::string& rasPath) {
    std::string path = TrimSpace(rasPath);
    ReplaceAll(path, "ras.exe", "rac.exe");
    return path;
}

Result<std::string> FindRac(Host& host) {
    Result<std::string> ras = ProcessPath(host, "ras.exe");
    // An error marked to stand alone keeps its own text; any other lookup error is replaced by the
    // hint that the service may not be running.
    if (ras.err.standsAlone()) return ras;
    if (ras.err) return {{}, Errorf("Возможно не запущена и/или не установлена служба RAS")};
    return {RacBesideRas(ras.value), {}};
}

Error CreateDB(Host& host, config::Rac rac) {
    // No server named: the cluster runs on this host.
    if (rac.Server.empty()) {
        Result<std::string> name = host.HostName();
        if (name.err) return name.err;
        rac.Server = name.value;
    }
    const std::vector<std::string> hidden = {rac.ClusterPass, rac.Createdb.DbPass};
    std::vector<std::string> global = globalOf(rac);

    std::string racPath;
    // With a version set, the running service is not consulted, and the client file is checked
    // before the run.
    if (!rac.Ver.empty()) {
        racPath = OneCProgramPath(host, rac.Ver, "rac.exe");
        if (Result<bool> exists = PathExist(racPath); !exists.value)
            return Errorf("Не найден файл rac.exe по пути %s", racPath);
    } else {
        Result<std::string> found = FindRac(host);
        if (found.err) return found.err;
        racPath = found.value;
    }

    log.Info("Начало создания базы");
    log.Info("Формирование аргументов");
    const std::vector<std::string> args = argsWith(rac, std::move(global));
    log.Info("Запуск создания базы");

    Result<std::string> out = RunProgram(host, log, racPath, args, hidden);
    // Success takes both a run without error and the marker in the output. If only the marker is
    // absent, the failure text ends in an empty error part.
    if (!out.err && out.value.find(kSuccessMarker) != std::string::npos) return {};
    // A client that echoes its command line must not carry a password into
    // the logs through its output.
    return Errorf("Вывод команды: %s\nОшибка: %w", MaskHiddenValues(out.value, hidden, kHiddenMask),
                  out.err);
}

}  // namespace velmor::rac

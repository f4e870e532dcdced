#include "tools/onec/onec.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "base/command_line.h"
#include "base/path_rules.h"
#include "base/platform.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/host.h"
#include "tools/common/onec_install.h"
#include "logger/logger.h"

namespace velmor::onec {

namespace {

const logger::Logger log{logPrefix};

std::string hex16(std::uint64_t v) {
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) s[i] = "0123456789abcdef"[v & 15];
    return s;
}

}  // namespace

Result<std::string> NewLogFile(const std::string& folder) {
    // The name only has to be new; creating the file only where nothing is
    // makes it certain. A clash with another run's name is retried.
    std::random_device device;
    std::mt19937_64 random((std::uint64_t{device()} << 32) ^ device() ^
                           static_cast<std::uint64_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
    Error last;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path =
            JoinPath(folder, "onec-" + hex16(random()) + ".log", NativeStyle());
        Result<platform::File> file = platform::File::CreateNew(path);
        if (!file.err) {
            if (Error err = file.value.Close()) {
                (void)platform::RemoveFile(path);
                return {{}, Errorf("Не удалось создать лог файл 1С в папке %s: %w", folder, err)};
            }
            return {path, {}};
        }
        last = file.err;
        if (!PathExist(path).value) break;  // not a clash: the folder itself is the trouble
    }
    return {{}, Errorf("Не удалось создать лог файл 1С в папке %s: %w", folder, last)};
}

std::vector<std::string> ConnectionArgs(const config::OneC& conf) {
    const config::Createdb& db = conf.Createdb;
    std::vector<std::string> args;
    args.push_back(Sprintf("Srvr=tcp://%s:%s;", conf.Server, conf.Port));
    if (!conf.ClusterUser.empty()) args.push_back(Sprintf("SUsr=%s;", conf.ClusterUser));
    if (!conf.ClusterPass.empty()) args.push_back(Sprintf("SPwd=%s;", conf.ClusterPass));
    if (db.Dbms == "MSSQLServer") args.push_back("SQLYOffs=2000;");
    // SchJobDn is the lock on scheduled jobs: "N" lets them run.
    args.push_back(db.JobsUnblock ? "SchJobDn=N;" : "SchJobDn=Y;");
    args.push_back(Sprintf("Ref=%s;", db.DbName));
    args.push_back("LicDstr=Y;");
    args.push_back(Sprintf("DBMS=%s;", db.Dbms));
    args.push_back(Sprintf("DBSrvr=%s;", db.DbServer));
    args.push_back(Sprintf("DB=%s;", db.DbName));
    args.push_back(Sprintf("DBUID=%s;", db.DbUser));
    args.push_back(Sprintf("DBPwd=%s;", db.DbPass));
    args.push_back("CrSQLDB=Y;");
    args.push_back("Locale=ru_RU");
    return args;
}

std::vector<std::string> ClientArgs(const config::OneC& conf, const std::string& log) {
    std::vector<std::string> args = {"CREATEINFOBASE"};
    for (std::string& a : ConnectionArgs(conf)) args.push_back(std::move(a));
    args.push_back("/Out " + log);
    return args;
}

Result<std::string> FindClient(Host& host) {
    Result<std::string> version = Get1CVersionWindows(host, log);
    if (version.err) return version;
    const std::string path = OneCProgramPath(host, version.value, "1cv8.exe");
    if (Result<bool> exists = PathExist(path); exists.value) return {path, {}};
    return {{}, Errorf("Не могу найти 1С по пути %s", path)};
}

Error RemoveLogFile(const std::string& path) {
    if (Error err = platform::RemoveFile(path))
        return Errorf("При удалении файла %s\n Возникла ошибка: %w", path, err);
    log.Info(Sprintf("Лог файл %s удалён", path));
    return {};
}

Error WaitForLog(const std::string& path, std::chrono::milliseconds pause,
                 std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (Result<std::int64_t> size = GetFileSize(path); !size.err && size.value > 0) return {};
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= limit) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            return Errorf("Лог файл %s так и не был записан: он пуст или отсутствует спустя %d с "
                          "ожидания",
                          path, seconds);
        }
        std::this_thread::sleep_for(pause);
    }
}

Error CreateDB(Host& host, config::OneC conf) {
    // No server named: the cluster runs on this host.
    if (conf.Server.empty()) {
        Result<std::string> name = host.HostName();
        if (name.err) return name.err;
        conf.Server = name.value;
    }
    const std::vector<std::string> hidden = {conf.ClusterPass, conf.Createdb.DbPass};

    log.Info("Начало создания базы");
    log.Info("Формирование аргументов");
    log.Info("Запуск создания базы");

    Result<std::string> starter = FindClient(host);
    if (starter.err) return starter.err;
    // The log is this run's own, made just before the client starts: a log
    // of an earlier run, successful or not, can never be read as this one's.
    Result<std::string> logFile = NewLogFile(GetTempDir());
    if (logFile.err) return logFile.err;
    const std::vector<std::string> args = ClientArgs(conf, logFile.value);
    Result<std::string> out = RunProgram(host, log, starter.value, args, hidden);
    // The client's output and its log may repeat the command line; neither
    // may carry a password into the logs.
    if (out.err) {
        // Whatever the client wrote is of no use to a later run.
        (void)RemoveLogFile(logFile.value);
        return Errorf("\nВывод команды: %s\nОшибка: %w",
                      MaskHiddenValues(out.value, hidden, kHiddenMask), out.err);
    }

    log.Info("Ждём логи");
    if (Error err = WaitForLog(logFile.value, kLogPause, kLogLimit)) {
        (void)RemoveLogFile(logFile.value);
        return err;
    }

    Result<std::string> content = GetFileContent(logFile.value);
    const std::string text = content.err ? std::string() : content.value;
    log.Info(Sprintf("Лог 1С прочитан, длина текста: %d байт", text.size()));

    if (text.find(kSuccessText) == std::string::npos) {
        (void)RemoveLogFile(logFile.value);
        return Errorf("%s", MaskHiddenValues(text, hidden, kHiddenMask));
    }
    if (Error err = RemoveLogFile(logFile.value)) return err;
    log.Info("База успешно создалась");
    return {};
}

}  // namespace velmor::onec

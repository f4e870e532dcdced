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
#include "tools/common/onec.h"
#include "tools/common/processes.h"
#include "logger/logger.h"

namespace velmor::onec {

namespace {

PathStyle nativeStyle() { return platform::WindowsPaths() ? PathStyle::Windows : PathStyle::Posix; }

std::string hex16(std::uint64_t v) {
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) s[i] = "0123456789abcdef"[v & 15];
    return s;
}

}  // namespace

Result<std::string> newLogFile(const std::string& folder) {
    // The name only has to be new; creating the file only where nothing is
    // makes it certain. A clash with another run's name is retried.
    std::random_device device;
    std::mt19937_64 random((std::uint64_t{device()} << 32) ^ device() ^
                           static_cast<std::uint64_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
    Error last;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path =
            JoinPath(folder, "onec-" + hex16(random()) + ".log", nativeStyle());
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

std::vector<std::string> getConnectionArgs(const config::OneC& conf) {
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

std::vector<std::string> getArgs(const config::OneC& conf, const std::string& log) {
    std::vector<std::string> args = {"CREATEINFOBASE"};
    for (std::string& a : getConnectionArgs(conf)) args.push_back(std::move(a));
    args.push_back("/Out " + log);
    return args;
}

Result<std::string> getOneCStarter() {
    const std::string path = OneCProgramPath(Get1CVersionWindows(logPrefix), "1cv8.exe");
    if (Result<bool> exists = PathExist(path); exists.value) return {path, {}};
    return {{}, Errorf("Не могу найти 1С по пути %s", path)};
}

Error removeLogFile(const std::string& log) {
    if (Error err = platform::RemoveFile(log))
        return Errorf("При удалении файла %s\n Возникла ошибка: %w", log, err);
    logger::LogOutput(Sprintf("Лог файл %s удалён", log), logPrefix);
    return {};
}

Error waitForLog(const std::string& path, std::chrono::milliseconds pause,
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

Error CreateDB(config::GlobalConf conf) {
    // No server named: the cluster runs on this host.
    if (conf.Onec.Server.empty()) {
        Result<std::string> host = GetHostname();
        if (host.err) return host.err;
        conf.Onec.Server = host.value;
    }
    const config::OneC& onec = conf.Onec;
    const std::vector<std::string> hidden = {onec.ClusterPass, onec.Createdb.DbPass};

    logger::LogOutput("Начало создания базы", logPrefix);
    logger::LogOutput("Формирование аргументов", logPrefix);
    logger::LogOutput("Запуск создания базы", logPrefix);

    Result<std::string> starter = getOneCStarter();
    if (starter.err) return starter.err;
    // The log is this run's own, made just before the client starts: a log
    // of an earlier run, successful or not, can never be read as this one's.
    Result<std::string> log = newLogFile(GetTempDir());
    if (log.err) return log.err;
    const std::vector<std::string> args = getArgs(onec, log.value);
    Result<std::string> out = RunProgram(starter.value, args, logPrefix, hidden);
    // The client's output and its log may repeat the command line; neither
    // may carry a password into the logs.
    if (out.err) {
        // Whatever the client wrote is of no use to a later run.
        (void)removeLogFile(log.value);
        return Errorf("\nВывод команды: %s\nОшибка: %w",
                      MaskHiddenValues(out.value, hidden, kHiddenMask), out.err);
    }

    logger::LogOutput("Ждём логи", logPrefix);
    if (Error err = waitForLog(log.value, kLogPause, kLogLimit)) {
        (void)removeLogFile(log.value);
        return err;
    }

    Result<std::string> content = GetFileContent(log.value);
    const std::string text = content.err ? std::string() : content.value;
    logger::LogOutput(Sprintf("Лог 1С прочитан, длина текста: %d байт", text.size()), logPrefix);

    if (text.find(kSuccessText) == std::string::npos) {
        (void)removeLogFile(log.value);
        return Errorf("%s", MaskHiddenValues(text, hidden, kHiddenMask));
    }
    if (Error err = removeLogFile(log.value)) return err;
    logger::LogOutput("База успешно создалась", logPrefix);
    return {};
}

}  // namespace velmor::onec

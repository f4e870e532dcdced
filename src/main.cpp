// velmor: one command per run. The entry point prepares the logs, reads the
// settings, runs the handler of the command path and ends the process with
// status 0, or 1 after a logged error.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/platform.h"
#include "base/run.h"
#include "config/cli.h"
#include "config/config.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/host.h"
#include "tools/common/processes.h"
#include "tools/common/run_notice.h"
#include "logger/logger.h"
#include "tools/nextcloud/listing.h"
#include "logger/run_record.h"
#include "tools/nextcloud/nextcloud.h"
#include "tools/onec/onec.h"
#include "tools/publication/publication.h"
#include "tools/rac/rac.h"
#include "tools/s3/s3.h"
#include "tools/s3/s3_download.h"
#include "tools/s3/s3_list.h"
#include "tools/sql/mssql.h"
#include "tools/vault/get_secrets.h"

namespace velmor {

namespace {

// A command's handler gets the run's settings: filled by the command line,
// possibly replaced by the configuration file, read-only afterwards.
using Handler = void (*)(const config::GlobalConf&);

// vault server-secrets: the server's account data from Vault, with the Vault
// settings taken from the top level of the configuration file (whose unknown
// keys were named when the file was loaded at start).
void processVaultServerSecrets(const config::GlobalConf& conf) {
    const logger::Logger log{vault::logPrefix};
    log.Info("Работаем с VAULT");
    Result<config::Vault> settings = config::GetVaultConf(conf.ConfigFile);
    if (settings.err) log.Fail(settings.err.text());
    Result<vault::VaultServer> server = vault::GetServerSecrets(settings.value);
    if (server.err) log.Fail(server.err.text());
    PrintLine("server: " + server.value.String());
    log.Info("Vault работает, секреты сервера были успешно получены и прочитаны");
}

// The database systems that the platform creates infobases on, spelled as
// the platform spells them (the letter case counts).
void checkDbms(const std::string& dbms, const logger::Logger& log) {
    for (const char* known : {"MSSQLServer", "PostgreSQL", "IBMDB2", "OracleDatabase"})
        if (dbms == known) return;
    log.Fail("Неправильно указан параметр dbms");
}

// Ends a run whose infobase was not created: a failed lookup on this host in
// its own words, anything else after the handler's sentence.
[[noreturn]] void failCreatedb(const Error& err, const logger::Logger& log) {
    log.Fail(err.standsAlone() ? err.text() : "Ошибка создания базы: " + err.text());
}

// onec createdb: an infobase through the 1C client.
void processCreatedb(const config::GlobalConf& conf) {
    const logger::Logger log{onec::logPrefix};
    checkDbms(conf.Onec.Createdb.Dbms, log);
    log.Info("Работаем с 1C, создаём базу");
    RealHost host;
    if (Error err = onec::CreateDB(host, conf.Onec)) failCreatedb(err, log);
}

// rac createdb: an infobase through the cluster administration client.
void processRacCreatedb(const config::GlobalConf& conf) {
    const logger::Logger log{rac::logPrefix};
    checkDbms(conf.Rac.Createdb.Dbms, log);
    log.Info("Работаем с RAC, создаём базу 1С");
    RealHost host;
    if (Error err = rac::CreateDB(host, conf.Rac)) failCreatedb(err, log);
}

// Whether the run named a configuration file that exists.
bool configFileExists(const config::GlobalConf& conf) {
    return !conf.ConfigFile.empty() && PathExist(conf.ConfigFile).value;
}

// s-3 upload: backup files into an S3 bucket.
void processS3Upload(const config::GlobalConf& conf) {
    const logger::Logger log{s3::logPrefix};
    if (conf.S3.Upload.DirScan.empty() && conf.S3.Upload.File.empty() && !configFileExists(conf))
        log.Fail("Для загрузки данных в s3, должен быть заполнен один из параметров "
                 "--dir-scan или --file, либо существовать файл настроек");
    log.Info("Загружаем данные в S3");
    RealHost host;
    if (Error err = s3::Upload(host, conf.S3, config::SecretSourceOf(conf))) log.Fail(err.text());
}

// s-3 list: the objects of this server's folder (or a prefix, or the whole
// bucket) and the uploads under it never completed.
void processS3List(const config::GlobalConf& conf) {
    const logger::Logger log{s3::logPrefix};
    log.Info("Получаем список объектов S3");
    RealHost host;
    if (Error err = s3::List(host, conf.S3, config::SecretSourceOf(conf))) log.Fail(err.text());
}

// s-3 download: one object into a local folder, checked against its ETag.
void processS3Download(const config::GlobalConf& conf) {
    const logger::Logger log{s3::logPrefix};
    if (conf.S3.Download.Object.empty() || conf.S3.Download.Dest.empty())
        log.Fail("Для получения данных из s3 должны быть заполнены параметры --object и "
                 "--dest (ключи s3.download.object и s3.download.dest)");
    log.Info("Получаем данные из S3");
    if (Error err = s3::Download(conf.S3, config::SecretSourceOf(conf))) log.Fail(err.text());
}

// nextcloud upload: named files and the newest file of each listed folder.
void processNextcloudUpload(const config::GlobalConf& conf) {
    const logger::Logger log{nextcloud::logPrefix};
    if (conf.Nextcloud.Upload.Dir.empty() && conf.Nextcloud.Upload.File.empty() &&
        !configFileExists(conf))
        log.Fail("Для загрузки данных в nextcloud, должен быть заполнен один из "
                 "параметров --dir или --file, либо существовать файл настроек");
    log.Info("Загружаем данные в Nextcloud");
    RealHost host;
    if (Error err = nextcloud::Upload(host, conf.Nextcloud, config::SecretSourceOf(conf)))
        log.Fail(err.text());
}

// nextcloud list: the files of the folder this server uploads to (or of a
// given one), each with the nextcloud download line that restores it.
void processNextcloudList(const config::GlobalConf& conf) {
    const logger::Logger log{nextcloud::logPrefix};
    log.Info("Получаем список файлов в Nextcloud");
    RealHost host;
    if (Error err = nextcloud::List(host, conf.Nextcloud, config::SecretSourceOf(conf)))
        log.Fail(err.text());
}

// nextcloud download: one file by its URL into a local folder.
void processNextcloudDownload(const config::GlobalConf& conf) {
    const logger::Logger log{nextcloud::logPrefix};
    if (conf.Nextcloud.Download.URL.empty() && conf.Nextcloud.Download.Dest.empty() &&
        conf.ConfigFile.empty())
        log.Fail("Для получения данных из nextcloud должены быть заполнены параметры "
                 "--url и --dest, либо существовать файл настроек");
    // Without a folder the file would land in the root of the drive.
    if (conf.Nextcloud.Download.Dest.empty())
        log.Fail("Для получения данных из nextcloud должна быть указана папка для сохранения: "
                 "параметр --dest (ключ nextcloud.download.dest)");
    log.Info("Получаем данные из Nextcloud");
    if (Error err = nextcloud::Download(conf.Nextcloud, config::SecretSourceOf(conf)))
        log.Fail(err.text());
}

// sql exec-file: the script file's batches on the local SQL Server. The
// result shows on the console, then once more as the log's line.
void processSQL(const config::GlobalConf& conf) {
    const logger::Logger log{sql::logPrefix};
    log.Info("Работаем с MSSQL");
    Result<std::string> result = sql::ExecuteSQLFile(conf.Sql);
    if (result.err) log.Fail(result.err.text());
    log.Show(result.value);
    log.Info(result.value);
}

// sql exec-query: the query's batches on the local SQL Server.
void processQuery(const config::GlobalConf& conf) {
    const logger::Logger log{sql::logPrefix};
    log.Info("Работаем с MSSQL");
    Result<std::string> result = sql::ExecuteQuery(conf.Sql.ExecQuery.Query, conf.Sql);
    if (result.err) log.Fail(result.err.text());
    log.Info(result.value);
}

// publication: publishes an infobase on the local web server, or removes its
// publication. Only an administrator may change the web server.
void processPublications(const config::GlobalConf& conf) {
    const logger::Logger log{publication::logPrefix};
    RealHost host;
    if (!host.IsAdministrator()) log.Fail("Нужны права администратора");
    log.Info(conf.Publication.Remove ? "Удаляем публикацию базы 1С на Windows"
                                    : "Публикуем базу 1С на Windows");
    if (Error err = publication::WindowsPub(host, conf.Publication)) log.Fail(err.text());
}

// The handler of each command that a leaf of the grammar names. The switch
// names every command, so a leaf added without its handler does not build.
Handler handlerOf(config::Command command) {
    using config::Command;
    switch (command) {
        case Command::NextcloudUpload: return processNextcloudUpload;
        case Command::NextcloudList: return processNextcloudList;
        case Command::NextcloudDownload: return processNextcloudDownload;
        case Command::S3Upload: return processS3Upload;
        case Command::S3List: return processS3List;
        case Command::S3Download: return processS3Download;
        case Command::Publication: return processPublications;
        case Command::RacCreatedb: return processRacCreatedb;
        case Command::OnecCreatedb: return processCreatedb;
        case Command::SqlExecFile: return processSQL;
        case Command::SqlExecQuery: return processQuery;
        case Command::VaultServerSecrets: return processVaultServerSecrets;
        case Command::None:
        case Command::SettingsOnly: return nullptr;
    }
    return nullptr;
}

// The telling of a real run (run_notice.h): begun once the command line is
// known to start one, ended by runAndTell however the run ends.
std::optional<run_notice::RunNotice> notice;
std::string notifyURL;  // the run's notify address, once the settings are known

int run(const std::vector<std::string>& args) {
    const std::string program = config::ProgramName(args.empty() ? "velmor" : args[0]);
    const std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
    config::ParsedLine line = config::ParseCommandLine(words, program);
    switch (line.action) {
        case config::ParsedLine::Action::Fail:
            PrintErrLine(program + ": error: " + line.text);
            return 1;
        case config::ParsedLine::Action::Help:
            platform::Write(platform::Stream::Out, line.text);
            return 0;
        case config::ParsedLine::Action::Version:
            PrintLine(std::string("Версия программы: ") + VELMOR_VERSION);
            return 0;
        case config::ParsedLine::Action::Run:
            break;
    }
    // Only now: help, the version and a refused command line are no runs,
    // and leave the logs of the runs before (a failed night's) as they are.
    logger::InitLogFiles();
    logger::BeginRun(line.path);
    notice.emplace();
    notifyURL = line.conf.NotifyURL;
    config::GlobalConf conf = line.conf;
    config::HidePasswords(conf);
    const logger::Logger settingsLog{"[Загрузка настроек]"};
    Result<config::LoadedFile> loaded = config::LoadConf(conf);
    if (loaded.err) settingsLog.Fail(loaded.err.text());
    if (loaded.value.missing) settingsLog.Info(config::MissingConfigWarning(conf.ConfigFile));
    if (loaded.value.loaded) {
        PrintLine("Глобальные настройки из файла " + conf.ConfigFile + " загружены");
        // The file replaces the whole record: what the line gave beside it is gone.
        if (const std::vector<std::string> dropped = config::DroppedFlags(line, conf);
            !dropped.empty())
            settingsLog.Info(config::DroppedFlagsWarning(dropped, conf.ConfigFile));
    }
    for (const config::UnknownKey& key : loaded.value.unknown)
        settingsLog.Info(config::UnknownKeyWarning(key));
    config::HidePasswords(conf);
    notifyURL = conf.NotifyURL;
    notice->Start(notifyURL);

    if (Handler handler = handlerOf(line.command)) {
        handler(conf);
        return 0;
    }
    // A settings-only leaf says what its settings are for.
    if (line.command == config::Command::SettingsOnly) {
        PrintLine(line.text);
        return 0;
    }
    PrintLine("Команда " + line.path + " не найдена");
    return 0;
}

// A run, then, for a real one, the telling of its end: the summary file,
// the event, the last ping, whether the handler returned, a failure was
// logged or a stop request unwound it. None of them changes the status.
int runAndTell(const std::vector<std::string>& args) {
    int status = 0;
    try {
        status = run(args);
    } catch (const RunEnded& ended) {
        status = ended.status;
    }
    if (notice) notice->End(status, platform::Interrupted(), notifyURL);
    return status;
}

}  // namespace

}  // namespace velmor

int main(int argc, char** argv) { return velmor::RunMain(argc, argv, velmor::runAndTell); }

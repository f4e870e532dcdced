#include "tools/s3/s3.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/platform.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/host.h"
#include "tools/common/progress.h"
#include "tools/common/backup_sources.h"
#include "tools/common/upload_lock.h"
#include "logger/logger.h"
#include "tools/vault/get_secrets.h"

namespace velmor::s3 {

const char* const logPrefix = "[S3]";

namespace {

const logger::Logger areaLog(logPrefix);

BackupSources sourcesOf(const config::S3Upload& u) {
    return {u.File, u.DirScan, u.Postfix, "--file, ключ s3.upload.file",
            "--dir-scan, ключ s3.upload.dirScan"};
}

}  // namespace

std::string RemoteFileName(const std::string& localPath, const config::S3Upload& u) {
    return velmor::RemoteFileName(localPath, sourcesOf(u));
}

std::string ObjectName(const config::S3Upload& u, const std::string& host,
                       const std::string& remoteName) {
    return u.DirPrefix + "/" + u.Id + "/" + host + "/" + u.DirName + "/" + remoteName;
}

Result<config::S3> checkConfigs(config::S3 s3, const config::SecretSource& from) {
    if (s3.SecretKey.empty()) {
        if (!from.UseVault) {
            return {s3, Errorf("Не указан SecretKey для S3 и не указано использование vault для "
                              "получения пароля")};
        }
        logger::LogOutput("Указано использование Vault, получаем логин и пароль из него", "[Vault]");
        if (from.ConfigFile.empty())
            return {s3, Errorf("Не указан путь до файла настроек Vault для работы")};
        Result<vault::S3Keys> keys = vault::GetS3Secrets(from.VaultSettings);
        s3.AccessId = keys.value.AccessId;
        s3.SecretKey = keys.value.SecretKey;
        if (keys.err) return {s3, keys.err};
    }
    areaLog.Info("Адрес s3: " + s3.Url);
    areaLog.Info("Access ID: " + s3.AccessId);
    return {s3, {}};
}

Error Upload(config::S3 conf, const config::SecretSource& secrets, TransportFactory transport) {
    // A settings file without the key leaves 0: that means the default.
    const std::int64_t parallel = conf.Upload.Parallel;
    if (parallel != 0 && (parallel < 1 || parallel > kMaxPartsInFlight))
        return Errorf("Число одновременно загружаемых частей (--parallel) должно быть от 1 до %d, "
                      "указано %d",
                      kMaxPartsInFlight, parallel);
    // A "." or ".." in a folder setting would be resolved on the way and put
    // the backup outside the folder it names, even into another bucket.
    const config::S3Upload& up = conf.Upload;
    const std::pair<const char*, std::string> pieces[] = {
        {"--dir-prefix", up.DirPrefix}, {"--id", up.Id}, {"--dir-name", up.DirName}};
    for (const auto& [flag, value] : pieces)
        if (Error err = CheckRemotePathPiece(flag, value)) return err;
    if (Error err = CheckHasSource(sourcesOf(up))) return err;
    Result<config::S3> checked = checkConfigs(std::move(conf), secrets);
    if (checked.err) return checked.err;
    const config::S3& s3 = checked.value;

    const Result<std::string> hostName = GetHostname();
    if (hostName.err) return hostName.err;
    const std::string& host = hostName.value;
    areaLog.Info("Имя сервера: " + host);

    Result<std::unique_ptr<Client>> made =
        Client::New(s3.Url, {s3.AccessId, s3.SecretKey}, std::move(transport));
    if (made.err) return made.err;
    Client& client = *made.value;
    if (s3.Upload.Parallel != 0) client.partsInFlight = static_cast<int>(s3.Upload.Parallel);
    client.region = s3.Region;
    // The upload's progress on the standard error stream, never in the logs.
    progress::RateLine progressLine("Загрузка в S3", progress::Output::StdErr());
    client.info = [&progressLine](const std::string& line) {
        progressLine.Finish();
        areaLog.Info(line);
    };
    client.progress = [&progressLine](std::int64_t sent, std::int64_t total) {
        progressLine.Update(sent, total);
    };
    // A stop request (Ctrl+C, a service stop) now ends an upload cleanly:
    // a multipart upload in flight is left on the store for the next run to
    // continue, and the run ends with an error that says so.
    platform::InterruptScope interruptible;

    // Every remote name is known and checked before the first request: two
    // files on one name would leave only the second one on the store.
    if (Error err = CheckRemotePathPiece("имя сервера", host)) return err;
    Result<BackupPlan> plan = CollectBackups(sourcesOf(s3.Upload), areaLog);
    if (plan.err) return plan.err;

    const std::string link = "https://" + s3.Url + "/" + s3.Bucket;
    for (const RemoteFile& file : plan.value.files) {
        // A stop request between two files ends the run as a failure: the
        // files after this one were not uploaded.
        if (platform::Interrupted())
            return Errorf("Загрузка прервана по сигналу остановки").As(ErrorKind::Interrupted);
        const std::string& local = file.local;
        const std::string object = ObjectName(s3.Upload, host, file.remote);
        areaLog.Info(Sprintf("Полный путь до файла на s3: %s/%s", link, object));
        // One run at a time per object on this computer (upload_lock.h).
        Result<platform::FileLock> lock = LockDestination(
            "s3://" + s3.Url + "/" + s3.Bucket + "/" + object, link + "/" + object,
            [](const std::string& line) { areaLog.Info(line); });
        if (lock.err) return lock.err;
        progressLine.Start();
        Result<UploadInfo> put =
            client.PutFile(s3.Bucket, object, local, "application/octet-stream");
        progressLine.Finish();
        if (put.err) return put.err;
        areaLog.Info(Sprintf("Файл %s размером %d загружен", local, put.value.Size));
    }
    return NothingFound(plan.value.emptyFolders, plan.value.files.size());
}

}  // namespace velmor::s3

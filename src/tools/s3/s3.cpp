/*
 * Uploads backup files to a bucket by giving the shared loop, UploadBackups, a Store to drive.
 * Upload checks the requested parallelism, works out the sources and passes on a Bucket, which
 * holds the settings, the source of secrets and the client for one run. Its state builds up in
 * order: FillSecret completes the keys, Open makes the client from them and keeps the host name,
 * and Locate and Put then name and send objects using both. Progress and log lines from the client
 * come back through callbacks into the same Bucket.
 */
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
#include "tools/common/upload_backups.h"
#include "logger/logger.h"
#include "logger/run_record.h"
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
    // The pieces are joined as they come: an empty DirPrefix gives a name that starts with a
    // slash, and an empty DirName leaves two slashes in a row.
    return u.DirPrefix + "/" + u.Id + "/" + host + "/" + u.DirName + "/" + remoteName;
}

Result<config::S3> FillSecret(config::S3 s3, const config::SecretSource& from) {
    Error err = vault::FillSecretFromVault(
        s3.SecretKey.empty(), from,
        "Не указан SecretKey для S3 и не указано использование vault для получения пароля",
        [&s3](const config::Vault& v) -> Error {
            // The keys are written through the reference before the error is returned, and
            // FillSecret hands s3 back along with the error, so the caller keeps its settings
            // either way.
            Result<vault::S3Keys> keys = vault::GetS3Secrets(v);
            s3.AccessId = keys.value.AccessId;
            s3.SecretKey = keys.value.SecretKey;
            return keys.err;
        });
    if (err) return {s3, err};
    areaLog.Info("Адрес s3: " + s3.Url);
    areaLog.Info("Access ID: " + s3.AccessId);
    return {s3, {}};
}

namespace {

// The bucket as the upload loop drives it: one client for the run, built
// once the host is known, with the upload's progress on the standard error
// stream, never in the logs.
class Bucket : public Store {
public:
    Bucket(config::S3 s3, const config::SecretSource& secrets, TransportFactory transport)
        : s3_(std::move(s3)), secrets_(secrets), transport_(std::move(transport)) {}

    std::vector<PathPiece> PathPieces() const override {
        const config::S3Upload& up = s3_.Upload;
        return {{"--dir-prefix", up.DirPrefix, "s3.upload.dirPrefix"},
                {"--id", up.Id, "s3.upload.id"},
                {"--dir-name", up.DirName, "s3.upload.dirName"}};
    }

    Error FillSecret() override {
        Result<config::S3> filled = s3::FillSecret(std::move(s3_), secrets_);
        // The line above moved s3_ away, so the settings are put back on failure too; otherwise
        // the bucket would be left without them.
        s3_ = std::move(filled.value);
        return filled.err;
    }

    // Comes after FillSecret, whose keys it uses, and is meant for one call, since transport_ is
    // moved into the client. The callbacks capture this, so the bucket must stay in place while
    // the client lives; client_ is declared after progressLine_ and so is destroyed before it.
    Error Open(const std::string& host) override {
        host_ = host;
        Result<std::unique_ptr<Client>> made =
            Client::New(s3_.Url, {s3_.AccessId, s3_.SecretKey}, std::move(transport_));
        if (made.err) return made.err;
        client_ = std::move(made.value);
        Client& client = *client_;
        // 0 leaves the client's own number of parts in flight. Upload has already held other
        // values to 1..kMaxPartsInFlight, so the cast has a small number to convert.
        if (s3_.Upload.Parallel != 0) client.partsInFlight = static_cast<int>(s3_.Upload.Parallel);
        client.region = s3_.Region;
        client.info = [this](const std::string& line) {
            progressLine_.Finish();
            areaLog.Info(line);
        };
        client.progress = [this](std::int64_t sent, std::int64_t total) {
            progressLine_.Update(sent, total);
        };
        // A stop request (Ctrl+C, a service stop) now ends an upload cleanly:
        // a multipart upload in flight is left on the store for the next run
        // to continue, and the run ends with an error that says so.
        interruptible_.emplace();
        return {};
    }

    Result<Destination> Locate(const RemoteFile& file) override {
        const std::string object = ObjectName(s3_.Upload, host_, file.remote);
        areaLog.Info(Sprintf("Полный путь до файла на s3: %s/%s", link(), object));
        return {{"s3://" + s3_.Url + "/" + s3_.Bucket + "/" + object, link() + "/" + object}, {}};
    }

    // Builds the object name from the same settings, host and remote name as Locate, so the two
    // agree. The progress line is finished before the error is looked at, which closes it on both
    // outcomes, and the run record gets the file after a successful upload only.
    Error Put(const RemoteFile& file, const Destination&) override {
        progressLine_.Start();
        Result<UploadInfo> put = client_->PutFile(s3_.Bucket, ObjectName(s3_.Upload, host_, file.remote),
                                                  file.local, "application/octet-stream");
        progressLine_.Finish();
        if (put.err) return put.err;
        areaLog.Info(Sprintf("Файл %s размером %d загружен", file.local, put.value.Size));
        logger::RecordFile({"upload", file.local, ObjectName(s3_.Upload, host_, file.remote),
                            put.value.Size, StoredCheck(put.value), put.value.ETag, put.value.Size});
        return {};
    }

private:
    std::string link() const { return "https://" + s3_.Url + "/" + s3_.Bucket; }

    config::S3 s3_;
    config::SecretSource secrets_;
    TransportFactory transport_;
    std::string host_;
    progress::RateLine progressLine_{"Загрузка в S3", progress::Output::StdErr()};
    std::unique_ptr<Client> client_;
    std::optional<platform::InterruptScope> interruptible_;  // ends first
};

}  // namespace

Error Upload(Host& host, config::S3 s3, const config::SecretSource& secrets,
             TransportFactory transport) {
    // A settings file without the key leaves 0: that means the default.
    const std::int64_t parallel = s3.Upload.Parallel;
    if (parallel != 0 && (parallel < 1 || parallel > kMaxPartsInFlight))
        return Errorf("Число одновременно загружаемых частей (--parallel) должно быть от 1 до %d, "
                      "указано %d",
                      kMaxPartsInFlight, parallel);
    // The sources are read before s3 is moved into the bucket on the next line; swapping the two
    // would read emptied settings.
    const BackupSources sources = sourcesOf(s3.Upload);
    Bucket bucket(std::move(s3), secrets, std::move(transport));
    return UploadBackups(sources, bucket, host, areaLog);
}

}  // namespace velmor::s3

#include "tools/nextcloud/nextcloud.h"

#include "tools/nextcloud/chunked_upload.h"
#include "tools/nextcloud/download.h"
#include "tools/nextcloud/network.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/path_rules.h"
#include "base/platform.h"
#include "base/sha1.h"
#include "base/strings.h"
#include "http/http_client.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/host.h"
#include "tools/common/backup_sources.h"
#include "tools/common/upload_backups.h"
#include "logger/logger.h"
#include "logger/run_record.h"
#include "tools/vault/get_secrets.h"

namespace velmor::nextcloud {

const char* const logPrefix = "[Nextcloud]";

namespace {

// The user's WebDAV root is <server>/remote.php/dav/files/<login>; the same
// file is linked as <server>/remote.php/webdav/<path>.
const char* const webdavSuffix = "dav/files";
const char* const downloadSuffix = "webdav";

const logger::Logger areaLog(logPrefix);

void info(const std::string& text) { areaLog.Info(text); }


BackupSources sourcesOf(const config::NextcloudUpload& u) {
    return {u.File, u.Dir, u.Postfix, "--file, ключ nextcloud.upload.file",
            "--dir, ключ nextcloud.upload.dir"};
}

}  // namespace

WebDav::WebDav(const config::Nextcloud& nc, std::unique_ptr<http::Transport> transport)
    : root(Sprintf("%s/remote.php/%s/%s", nc.NextcloudURL, webdavSuffix, nc.Login)),
      wireRoot(Sprintf("%s/remote.php/%s/%s", nc.NextcloudURL, webdavSuffix,
                       http::EscapeComponent(nc.Login))),
      uploadsWireRoot(Sprintf("%s/remote.php/dav/uploads/%s", nc.NextcloudURL,
                              http::EscapeComponent(nc.Login))),
      login(nc.Login),
      http(transport ? std::move(transport) : http::NewCurlTransport()),
      password_(nc.Password) {}

Result<http::Response> WebDav::Send(http::Request req) { return Send(http, std::move(req)); }

Result<http::Response> WebDav::Send(http::Client& over, http::Request req) const {
    if (req.method != "HEAD" || (!login.empty() && !password_.empty()))
        req.auth = http::BasicAuth{login, password_};
    return over.Send(req);
}

namespace {

// What the server holds for url: its size and the checksums it keeps with
// it, from a PROPFIND; a server that answers no PROPFIND is asked the size
// with HEAD. A size of -1 comes with an error.
struct StoredFile {
    std::int64_t size = -1;
    std::vector<StoredChecksum> checksums;
};

// A request of the upload that is not a chunk, asked again as dav.retries
// says after a network error or the server's passing trouble
// (retry::StatusKind); what names it in the retry line. Every other status
// comes back as it is.
Result<http::Response> sendRetried(WebDav& dav, const std::string& what, const http::Request& req) {
    http::Response answer;
    Error err = retry::Run(what, dav.retries, [](const std::string& line) { info(line); },
                           [&]() -> Error {
                               Result<http::Response> r = dav.Send(req);
                               if (r.err) return r.err;
                               const long status = r.value.status;
                               if (retry::StatusKind(status) == ErrorKind::ServerTrouble)
                                   return Errorf("%s %s: код ответа %d", req.method, req.url,
                                                 status)
                                       .As(ErrorKind::ServerTrouble)
                                       .WithRetryAfter(r.value.retryAfter());
                               answer = std::move(r.value);
                               return {};
                           });
    if (err) return {{}, err};
    return {std::move(answer), {}};
}

Result<StoredFile> storedFile(WebDav& dav, const std::string& url) {
    Result<http::Response> r =
        sendRetried(dav, "проверка файла на сервере", StoredFileRequest(url));
    if (r.err) return {{}, r.err};
    const long findStatus = r.value.status;
    if (findStatus == 207) {
        Result<std::int64_t> size = sizeFromPropfind(r.value.body);
        if (size.err) return {{}, size.err};
        return {{size.value, ParseChecksums(r.value.body)}, {}};
    }
    http::Request head;
    head.method = "HEAD";
    head.url = url;
    r = sendRetried(dav, "проверка файла на сервере", head);
    if (r.err) return {{}, r.err};
    if (r.value.status == 200 && r.value.contentLength >= 0)
        return {{r.value.contentLength, {}}, {}};
    return {{}, Errorf("сервер не сообщил размер файла (PROPFIND: код ответа %d, HEAD: %d)",
                       findStatus, r.value.status)};
}

// The SHA1 of the file at path.
Result<std::string> sha1OfFile(const std::string& path) {
    Result<platform::File> file = platform::File::OpenRead(path);
    if (file.err) return {"", file.err};
    platform::Sha1 digest;
    std::vector<char> buf(1 << 16);
    for (;;) {
        Result<std::int64_t> got = file.value.Read(buf.data(), buf.size());
        if (got.err) return {"", got.err};
        if (got.value == 0) break;
        digest.Update(buf.data(), static_cast<size_t>(got.value));
    }
    return {platform::HexDigest(digest.Final()), {}};
}

}  // namespace

Result<std::int64_t> sizeFromPropfind(const std::string& body) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    // An empty property (a 404 propstat) may come before the one with the
    // value.
    for (const XmlElement& length : FindElements(body, "getcontentlength")) {
        std::string_view number = length.inner;
        while (!number.empty() && isSpace(number.front())) number.remove_prefix(1);
        while (!number.empty() && isSpace(number.back())) number.remove_suffix(1);
        if (number.empty() ||
            !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::int64_t size = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), size);
        if (ec != std::errc() || end != number.data() + number.size())
            return {-1, Errorf("сервер сообщил недопустимый размер файла: getcontentlength "
                               "из %d цифр не помещается в 64-битное число",
                               static_cast<std::int64_t>(number.size()))};
        return {size, {}};
    }
    return {-1, Errorf("сервер не сообщил размер файла: в ответе PROPFIND нет getcontentlength")};
}

std::string RemoteFolder(const config::NextcloudUpload& upload, const std::string& host) {
    return Sprintf("PLAV/Sync/%s/%s/%s", upload.Id, host, upload.Dirname);
}

Result<config::Nextcloud> FillSecret(config::Nextcloud nc, const config::SecretSource& from) {
    Error err = vault::FillSecretFromVault(
        nc.Password.empty(), from,
        "Не указан пароль для Nextcloud и не указано использование vault для получения пароля",
        [&nc](const config::Vault& v) -> Error {
            Result<std::string> pass = vault::GetNextcloudUserPass(v);
            nc.Password = pass.value;
            return pass.err;
        });
    if (err) return {nc, err};
    info("Адрес файлообменника: " + nc.NextcloudURL);
    info("Пользователь: " + nc.Login);
    return {nc, {}};
}

Error createFolder(WebDav& dav, const std::string& foldersPath) {
    info("Родительский URL: " + dav.root);
    info("Создаваемый путь: " + foldersPath);
    std::string parent = dav.wireRoot;
    for (const std::string& piece : Split(foldersPath, '/')) {
        http::Request req;
        req.method = "MKCOL";
        req.url = parent + "/" + http::EscapeComponent(piece);
        req.headers = {{"OCS-APIRequest", "true"}};
        Result<http::Response> resp = sendRetried(dav, "создание папки " + piece, req);
        if (resp.err) return resp.err;
        const long status = resp.value.status;
        // 405: the folder is there already.
        if (status != 200 && status != 201 && status != 204 && status != 405)
            return Errorf("Ошибка создания папки %s\nОтвет сервера:\n%s", piece,
                          CutText(resp.value.body))
                .As(ErrorKind::Refused);
        info("Создали папку: " + piece);
        parent = req.url;
    }
    return {};
}

namespace {

// Compares the checksums that the server keeps for url with the file's SHA1
// and says in a line what was checked.
Error compareChecksums(const std::string& url, const StoredFile& stored, const std::string& sha1) {
    std::string types;
    for (const StoredChecksum& c : stored.checksums) {
        if (c.type == "SHA1") {
            if (c.digest != sha1)
                return Errorf("Файл %s сохранён на сервере с другой контрольной суммой: на сервере "
                              "SHA1 %s, у загружаемого файла %s",
                              url, c.digest, sha1);
            info(Sprintf("Файл на сервере проверен: размер %d байт и контрольная сумма SHA1 %s "
                         "совпадают с загружаемым",
                         stored.size, sha1));
            return {};
        }
        types += (types.empty() ? "" : ", ") + c.type;
    }
    if (types.empty())
        info(Sprintf("Файл на сервере проверен по размеру: %d байт, как у загружаемого; "
                     "контрольной суммы сервер не хранит",
                     stored.size));
    else
        info(Sprintf("Файл на сервере проверен по размеру: %d байт, как у загружаемого; "
                     "контрольной суммы SHA1 сервер не хранит (только %s)",
                     stored.size, types));
    return {};
}

// The user's folder of backups as the upload loop drives it: one WebDAV
// client for the run, built once the host is known.
class UserFolder : public Store {
public:
    UserFolder(config::Nextcloud nc, const config::SecretSource& secrets,
               TransportFactory transport, const retry::Policy& retries)
        : nc_(std::move(nc)),
          secrets_(secrets),
          transport_(std::move(transport)),
          retries_(retries) {}

    std::vector<PathPiece> PathPieces() const override {
        return {{"--login", nc_.Login, "nextcloud.login"},
                {"--id", nc_.Upload.Id, "nextcloud.upload.id"},
                {"--dirname", nc_.Upload.Dirname, "nextcloud.upload.dirname"}};
    }

    Error FillSecret() override {
        Result<config::Nextcloud> filled = nextcloud::FillSecret(std::move(nc_), secrets_);
        nc_ = std::move(filled.value);
        return filled.err;
    }

    Error Open(const std::string& host) override {
        // The logs show the paths as they were built; on the wire every
        // piece is percent-encoded, so that a "#", "?" or "%" in a name
        // reaches the server as part of that name.
        dav_.emplace(nc_, transport_ ? transport_() : nullptr);
        dav_->retries = retries_;
        folder_ = RemoteFolder(nc_.Upload, host);
        return {};
    }

    Result<Destination> Locate(const RemoteFile& file) override {
        const std::string& local = file.local;
        const std::string& name = file.remote;
        info("Имя файла для файлообменника: " + name);
        const std::string url = Sprintf("%s/%s/%s", dav_->root, folder_, name);
        info("Загрузка файла по URL: " + url);
        const std::string wireURL = Sprintf("%s/%s/%s", dav_->wireRoot, http::EscapePath(folder_),
                                            http::EscapeComponent(name));

        // A pipe or device would go out as an empty file: refused before any
        // request. A missing file is reported by the transfer itself.
        Result<platform::EntryInfo> source = platform::PathInfo(local, true);
        if (!source.err && !source.value.isRegular)
            return {{}, Errorf("Ошибка открытия файла: %w", CheckUploadSource(local))};
        return {{wireURL, url}, {}};
    }

    Error Put(const RemoteFile& file, const Destination& to) override;

    void Done() override { info("Загрузка завершена"); }

private:
    config::Nextcloud nc_;
    config::SecretSource secrets_;
    TransportFactory transport_;
    retry::Policy retries_;
    std::optional<WebDav> dav_;
    std::string folder_;
};

// Whether the server keeps a SHA1 of the file, which compareChecksums held
// against the one sent.
bool storedSha1(const StoredFile& stored) {
    return std::any_of(stored.checksums.begin(), stored.checksums.end(),
                       [](const StoredChecksum& c) { return c.type == "SHA1"; });
}

Error UserFolder::Put(const RemoteFile& file, const Destination& to) {
    WebDav& dav = *dav_;
    const std::string& local = file.local;
    const std::string& wireURL = to.place;
    const std::string& url = to.shown;
    if (Error err = createFolder(dav, folder_)) return err;
    // The file as it is now that its lock is held: its size says how it goes.
    Result<platform::EntryInfo> source = platform::PathInfo(local, true);
    bool inChunks = false;
    std::string sha1;
    if (!source.err && source.value.size > kChunkThreshold) {
        ChunkedUpload chunked(dav, transport_, areaLog);
        chunked.retries = retries_;
        Result<bool> r = chunked.Send(local, wireURL, url);
        if (r.err) return r.err;
        inChunks = r.value;
        sha1 = chunked.sha1;
    }
    if (!inChunks) {
        // A file of one chunk or less is hashed before it goes, so that
        // its checksum goes with it and the server keeps it; a larger one
        // (a server without chunked uploads) is not read twice, and its
        // checksum is only what it is compared with afterwards. Both are
        // also hashed as they are sent: a file rewritten in between does
        // not leave a checksum of other bytes on the server.
        std::vector<http::Header> headers;
        if (!source.err && source.value.size <= kChunkThreshold) {
            Result<std::string> before = sha1OfFile(local);
            if (before.err) return Errorf("Ошибка открытия файла: %w", before.err);
            sha1 = before.value;
            headers.emplace_back("OC-Checksum", "SHA1:" + sha1);
        }
        std::string sent;
        if (Error err = UploadFileToURL(dav, local, wireURL, areaLog, url, headers, &sent))
            return err;
        if (!sha1.empty() && sent != sha1)
            return Errorf("Ошибка: файл %s изменился во время загрузки: отправлено не то "
                          "содержимое, контрольная сумма которого посчитана перед отправкой",
                          local)
                .As(ErrorKind::LocalFile);
        sha1 = sent;
    }

    // The transfer fails unless the file kept the size it had when it
    // was opened; the server must now hold exactly that many bytes, and
    // the checksum it keeps (when it keeps one) must be the file's. A
    // server that acknowledged a body it did not store in full must not
    // pass as a good backup.
    Result<platform::EntryInfo> sent = platform::PathInfo(local, true);
    if (sent.err) return Errorf("Не удалось проверить загруженный файл %s: %w", local, sent.err);
    Result<StoredFile> stored = storedFile(dav, wireURL);
    if (stored.err)
        return Errorf("Не удалось проверить файл на сервере %s: %w", url, stored.err);
    if (stored.value.size != sent.value.size)
        return Errorf("Файл %s сохранён на сервере не полностью: на сервере %d байт, "
                      "отправлено %d",
                      url, stored.value.size, sent.value.size);
    if (Error err = compareChecksums(url, stored.value, sha1)) return err;

    info(Sprintf("Файл %s загружен", local));
    logger::RecordFile({"upload", local, url, sent.value.size, storedSha1(stored.value) ? "sha1" : "size",
                        storedSha1(stored.value) ? sha1 : "", sent.value.size});
    std::string link = url;
    ReplaceAll(link, Sprintf("%s/%s", webdavSuffix, nc_.Login), downloadSuffix);
    info(Sprintf("Ссылка на файл: %s", link));
    return {};
}

}  // namespace

Error Upload(Host& host, config::Nextcloud nc, const config::SecretSource& secrets,
             TransportFactory transport, const retry::Policy& retries) {
    const BackupSources sources = sourcesOf(nc.Upload);
    UserFolder folder(std::move(nc), secrets, std::move(transport), retries);
    return UploadBackups(sources, folder, host, areaLog);
}

Error Download(config::Nextcloud settings, const config::SecretSource& secrets,
               TransportFactory transport, const retry::Policy& retries) {
    Result<config::Nextcloud> checked = FillSecret(std::move(settings), secrets);
    if (checked.err) return checked.err;
    const config::Nextcloud& nc = checked.value;
    const std::string link = nc.Download.URL;
    const std::string destination = ReplacePathSeparator(nc.Download.Dest);
    info("Скачиваем файл по URL: " + link);
    info("Сохраняем в папку: " + nc.Download.Dest);
    if (!nc.Download.As.empty()) info("Сохраняем под именем: " + nc.Download.As);
    WebDav dav(nc, transport ? transport() : nullptr);
    dav.retries = retries;
    return DownloadFileByURL(dav, link, destination, nc.Download.As, areaLog,
                             nc.Download.AllowUnverified);
}

}  // namespace velmor::nextcloud

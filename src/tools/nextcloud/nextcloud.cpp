#include "tools/nextcloud/nextcloud.h"

#include "tools/nextcloud/chunked_upload.h"
#include "tools/nextcloud/download.h"
#include "tools/nextcloud/network.h"

#include <charconv>
#include <functional>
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
#include "tools/common/upload_lock.h"
#include "logger/logger.h"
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
    // Searched for by hand rather than with std::regex: libstdc++'s regex
    // recurses once per character matched, and a long run inside the tag of
    // a broken or hostile answer overflowed the stack.
    auto isNameChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    };
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    const std::string_view name = "getcontentlength";
    const std::string_view text = body;
    for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        // "<getcontentlength" or "<prefix:getcontentlength"
        size_t start = at;
        if (start > 0 && text[start - 1] == ':') {
            size_t p = start - 1;
            while (p > 0 && isNameChar(text[p - 1])) --p;
            if (p == start - 1) continue;
            start = p;
        }
        if (start == 0 || text[start - 1] != '<') continue;
        // attributes up to ">", blanks, the digits, blanks, "<"
        size_t i = text.find('>', at + name.size());
        if (i == std::string_view::npos) break;
        ++i;
        while (i < text.size() && isSpace(text[i])) ++i;
        const size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        const std::string_view number = text.substr(digits, i - digits);
        while (i < text.size() && isSpace(text[i])) ++i;
        if (number.empty() || i >= text.size() || text[i] != '<') continue;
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

Result<config::Nextcloud> checkConfigs(config::Nextcloud nc, const config::SecretSource& from) {
    if (nc.Password.empty()) {
        if (!from.UseVault)
            return {nc, Errorf("Не указан пароль для Nextcloud и не указано использование vault для "
                              "получения пароля")};
        logger::LogOutput("Указано использование Vault, получаем логин и пароль из него",
                          "[Vault]");
        if (from.ConfigFile.empty())
            return {nc, Errorf("Не указан путь до файла настроек Vault для работы")};
        Result<std::string> pass = vault::GetNextcloudUserPass(from.VaultSettings);
        nc.Password = pass.value;
        if (pass.err) return {nc, pass.err};
    }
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

}  // namespace

Error Upload(config::Nextcloud settings, const config::SecretSource& secrets,
             TransportFactory transport, const retry::Policy& retries) {
    // A "." or ".." in a folder setting would be resolved on the way and put
    // the backup outside the user's folder.
    const std::pair<const char*, std::string> pieces[] = {{"--login", settings.Login},
                                                          {"--id", settings.Upload.Id},
                                                          {"--dirname", settings.Upload.Dirname}};
    for (const auto& [flag, value] : pieces)
        if (Error err = CheckRemotePathPiece(flag, value)) return err;
    if (Error err = CheckHasSource(sourcesOf(settings.Upload))) return err;
    Result<config::Nextcloud> checked = checkConfigs(std::move(settings), secrets);
    if (checked.err) return checked.err;
    const config::Nextcloud& nc = checked.value;

    const Result<std::string> hostName = GetHostname();
    if (hostName.err) return hostName.err;
    const std::string& host = hostName.value;
    info("Имя сервера: " + host);
    // The logs show the paths as they were built; on the wire every piece is
    // percent-encoded, so that a "#", "?" or "%" in a name reaches the server
    // as part of that name.
    WebDav dav(nc, transport ? transport() : nullptr);
    dav.retries = retries;

    // Every remote name is known and checked before the first request: two
    // files on one name would leave only the second one on the server.
    if (Error err = CheckRemotePathPiece("имя сервера", host)) return err;
    Result<BackupPlan> plan = CollectBackups(sourcesOf(nc.Upload), areaLog);
    if (plan.err) return plan.err;

    const std::string folder = Sprintf("PLAV/Sync/%s/%s/%s", nc.Upload.Id, host, nc.Upload.Dirname);
    for (const RemoteFile& file : plan.value.files) {
        const std::string& local = file.local;
        const std::string& name = file.remote;
        info("Имя файла для файлообменника: " + name);
        const std::string url = Sprintf("%s/%s/%s", dav.root, folder, name);
        const std::string wireURL = Sprintf("%s/%s/%s", dav.wireRoot, http::EscapePath(folder),
                                            http::EscapeComponent(name));
        info("Загрузка файла по URL: " + url);

        // A pipe or device would go out as an empty file: refused before any
        // request. A missing file is reported by the transfer itself.
        Result<platform::EntryInfo> source = platform::PathInfo(local, true);
        if (!source.err && !source.value.isRegular)
            return Errorf("Ошибка открытия файла: %w", CheckUploadSource(local));

        // One run at a time per remote file on this computer (upload_lock.h).
        Result<platform::FileLock> lock =
            LockDestination(wireURL, url, [](const std::string& line) { info(line); });
        if (lock.err) return lock.err;
        if (Error err = createFolder(dav, folder)) return err;
        bool inChunks = false;
        std::string sha1;
        if (!source.err && source.value.size > kChunkThreshold) {
            ChunkedUpload chunked(dav, transport, areaLog);
            chunked.retries = retries;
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
        std::string link = url;
        ReplaceAll(link, Sprintf("%s/%s", webdavSuffix, nc.Login), downloadSuffix);
        info(Sprintf("Ссылка на файл: %s", link));
    }
    if (Error err = NothingFound(plan.value.emptyFolders, plan.value.files.size())) return err;
    info("Загрузка завершена");
    return {};
}

Error Download(config::Nextcloud settings, const config::SecretSource& secrets,
               TransportFactory transport, const retry::Policy& retries) {
    Result<config::Nextcloud> checked = checkConfigs(std::move(settings), secrets);
    if (checked.err) return checked.err;
    const config::Nextcloud& nc = checked.value;
    const std::string link = nc.Download.URL;
    const std::string destination = ReplacePathSeparator(nc.Download.Dest);
    info("Скачиваем файл по URL: " + link);
    info("Сохраняем в папку: " + nc.Download.Dest);
    WebDav dav(nc, transport ? transport() : nullptr);
    dav.retries = retries;
    return DownloadFileByURL(dav, link, destination, areaLog);
}

}  // namespace velmor::nextcloud

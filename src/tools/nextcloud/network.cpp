#include "tools/nextcloud/network.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/common/files_and_folders.h"
#include "tools/common/part_file.h"
#include "http/http_client.h"
#include "base/path_rules.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/strings.h"
#include "tools/common/progress.h"
#include "tools/common/retry.h"
#include "base/sha1.h"
#include "logger/logger.h"

namespace velmor::nextcloud {

Error CheckUploadSource(const std::string& path) {
    Result<platform::EntryInfo> info = platform::PathInfo(path, true);
    if (info.err) return info.err;
    if (!info.value.isRegular)
        return Errorf("%s не обычный файл (папка, канал или устройство): загружаются только "
                      "обычные файлы",
                      path);
    return {};
}

Error HeadRefusal(long status, const std::string& u, const std::string& login) {
    // The server's own status stays in the text that an administrator may
    // have learnt to look for; the sentence before it names the cause.
    const Error answered =
        Errorf("Авторизация для получения размера файла не удалась. Код возврата: %d \n", status);
    if (status == 404)
        return Errorf("Файл не найден на сервере: %s (код ответа 404)", u);
    if (status == 401 && login.empty())
        return Errorf("Сервер требует логин и пароль, а логин не указан: %w", answered);
    if (status == 401)
        return Errorf("Сервер не принял логин %q или пароль: %w", login, answered);
    return answered;
}

Result<http::Response> HeadByURL(WebDav& dav, const std::string& u, const logger::Logger& log) {
    if (Error err = http::CheckURL(u))
        return {{}, Errorf("Не удалось получить данные по адресу %s Ошибка: %w", u, err)};
    http::Request req;
    req.method = "HEAD";
    req.url = u;
    http::Response answer;
    Error err = retry::Run(
        "запрос размера файла", dav.retries, [&log](const std::string& line) { log.Info(line); },
        [&]() -> Error {
            Result<http::Response> resp = dav.Send(req);
            if (resp.err) return resp.err;
            if (resp.value.status != 200)
                return HeadRefusal(resp.value.status, u, dav.login)
                    .As(retry::StatusKind(resp.value.status))
                    .WithRetryAfter(resp.value.retryAfter());
            answer = std::move(resp.value);
            return {};
        });
    if (err.kind() == ErrorKind::Refused) return {{}, err};
    if (err) return {{}, Errorf("Не удалось получить размер файла: %w", err)};
    return {std::move(answer), {}};
}

Result<std::int64_t> GetFileSizeByURL(WebDav& dav, const std::string& u, const logger::Logger& log) {
    Result<http::Response> head = HeadByURL(dav, u, log);
    if (head.err) return {0, head.err};
    return {head.value.contentLength, {}};
}

Result<std::string> GetFilenameFromURL(const std::string& u) {
    Result<std::string> path = http::DecodedPath(u);
    if (path.err) return {"", path.err};
    return {path.value.substr(path.value.rfind('/') + 1), {}};
}

Error UploadFileToURL(WebDav& dav, const std::string& path, const std::string& link,
                      const logger::Logger& log, const std::string& shownLink,
                      const std::vector<http::Header>& headers, std::string* sha1) {
    // Checked before opening: opening a pipe would wait for a writer, and a
    // device or pipe reports no size, so it would go out as an empty file.
    if (Error err = CheckUploadSource(path)) return Errorf("Ошибка открытия файла: %w", err);
    Result<platform::File> openedFile = platform::File::OpenRead(path);
    if (openedFile.err) return Errorf("Ошибка открытия файла: %w", openedFile.err);
    platform::File file = std::move(openedFile.value);
    log.Info("Используем файл: " + path);

    Result<platform::FileIdentity> opened = file.Identity();
    if (opened.err) return Errorf("Ошибка: %w", opened.err);
    const std::int64_t total = opened.value.size;

    // The file is sent with the length it had when it was opened. One that
    // grew meanwhile (still being written) would arrive cut short, so that is
    // an error; one that shrank fails in the HTTP layer. One rewritten in
    // place keeps its size but not its times: checked once the last byte is
    // read and before it goes out, so that the request never completes.
    std::int64_t handed = 0;
    Error readErr;
    auto source = [&](char* buf, size_t n) -> Result<std::int64_t> {
        Result<std::int64_t> r = file.Read(buf, n);
        if (r.err) return r;
        handed += r.value;
        if (handed == total && r.value > 0) {
            Result<platform::FileIdentity> now = file.Identity();
            if (now.err) return {0, now.err};
            if (!(now.value == opened.value))
                return {0, Errorf("файл %s изменился во время загрузки: он перезаписан", path)};
            char probe;
            Result<std::int64_t> more = file.Read(&probe, 1);
            if (more.err) return more;
            if (more.value > 0)
                return {0, Errorf("файл %s изменился во время загрузки: он больше %d байт", path,
                                  total)};
        }
        return r;
    };
    log.Info("Загрузка по URL: " + (shownLink.empty() ? link : shownLink));
    if (Error err = http::CheckURL(link)) return Errorf("Ошибка: %w", err);

    // A stop request (Ctrl+C, a service stop) ends the request in flight,
    // and the run with a logged failure, as every other transfer's does.
    platform::InterruptScope interruptible;

    // Every attempt sends the file from its first byte, and hashes it anew.
    std::optional<platform::Sha1> digest;
    Error failed = retry::Run(
        "загрузка файла", dav.retries, [&log](const std::string& line) { log.Info(line); },
        [&]() -> Error {
            handed = 0;
            readErr = {};
            if (Error err = file.Seek(0))
                return Errorf("PUT %s: %w", link, err).As(ErrorKind::LocalFile);
            digest.reset();
            digest.emplace();
            progress::CountingReader reader(source, total, progress::Output::StdErr());
            http::Request req;
            req.method = "PUT";
            req.url = link;
            req.headers = headers;
            req.bodyLength = total;
            req.bodyReader = [&](char* buf, size_t n) -> std::int64_t {
                Result<std::int64_t> r = reader.Read(buf, n);
                if (r.err) {
                    readErr = r.err;
                    return -1;
                }
                if (r.value > 0) digest->Update(buf, static_cast<size_t>(r.value));
                return r.value;
            };
            // A rejected upload's answer is shown; only its head is kept,
            // however much the server sends.
            TextHead answer;
            req.sink = [&answer](const char* data, size_t n) {
                answer.Append(std::string_view(data, n));
                return true;
            };
            Result<http::Response> resp = dav.Send(req);
            if (resp.err) {
                reader.Interrupt();
                return readErr ? Errorf("PUT %s: %w", link, readErr).As(ErrorKind::LocalFile)
                               : resp.err;
            }
            const long status = resp.value.status;
            if (status == 200 || status == 201 || status == 204) {
                reader.Finish();
                return {};
            }
            reader.Interrupt();
            const ErrorKind kind = retry::StatusKind(status);
            // The server's passing trouble names its status: an answer
            // without a body would say nothing in the retry line.
            const std::string text = answer.Text();
            const Error why = kind != ErrorKind::ServerTrouble
                                  ? Errorf("Ответ сервера:\n%s", text)
                              : text.empty() ? Errorf("код ответа %d", status)
                                             : Errorf("код ответа %d\nОтвет сервера:\n%s", status,
                                                      text);
            return why.As(kind).WithRetryAfter(resp.value.retryAfter());
        });
    if (failed) {
        if (failed.kind() == ErrorKind::Refused) return failed;
        if (failed.kind() == ErrorKind::Interrupted)
            return Errorf("Ошибка: загрузка файла %s прервана по сигналу остановки: %w", path,
                          failed);
        return Errorf("Ошибка: %w", failed);
    }
    // The server holds the bytes as they were read. A file rewritten after
    // its last byte went out is no longer what the server holds, and the
    // upload must not pass as a copy of it.
    Result<platform::FileIdentity> now = file.Identity();
    if (now.err) return Errorf("Ошибка: %w", now.err);
    if (!(now.value == opened.value))
        return Errorf("Ошибка: файл %s изменился во время загрузки: он перезаписан после "
                      "отправки, на сервере прежнее содержимое",
                      path)
            .As(ErrorKind::LocalFile);
    (void)file.Close();
    if (sha1 != nullptr) *sha1 = platform::HexDigest(digest->Final());
    return {};
}

}  // namespace velmor::nextcloud

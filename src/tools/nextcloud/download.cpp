#include "tools/nextcloud/download.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/paths.h"
#include "base/platform.h"
#include "base/strings.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/progress.h"
#include "tools/common/retry.h"
#include "tools/nextcloud/checksum.h"
#include "tools/nextcloud/network.h"

namespace velmor::nextcloud {

namespace {

bool successStatus(long status) { return status >= 200 && status <= 299; }

// Why name cannot be saved as one file inside the destination folder, or no
// error. The name comes from the server's URL: a separator, a drive colon or
// a dot name would put the file somewhere else than the folder given.
Error checkPlainName(const std::string& name) {
    if (name == "." || name == "..") return Errorf("недопустимое имя файла %q", name);
    for (unsigned char ch : name) {
        if (ch == '/' || ch == '\\' || ch == ':' || ch < 0x20 || ch == 0x7f)
            return Errorf("недопустимое имя файла %q: в нём есть разделитель пути, двоеточие или "
                          "управляющий символ",
                          name);
    }
    return {};
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::int64_t> number(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::vector<StoredChecksum> checksumsOf(const http::Response& answer) {
    return ChecksumsFromHeader(answer.header("OC-Checksum").value_or(""));
}

std::string typesOf(const std::vector<StoredChecksum>& sums) {
    std::string types;
    for (const StoredChecksum& c : sums) types += (types.empty() ? "" : ", ") + c.type;
    return types;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (!value.starts_with(unit)) return std::nullopt;
    value.remove_prefix(unit.size());
    const size_t dash = value.find('-'), slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = number(value.substr(0, dash));
    const auto last = number(value.substr(dash + 1, slash - dash - 1));
    const auto total = number(value.substr(slash + 1));
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

std::string StrongETag(const http::Response& answer) {
    const std::optional<std::string> tag = answer.header("ETag");
    if (!tag || tag->empty() || tag->starts_with("W/")) return "";
    return *tag;
}

TakenAnswer TakeAnswer(const http::Response& head, std::int64_t have,
                       const std::optional<PartRecord>& record, bool asked) {
    if (head.status == 206) {
        const std::optional<std::string> value = head.header("Content-Range");
        const std::optional<ContentRange> range = ParseContentRange(value.value_or(""));
        if (asked && record && range && range->first == have && range->last + 1 == range->total &&
            range->total == record->size)
            return {Take::Append, ""};
        return {Take::Wrong, Sprintf("сервер прислал не ту часть файла: Content-Range %q, а "
                                     "запрошено продолжение с байта %d",
                                     value.value_or(""), have)};
    }
    if (have == 0 || !asked) return {Take::FromStart, ""};
    const std::string tag = StrongETag(head);
    if (record && !tag.empty() && tag == record->etag)
        return {Take::FromStart,
                Sprintf("Сервер не поддерживает докачку: на запрос продолжения с байта %d он "
                        "прислал файл целиком; скачиваем файл заново с начала",
                        have)};
    return {Take::FromStart,
            Sprintf("Файл на сервере изменился после прерванного скачивания (ETag %s, был %s): "
                    "скачанные ранее %d байт не подходят, скачиваем файл заново с начала",
                    tag.empty() ? "не указан" : tag, record ? record->etag : "", have)};
}

Error DownloadFileByURL(WebDav& dav, const std::string& u, const std::string& dest,
                        const logger::Logger& log) {
    Result<http::Response> head = HeadByURL(dav, u, log);
    if (head.err) return head.err;
    const std::int64_t size = head.value.contentLength;
    Result<std::string> name = GetFilenameFromURL(u);
    if (name.err) return name.err;
    const std::string target = JoinNative(dest, name.value);

    progress::DownloadBar bar(size, progress::Output::StdErr());
    bar.Start();

    auto createFailed = [&](const Error& cause) {
        bar.Finish();
        return Errorf("Не удалось создать файл для сохранения данных %s. Ошибка: %w", target,
                      cause);
    };
    auto loadFailed = [&](const Error& cause) {
        bar.Finish();
        return Errorf("Не удалось загрузить файл по адресу %s Ошибка: %w", u, cause);
    };

    // An empty name leaves the folder itself as the target.
    std::error_code ec;
    if (!name.value.empty())
        if (Error err = checkPlainName(name.value)) return createFailed(err);
    if (name.value.empty() || std::filesystem::is_directory(U8Path(target), ec))
        return createFailed(Errorf("%s: это папка, а не файл", target));

    // Ctrl+C or SIGTERM from here on fails the transfer; part's destructor
    // then removes the temporary file, or keeps it for the next run.
    platform::InterruptScope interruptible;
    if (Error err = http::CheckURL(u)) {
        bar.Finish();
        return Errorf("Не удалось получить данные по адресу %s Ошибка: %w", u, err);
    }

    // The digest computed on the way is of the type the HEAD named.
    const std::vector<StoredChecksum> headSums = checksumsOf(head.value);
    const StoredChecksum* computable = ComputableChecksum(headSums);
    const std::string hashType = computable ? computable->type : "";

    PartFile part;
    const std::string etag = StrongETag(head.value);
    if (std::optional<Leftover> left = ClaimLeftover(dest, u, nowSeconds())) {
        if (part.Adopt(*left)) {
            // Unreadable: started over below.
        } else if (etag.empty()) {
            log.Info(Sprintf("Сервер не назвал сильный ETag файла: скачанные ранее %d байт "
                             "продолжить нельзя, скачиваем файл заново с начала",
                             part.Bytes()));
            if (Error err = part.Create(dest)) return createFailed(err);
        } else if (left->record.etag != etag || left->record.size != size) {
            log.Info(Sprintf("Файл на сервере изменился после прерванного скачивания: скачанные "
                             "ранее %d байт не подходят, скачиваем файл заново с начала",
                             part.Bytes()));
            if (Error err = part.Create(dest)) return createFailed(err);
        } else if (part.Bytes() > 0) {
            log.Info(Sprintf("Продолжаем прерванное скачивание: %d байт из %d уже скачаны, "
                             "запрашиваем остальные",
                             part.Bytes(), size));
        }
    }
    if (!part.Open())
        if (Error err = part.Create(dest)) return createFailed(err);

    std::optional<TrailingHasher> hasher;
    auto startHasher = [&] {
        hasher.reset();
        if (!hashType.empty()) {
            hasher.emplace(hashType, part.Path());
            hasher->Reached(part.Bytes());
        }
    };
    startHasher();
    bar.Add(part.Bytes());

    // Drops the bytes on disk: the body that follows is the whole file.
    Error createErr;
    auto startOver = [&]() -> bool {
        bar.Add(-part.Bytes());
        hasher.reset();
        if (Error err = part.Create(dest)) {
            createErr = err;
            return false;
        }
        startHasher();
        return true;
    };

    http::Response answer;
    const bool complete = part.HasRecord() && size >= 0 && part.Bytes() == size;
    Error failed;
    if (complete) {
        // Cut after its last byte: nothing is left to ask for.
        answer = head.value;
        answer.status = 206;
    } else {
        failed = retry::Run(
            "скачивание файла", dav.retries, [&log](const std::string& line) { log.Info(line); },
            [&]() -> Error {
                // Bytes of an earlier attempt that named no ETag cannot be
                // continued.
                if (part.Bytes() > 0 && !part.HasRecord() && !startOver()) return createErr;
                const std::int64_t have = part.Bytes();
                const bool asked = have > 0;
                http::Request req;
                req.method = "GET";
                req.url = u;
                if (asked)
                    req.headers = {{"Range", Sprintf("bytes=%d-", have)},
                                   {"If-Range", part.Record()->etag}};
                bool taking = false, headSeen = false;
                Error wrong, writeErr;
                req.onHead = [&](const http::Response& h) {
                    headSeen = true;
                    // The body of a refusal is not the file's.
                    if (!successStatus(h.status)) return true;
                    const TakenAnswer taken = TakeAnswer(h, part.Bytes(), part.Record(), asked);
                    if (taken.take == Take::Wrong) {
                        wrong = Errorf("%s", taken.line).As(ErrorKind::ServerTrouble);
                        part.DropRecord();
                        return false;
                    }
                    if (taken.take == Take::FromStart) {
                        if (!taken.line.empty()) log.Info(taken.line);
                        if (part.Bytes() > 0 && !startOver()) return false;
                        // The record goes to disk before the first byte it
                        // speaks of.
                        const std::string tag = StrongETag(h);
                        if (tag.empty() || h.contentLength < 0 ||
                            part.WriteRecord({u, tag, h.contentLength}))
                            part.DropRecord();
                    }
                    taking = true;
                    return true;
                };
                req.sink = [&](const char* data, size_t n) {
                    if (!taking) return true;
                    if (Error err = part.Write(data, n)) {
                        writeErr = err;
                        return false;
                    }
                    bar.Add(static_cast<std::int64_t>(n));
                    if (hasher) hasher->Reached(part.Bytes());
                    return true;
                };
                Result<http::Response> resp = dav.Send(req);
                if (createErr) return createErr;
                if (wrong) return wrong;
                if (writeErr) return writeErr.As(ErrorKind::LocalFile);
                if (resp.err) return resp.err;
                // An answer without a body reached no sink.
                if (!headSeen && !req.onHead(resp.value)) return createErr ? createErr : wrong;
                if (!successStatus(resp.value.status))
                    return Errorf("код ответа %d", resp.value.status)
                        .As(retry::StatusKind(resp.value.status))
                        .WithRetryAfter(resp.value.retryAfter());
                answer = resp.value;
                return {};
            });
    }
    if (createErr) return createFailed(createErr);
    if (failed) {
        // Cut short by the network, the server's passing trouble or a stop:
        // what arrived stays for the next run.
        const ErrorKind kind = failed.kind();
        if ((kind == ErrorKind::Network || kind == ErrorKind::ServerTrouble ||
             kind == ErrorKind::Interrupted || platform::Interrupted()) &&
            part.HasRecord() && part.Bytes() > 0) {
            part.Keep();
            Error err = loadFailed(failed);
            log.Info(Sprintf("Скачанные %d байт из %d остаются во временном файле %s: следующий "
                             "запуск в эту папку продолжит скачивание",
                             part.Bytes(), part.Record()->size, part.Path()));
            return err;
        }
        return loadFailed(failed);
    }

    // HEAD and GET must speak of the same file: a GET that announces another
    // length (the file changed in between, or the server lost part of it)
    // would leave a file under the target's name that is not the one asked
    // for, however completely its own body arrived.
    const std::int64_t total = answer.status == 206 && part.HasRecord()
                                   ? part.Record()->size
                                   : (answer.contentLength >= 0 ? answer.contentLength : size);
    if (size >= 0 && total >= 0 && total != size)
        return loadFailed(Errorf("сервер сообщил размер файла %d байт, а передаёт %d", size, total));
    if (total >= 0 && part.Bytes() != total)
        return loadFailed(Errorf("получено %d байт из %d", part.Bytes(), total));

    // The checksum of the answer describes its body; the HEAD's stands in
    // when the GET names none. One of another type than the one computed on
    // the way is computed from the disk now.
    std::vector<StoredChecksum> sums = checksumsOf(answer);
    if (sums.empty()) sums = headSums;
    const StoredChecksum* expected = ComputableChecksum(sums);
    std::string line;
    if (expected) {
        if (!hasher || hasher->Type() != expected->type) {
            hasher.emplace(expected->type, part.Path());
        }
        hasher->Reached(part.Bytes());
        Result<std::string> digest = hasher->Finish();
        hasher.reset();
        if (digest.err)
            return loadFailed(Errorf("не удалось прочитать скачанное для проверки: %w", digest.err)
                                  .As(ErrorKind::LocalFile));
        if (!SameDigest(expected->type, expected->digest, digest.value))
            return loadFailed(Errorf("скачанный файл %s не совпадает с файлом на сервере: "
                                     "контрольная сумма %s на сервере %s, у скачанного %s; "
                                     "скачанное удалено, прежний файл не тронут",
                                     target, expected->type, expected->digest, digest.value));
        line = total >= 0 ? Sprintf("Скачанный файл проверен: размер %d байт и контрольная сумма "
                                    "%s %s совпадают с файлом на сервере",
                                    part.Bytes(), expected->type, digest.value)
                          : Sprintf("Скачанный файл проверен по контрольной сумме: %s %s "
                                    "совпадает с файлом на сервере; размера сервер не сообщил",
                                    expected->type, digest.value);
    } else if (total >= 0) {
        line = sums.empty()
                   ? Sprintf("Скачанный файл проверен по размеру: %d байт, как на сервере; "
                             "контрольной суммы сервер не сообщил",
                             part.Bytes())
                   : Sprintf("Скачанный файл проверен по размеру: %d байт, как на сервере; "
                             "контрольную сумму сервера (%s) проверить нечем: такой тип не "
                             "поддерживается",
                             part.Bytes(), typesOf(sums));
    } else {
        line = "Скачанный файл не проверен: сервер не сообщил ни размера, ни контрольной суммы";
    }
    hasher.reset();
    if (Error err = part.Commit(target)) return createFailed(err);

    bar.Finish();
    log.Info(line);
    log.Info(Sprintf("Файл %s размером %d успешно загружен по пути %s", u, size, target));
    return {};
}

}  // namespace velmor::nextcloud

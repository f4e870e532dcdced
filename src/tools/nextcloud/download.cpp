#include "tools/nextcloud/download.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/paths.h"
#include "base/platform.h"
#include "base/strings.h"
#include "logger/run_record.h"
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

namespace {

// One download's temporary file, its digest and its progress across the
// attempts of one run.
class Transfer {
public:
    Transfer(WebDav& dav, const std::string& u, const std::string& dest,
             const http::Response& head, progress::DownloadBar& bar, const logger::Logger& log)
        : dav_(dav), u_(u), dest_(dest), head_(head), size_(head.contentLength),
          headSums_(checksumsOf(head)), bar_(bar), log_(log) {
        // The digest computed on the way is of the type the HEAD named.
        if (const StoredChecksum* c = ComputableChecksum(headSums_)) hashType_ = c->type;
    }

    // Takes over what a cut run left for this address, or starts a new file.
    Error Begin();
    // The GET, asked again as dav.retries says; nothing when the kept file is
    // whole already.
    Error Fetch();
    // After a failed Fetch: keeps the temporary file for the next run when
    // the download was cut (the network, the server's passing trouble, a
    // stop) and says so in a line after the error's own.
    Error KeepIfCut(Error failed, const std::function<Error(const Error&)>& wrap);
    // Checks the size and the checksum; the line that says what was checked.
    // target names the file in the error of a checksum that differs.
    Result<std::string> Check(const std::string& target);
    Error Commit(const std::string& target) {
        hasher_.reset();
        return part_.Commit(target);
    }
    const Error& CreateError() const { return createErr_; }
    // What Check compared, as the run's summary names it: the checksum's
    // type in lower case ("sha1", "md5", ...) and its value, or "size".
    std::pair<std::string, std::string> Checked() const {
        std::vector<StoredChecksum> sums = checksumsOf(answer_);
        if (sums.empty()) sums = headSums_;
        const StoredChecksum* c = ComputableChecksum(sums);
        if (!c) return {"size", ""};
        std::string type = c->type;
        for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return {type, c->digest};
    }
    // The bytes this run fetched (a continued download's earlier ones left out).
    std::int64_t Moved() const { return part_.Bytes() - earlier_; }

private:
    void startHasher();
    bool startOver();
    Error attempt();
    bool takeHead(const http::Response& h, bool asked, Error& wrong);
    Result<std::string> digestOf(const std::string& type);

    WebDav& dav_;
    const std::string& u_;
    const std::string& dest_;
    const http::Response& head_;
    const std::int64_t size_;
    const std::vector<StoredChecksum> headSums_;
    progress::DownloadBar& bar_;
    const logger::Logger& log_;
    std::string hashType_;
    PartFile part_;
    std::optional<TrailingHasher> hasher_;  // after part_: it goes first
    http::Response answer_;
    Error createErr_;
    std::int64_t earlier_ = 0;  // bytes a cut run left, taken over by Begin
};

Error Transfer::Begin() {
    const std::string etag = StrongETag(head_);
    if (std::optional<Leftover> left = ClaimLeftover(dest_, u_, nowSeconds())) {
        if (part_.Adopt(*left)) {
            // Unreadable: started over below.
        } else if (etag.empty()) {
            log_.Info(Sprintf("Сервер не назвал сильный ETag файла: скачанные ранее %d байт "
                              "продолжить нельзя, скачиваем файл заново с начала",
                              part_.Bytes()));
            if (Error err = part_.Create(dest_)) return err;
        } else if (left->record.etag != etag || left->record.size != size_) {
            log_.Info(Sprintf("Файл на сервере изменился после прерванного скачивания: "
                              "скачанные ранее %d байт не подходят, скачиваем файл заново с "
                              "начала",
                              part_.Bytes()));
            if (Error err = part_.Create(dest_)) return err;
        } else if (part_.Bytes() > 0) {
            log_.Info(Sprintf("Продолжаем прерванное скачивание: %d байт из %d уже скачаны, "
                              "запрашиваем остальные",
                              part_.Bytes(), size_));
        }
    }
    if (!part_.Open())
        if (Error err = part_.Create(dest_)) return err;
    earlier_ = part_.Bytes();
    startHasher();
    bar_.Add(part_.Bytes());
    return {};
}

void Transfer::startHasher() {
    hasher_.reset();
    if (hashType_.empty()) return;
    // The bytes on disk are hashed from the file, the body that follows
    // from its pieces on their way to the file.
    hasher_.emplace(hashType_, part_.Path(), part_.Bytes(),
                    [this](const char* data, size_t size) { return part_.Write(data, size); });
}

// Drops the bytes on disk: the body that follows is the whole file.
bool Transfer::startOver() {
    bar_.Add(-part_.Bytes());
    hasher_.reset();
    if (Error err = part_.Create(dest_)) {
        createErr_ = err;
        return false;
    }
    startHasher();
    return true;
}

Error Transfer::Fetch() {
    if (part_.HasRecord() && size_ >= 0 && part_.Bytes() == size_) {
        // Cut after its last byte: nothing is left to ask for.
        answer_ = head_;
        answer_.status = 206;
        return {};
    }
    return retry::Run("скачивание файла", dav_.retries,
                      [this](const std::string& line) { log_.Info(line); },
                      [this] { return attempt(); });
}

// How the head of an answer is taken before its body reaches the disk;
// false stops the transfer (wrong says why, or createErr_).
bool Transfer::takeHead(const http::Response& h, bool asked, Error& wrong) {
    // The body of a refusal is not the file's: it is not written.
    if (!successStatus(h.status)) return true;
    const TakenAnswer taken = TakeAnswer(h, part_.Bytes(), part_.Record(), asked);
    if (taken.take == Take::Wrong) {
        wrong = Errorf("%s", taken.line).As(ErrorKind::ServerTrouble);
        part_.DropRecord();
        return false;
    }
    if (taken.take == Take::FromStart) {
        if (!taken.line.empty()) log_.Info(taken.line);
        if (part_.Bytes() > 0 && !startOver()) return false;
        // The record goes to disk before the first byte it speaks of. A body
        // of another length than the HEAD named is not continued: its rest
        // could never make the file the HEAD spoke of.
        const std::string tag = StrongETag(h);
        if (tag.empty() || h.contentLength < 0 || (size_ >= 0 && h.contentLength != size_) ||
            part_.WriteRecord({u_, tag, h.contentLength}))
            part_.DropRecord();
    }
    return true;
}

Error Transfer::attempt() {
    // Bytes of an earlier attempt that named no ETag cannot be continued.
    if (part_.Bytes() > 0 && !part_.HasRecord() && !startOver()) return createErr_;
    const bool asked = part_.Bytes() > 0;
    http::Request req;
    req.method = "GET";
    req.url = u_;
    if (asked)
        req.headers = {{"Range", Sprintf("bytes=%d-", part_.Bytes())},
                       {"If-Range", part_.Record()->etag}};
    bool taking = false, headSeen = false;
    Error wrong, writeErr;
    req.onHead = [&](const http::Response& h) {
        headSeen = true;
        taking = successStatus(h.status);
        return takeHead(h, asked, wrong);
    };
    req.sink = [&](const char* data, size_t n) {
        if (!taking) return true;
        if (Error err = hasher_ ? hasher_->Write(data, n) : part_.Write(data, n)) {
            writeErr = err;
            return false;
        }
        bar_.Add(static_cast<std::int64_t>(n));
        return true;
    };
    Result<http::Response> resp = dav_.Send(req);
    // What the hasher holds of the body goes to the file however the answer
    // ended: a cut one is continued from the bytes on disk.
    if (hasher_ && !writeErr)
        if (Error err = hasher_->Flush()) writeErr = err;
    if (createErr_) return createErr_;
    if (wrong) return wrong;
    if (writeErr) return writeErr.As(ErrorKind::LocalFile);
    if (resp.err) return resp.err;
    // An answer without a body reached no sink.
    if (!headSeen && !req.onHead(resp.value)) return createErr_ ? createErr_ : wrong;
    if (!successStatus(resp.value.status))
        return Errorf("код ответа %d", resp.value.status)
            .As(retry::StatusKind(resp.value.status))
            .WithRetryAfter(resp.value.retryAfter());
    answer_ = resp.value;
    return {};
}

Error Transfer::KeepIfCut(Error failed, const std::function<Error(const Error&)>& wrap) {
    const ErrorKind kind = failed.kind();
    const bool cut = kind == ErrorKind::Network || kind == ErrorKind::ServerTrouble ||
                     kind == ErrorKind::Interrupted || platform::Interrupted();
    if (!cut || !part_.HasRecord() || part_.Bytes() == 0) return wrap(failed);
    part_.Keep();
    Error err = wrap(failed);
    log_.Info(Sprintf("Скачанные %d байт из %d остаются во временном файле %s: следующий "
                      "запуск в эту папку продолжит скачивание",
                      part_.Bytes(), part_.Record()->size, part_.Path()));
    return err;
}

// The digest of the whole temporary file: the one computed on the way, or
// (another type) read from the disk now.
Result<std::string> Transfer::digestOf(const std::string& type) {
    if (!hasher_ || hasher_->Type() != type) hasher_.emplace(type, part_.Path(), part_.Bytes());
    Result<std::string> digest = hasher_->Finish(part_.Bytes());
    hasher_.reset();
    return digest;
}

Result<std::string> Transfer::Check(const std::string& target) {
    // HEAD and GET must speak of the same file: a GET that announces another
    // length (the file changed in between, or the server lost part of it)
    // would leave a file under the target's name that is not the one asked
    // for, however completely its own body arrived.
    const std::int64_t total = answer_.status == 206 && part_.HasRecord()
                                   ? part_.Record()->size
                                   : (answer_.contentLength >= 0 ? answer_.contentLength : size_);
    if (size_ >= 0 && total >= 0 && total != size_)
        return {"", Errorf("сервер сообщил размер файла %d байт, а передаёт %d", size_, total)};
    if (total >= 0 && part_.Bytes() != total)
        return {"", Errorf("получено %d байт из %d", part_.Bytes(), total)};

    // The checksum of the answer describes its body; the HEAD's stands in
    // when the GET names none.
    std::vector<StoredChecksum> sums = checksumsOf(answer_);
    if (sums.empty()) sums = headSums_;
    const StoredChecksum* expected = ComputableChecksum(sums);
    if (!expected) {
        hasher_.reset();
        if (total < 0)
            return {"Скачанный файл не проверен: сервер не сообщил ни размера, ни контрольной "
                    "суммы",
                    {}};
        if (sums.empty())
            return {Sprintf("Скачанный файл проверен по размеру: %d байт, как на сервере; "
                            "контрольной суммы сервер не сообщил",
                            part_.Bytes()),
                    {}};
        return {Sprintf("Скачанный файл проверен по размеру: %d байт, как на сервере; "
                        "контрольную сумму сервера (%s) проверить нечем: такой тип не "
                        "поддерживается",
                        part_.Bytes(), typesOf(sums)),
                {}};
    }
    Result<std::string> digest = digestOf(expected->type);
    if (digest.err)
        return {"", Errorf("не удалось прочитать скачанное для проверки: %w", digest.err)
                        .As(ErrorKind::LocalFile)};
    if (!SameDigest(expected->type, expected->digest, digest.value))
        return {"", Errorf("скачанный файл %s не совпадает с файлом на сервере: контрольная "
                           "сумма %s на сервере %s, у скачанного %s; скачанное удалено, прежний "
                           "файл не тронут",
                           target, expected->type, expected->digest, digest.value)};
    if (total < 0)
        return {Sprintf("Скачанный файл проверен по контрольной сумме: %s %s совпадает с "
                        "файлом на сервере; размера сервер не сообщил",
                        expected->type, digest.value),
                {}};
    return {Sprintf("Скачанный файл проверен: размер %d байт и контрольная сумма %s %s "
                    "совпадают с файлом на сервере",
                    part_.Bytes(), expected->type, digest.value),
            {}};
}

}  // namespace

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

    // Ctrl+C or SIGTERM from here on fails the transfer; the temporary file
    // then goes, or stays for the next run (Transfer::KeepIfCut).
    platform::InterruptScope interruptible;
    if (Error err = http::CheckURL(u)) {
        bar.Finish();
        return Errorf("Не удалось получить данные по адресу %s Ошибка: %w", u, err);
    }

    Transfer transfer(dav, u, dest, head.value, bar, log);
    if (Error err = transfer.Begin()) return createFailed(err);
    if (Error failed = transfer.Fetch()) {
        if (transfer.CreateError()) return createFailed(transfer.CreateError());
        return transfer.KeepIfCut(failed, loadFailed);
    }
    Result<std::string> checked = transfer.Check(target);
    if (checked.err) return loadFailed(checked.err);
    if (Error err = transfer.Commit(target)) return createFailed(err);

    bar.Finish();
    log.Info(checked.value);
    log.Info(Sprintf("Файл %s размером %d успешно загружен по пути %s", u, size, target));
    logger::RecordFile({"download", target, u, size, transfer.Checked().first,
                        transfer.Checked().second, transfer.Moved()});
    return {};
}

}  // namespace velmor::nextcloud

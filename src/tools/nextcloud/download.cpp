#include "tools/nextcloud/download.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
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

// A download that nothing could check is kept whole for the next run under a
// record whose ETag field holds this mark before the version's name (see
// versionOf). A cut download's record holds the server's strong ETag, which
// starts with a quote, so the two never meet; this one is never continued
// with If-Range, only taken as it is.
constexpr std::string_view kUnverifiedMark = "unverified ";

// What names the version of the file that an answer speaks of, so that a
// later run can tell it again: its strong ETag, else its Last-Modified; empty
// when it names neither.
std::string versionOf(const http::Response& answer) {
    if (std::string tag = StrongETag(answer); !tag.empty()) return tag;
    const std::string modified = TrimSpace(answer.header("Last-Modified").value_or(""));
    return modified.empty() ? "" : "Last-Modified " + modified;
}

// Why a GET was not answered with the file, by its status.
Error getRefusal(long status, const std::string& u, const std::string& login) {
    if (status == 404) return Errorf("Файл не найден на сервере: %s (код ответа 404)", u);
    if (status == 401)
        return Errorf("Сервер не принял логин %q или пароль (код ответа 401)", login);
    return Errorf("код ответа %d", status);
}

}  // namespace

bool HtmlInPlaceOfFile(const http::Response& answer, const std::string& name) {
    const std::string type = answer.header("Content-Type").value_or("");
    const std::string media = TrimSpace(std::string_view(type).substr(0, type.find(';')));
    if (!EqualFold(media, "text/html")) return false;
    const std::string upper = ToUpper(name);
    return !upper.ends_with(".HTM") && !upper.ends_with(".HTML");
}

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
        // If-Range asks for the rest of the version on disk only; a part of
        // another one would splice two versions into one file.
        const std::optional<std::string> tag = head.header("ETag");
        if (asked && record && tag && !tag->empty() && *tag != record->etag)
            return {Take::Wrong,
                    Sprintf("сервер прислал часть другой версии файла: ETag %s, а продолжается "
                            "версия %s; скачанные ранее %d байт не подходят, скачиваем файл "
                            "заново с начала",
                            *tag, record->etag, have)};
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
             const http::Response& head, progress::DownloadBar& bar, const logger::Logger& log,
             bool allowUnverified)
        : dav_(dav), u_(u), dest_(dest), head_(head), size_(head.contentLength),
          headSums_(checksumsOf(head)), bar_(bar), log_(log), allowUnverified_(allowUnverified) {
        // The digest computed on the way is of the type the HEAD named.
        if (const StoredChecksum* c = ComputableChecksum(headSums_)) hashType_ = c->type;
        Result<std::string> name = GetFilenameFromURL(u);
        serverName_ = name.value;
    }

    // Refuses what the HEAD said before anything is written: a page of HTML
    // in place of the file.
    Error CheckHead() const;
    // Takes over what a cut run left for this address, or starts a new file.
    Error Begin();
    // Whether the disk has room for the rest of the file the HEAD announced;
    // the bytes already on disk stay for the next run when it has not.
    Error CheckRoom();
    // The GET, asked again as dav.retries says; nothing when the kept file is
    // whole already.
    Error Fetch();
    // After a failed Fetch: keeps the temporary file for the next run when
    // the download was cut (the network, the server's passing trouble, a
    // stop) and says so in a line after the error's own.
    Error KeepIfCut(Error failed, const std::function<Error(const Error&)>& wrap);
    // Checks the size and the checksum; the line that says what was checked.
    // target names the file in the error of a checksum that differs. Content
    // that nothing the server said can check is an error that stands alone,
    // with the bytes kept for a run that allows it, unless this one does.
    Result<std::string> Check(const std::string& target);
    Error Commit(const std::string& target) {
        hasher_.reset();
        return part_.Commit(target);
    }
    const Error& CreateError() const { return createErr_; }
    // The file's size for the success line: the one the server announced, or
    // the bytes saved when it announced none.
    std::int64_t SavedSize() const { return saved_; }
    // What Check compared, as the run's summary names it: the checksum's
    // type in lower case ("sha1", "md5", ...) and its value, "size", or
    // "none" for a file saved unverified.
    std::pair<std::string, std::string> Checked() const {
        if (unverified_) return {"none", ""};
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
    std::string keepForNextRun(std::int64_t total);
    Result<std::string> notCompared(const std::string& target);

    WebDav& dav_;
    const std::string& u_;
    const std::string& dest_;
    const http::Response& head_;
    const std::int64_t size_;
    const std::vector<StoredChecksum> headSums_;
    progress::DownloadBar& bar_;
    const logger::Logger& log_;
    const bool allowUnverified_;
    std::string serverName_;  // the last segment of the address, for the page check
    std::string hashType_;
    PartFile part_;
    std::optional<TrailingHasher> hasher_;  // after part_: it goes first
    http::Response answer_;
    Error createErr_;
    // The whole body that an earlier run downloaded and could not compare,
    // taken over: no GET is made.
    bool keptWhole_ = false;
    std::int64_t saved_ = -1;
    std::int64_t earlier_ = 0;  // bytes a cut run left, taken over by Begin
    bool unverified_ = false;   // saved without a comparison (--allow-unverified)
};

Error Transfer::CheckHead() const {
    if (HtmlInPlaceOfFile(head_, serverName_)) return HtmlPageError(head_, serverName_);
    return {};
}

Error Transfer::Begin() {
    const std::string etag = StrongETag(head_);
    if (std::optional<Leftover> left = ClaimLeftover(dest_, u_, nowSeconds())) {
        const bool unverified = left->record.etag.starts_with(kUnverifiedMark);
        const std::string version = versionOf(head_);
        if (part_.Adopt(*left)) {
            // Unreadable: started over below.
        } else if (unverified) {
            if (!version.empty() && left->record.etag == std::string(kUnverifiedMark) + version &&
                part_.Bytes() == left->record.size) {
                keptWhole_ = true;
                log_.Info(Sprintf("Файл уже скачан прошлым запуском (%d байт), но не сверен с "
                                  "сервером: берём скачанное, не скачивая файл заново",
                                  part_.Bytes()));
            } else {
                log_.Info(Sprintf("Файл на сервере изменился после прошлого запуска: скачанные "
                                  "тогда %d байт не подходят, скачиваем файл заново с начала",
                                  part_.Bytes()));
                if (Error err = part_.Create(dest_)) return err;
            }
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

Error Transfer::CheckRoom() {
    if (size_ < 0 || keptWhole_ || part_.Bytes() >= size_) return {};
    const std::int64_t need = size_ - part_.Bytes();
    std::error_code ec;
    const std::filesystem::space_info space =
        std::filesystem::space(U8Path(part_.Path()).parent_path(), ec);
    if (ec) return {};
    const auto free = static_cast<std::int64_t>(
        std::min<std::uintmax_t>(space.available, std::numeric_limits<std::int64_t>::max()));
    if (free >= need) return {};
    Error err = Errorf("На диске с папкой %s свободно %s, а для файла нужно ещё %s", dest_,
                       progress::IECSize(free), progress::IECSize(need));
    if (part_.HasRecord() && part_.Bytes() > 0) log_.Info(keepForNextRun(part_.Record()->size));
    return err;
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
    if (keptWhole_ || (part_.HasRecord() && size_ >= 0 && part_.Bytes() == size_)) {
        // Cut after its last byte, or whole already: nothing is left to ask for.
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
    if (HtmlInPlaceOfFile(h, serverName_)) {
        wrong = HtmlPageError(h, serverName_);
        return false;
    }
    // A body of another length than the HEAD announced is not the file the
    // HEAD spoke of (it changed in between, or the server lost part of it):
    // refused at once, before its bytes are waited for.
    if (h.status != 206 && size_ >= 0 && h.contentLength >= 0 && h.contentLength != size_) {
        wrong = Errorf("сервер сообщил размер файла %d байт, а передаёт %d", size_,
                       h.contentLength);
        return false;
    }
    const TakenAnswer taken = TakeAnswer(h, part_.Bytes(), part_.Record(), asked);
    if (taken.take == Take::Wrong) {
        wrong = Errorf("%s", taken.line).As(ErrorKind::ServerTrouble);
        part_.DropRecord();
        return false;
    }
    if (taken.take == Take::FromStart) {
        if (!taken.line.empty()) log_.Info(taken.line);
        if (part_.Bytes() > 0 && !startOver()) return false;
        // The record goes to disk before the first byte it speaks of.
        const std::string tag = StrongETag(h);
        if (tag.empty() || h.contentLength < 0 || part_.WriteRecord({u_, tag, h.contentLength}))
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
        return getRefusal(resp.value.status, u_, dav_.login)
            .As(retry::StatusKind(resp.value.status))
            .WithRetryAfter(resp.value.retryAfter());
    answer_ = resp.value;
    return {};
}

std::string Transfer::keepForNextRun(std::int64_t total) {
    part_.Keep();
    return Sprintf("Скачанные %d байт из %d остаются во временном файле %s: следующий "
                   "запуск в эту папку продолжит скачивание",
                   part_.Bytes(), total, part_.Path());
}

Error Transfer::KeepIfCut(Error failed, const std::function<Error(const Error&)>& wrap) {
    const ErrorKind kind = failed.kind();
    const bool cut = kind == ErrorKind::Network || kind == ErrorKind::ServerTrouble ||
                     kind == ErrorKind::Interrupted || platform::Interrupted();
    if (!cut || !part_.HasRecord() || part_.Bytes() == 0) return wrap(failed);
    const std::string line = keepForNextRun(part_.Record()->size);
    Error err = wrap(failed);
    log_.Info(line);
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

// Neither a size nor a checksum of the server's: the bytes are saved only
// when the run allows it; otherwise they stay for a run that does, which then
// takes them without asking the server again.
Result<std::string> Transfer::notCompared(const std::string& target) {
    if (allowUnverified_) {
        unverified_ = true;
        return {Sprintf("Скачанный файл НЕ сверен с сервером: сервер не сообщил ни размера, ни "
                        "контрольной суммы файла; %d байт сохранены без сверки по флагу "
                        "--allow-unverified",
                        part_.Bytes()),
                {}};
    }
    const std::string why = Sprintf(
        "Файл по адресу %s не сохранён: сервер не сообщил ни его размера, ни контрольной суммы, "
        "и скачанное не с чем сверить; прежний файл %s не тронут",
        u_, target);
    // The version that the bytes are of: the GET's own, else the HEAD's.
    std::string version = versionOf(answer_);
    if (version.empty()) version = versionOf(head_);
    bool kept = keptWhole_;
    if (!kept && !version.empty())
        kept = !part_.WriteRecord({u_, std::string(kUnverifiedMark) + version, part_.Bytes()});
    if (!kept)
        return {"", Errorf("%s. Скачанное удалено: сервер не назвал ни ETag, ни времени "
                           "изменения файла, по которым следующий запуск узнал бы ту же версию; "
                           "запуск с флагом --allow-unverified скачает файл заново и сохранит "
                           "его без сверки",
                           why)
                        .Alone()};
    part_.Keep();
    return {"", Errorf("%s. Скачанные %d байт остаются во временном файле %s: запуск с флагом "
                       "--allow-unverified (в файле настроек nextcloud.download.allowUnverified: "
                       "true) сохранит их без сверки, не скачивая файл заново",
                       why, part_.Bytes(), part_.Path())
                    .Alone()};
}

Result<std::string> Transfer::Check(const std::string& target) {
    // The size the server announced: the HEAD's, else the GET's (for a 206
    // the first GET's, kept in the record). HEAD and GET must speak of the
    // same file: a GET that announces another length (the file changed in
    // between, or the server lost part of it) would leave a file under the
    // target's name that is not the one asked for, however completely its
    // own body arrived.
    std::int64_t total = size_;
    if (!keptWhole_) {
        const std::int64_t told = answer_.status == 206 && part_.HasRecord()
                                      ? part_.Record()->size
                                      : answer_.contentLength;
        if (size_ >= 0 && told >= 0 && told != size_)
            return {"", Errorf("сервер сообщил размер файла %d байт, а передаёт %d", size_, told)};
        if (total < 0) total = told;
    }
    if (total >= 0 && part_.Bytes() != total)
        return {"", Errorf("получено %d байт из %d", part_.Bytes(), total)};
    saved_ = total >= 0 ? total : part_.Bytes();

    // The checksum of the answer describes its body; the HEAD's stands in
    // when the GET names none that velmor computes.
    const std::vector<StoredChecksum> getSums =
        keptWhole_ ? std::vector<StoredChecksum>{} : checksumsOf(answer_);
    const StoredChecksum* expected = ComputableChecksum(getSums);
    if (!expected) expected = ComputableChecksum(headSums_);
    const std::vector<StoredChecksum>& named = getSums.empty() ? headSums_ : getSums;
    std::string line;
    if (!expected) {
        hasher_.reset();
        if (total < 0) {
            Result<std::string> unchecked = notCompared(target);
            if (unchecked.err) return unchecked;
            line = unchecked.value;
        } else if (named.empty()) {
            line = Sprintf("Скачанный файл проверен по размеру: %d байт, как на сервере; "
                           "контрольной суммы сервер не сообщил",
                           part_.Bytes());
        } else {
            line = Sprintf("Скачанный файл проверен по размеру: %d байт, как на сервере; "
                           "контрольную сумму сервера (%s) проверить нечем: такой тип не "
                           "поддерживается",
                           part_.Bytes(), typesOf(named));
        }
    } else {
        Result<std::string> digest = digestOf(expected->type);
        if (digest.err)
            return {"", Errorf("не удалось прочитать скачанное для проверки: %w", digest.err)
                            .As(ErrorKind::LocalFile)};
        if (!SameDigest(expected->type, expected->digest, digest.value))
            return {"", Errorf("скачанный файл %s не совпадает с файлом на сервере: контрольная "
                               "сумма %s на сервере %s, у скачанного %s; скачанное удалено, "
                               "прежний файл не тронут",
                               target, expected->type, expected->digest, digest.value)};
        line = total < 0 ? Sprintf("Скачанный файл проверен по контрольной сумме: %s %s "
                                   "совпадает с файлом на сервере; размера сервер не сообщил",
                                   expected->type, digest.value)
                         : Sprintf("Скачанный файл проверен: размер %d байт и контрольная сумма "
                                   "%s %s совпадают с файлом на сервере",
                                   part_.Bytes(), expected->type, digest.value);
    }

    // Last before the rename: the file on disk holds exactly the bytes that
    // were counted and checked, no more (a leftover another hand grew).
    Result<platform::EntryInfo> onDisk = platform::PathInfo(part_.Path(), false);
    if (onDisk.err)
        return {"", Errorf("не удалось проверить временный файл %s: %w", part_.Path(), onDisk.err)
                        .As(ErrorKind::LocalFile)};
    if (!onDisk.value.isRegular || onDisk.value.size != part_.Bytes()) {
        part_.DropRecord();
        return {"", Errorf("во временном файле %s %d байт, а скачано и проверено %d: файл "
                           "изменён не этим скачиванием; скачанное удалено, прежний файл не "
                           "тронут",
                           part_.Path(), onDisk.value.size, part_.Bytes())
                        .As(ErrorKind::LocalFile)};
    }
    return {line, {}};
}

}  // namespace

Error HtmlPageError(const http::Response& answer, const std::string& name) {
    return Errorf("сервер прислал HTML-страницу (Content-Type %q) вместо файла %q: так отвечает "
                  "страница входа, когда вход истёк, или страница ошибки; проверьте адрес, логин "
                  "и пароль. Прежний файл не тронут",
                  answer.header("Content-Type").value_or(""), name)
        .As(ErrorKind::Refused);
}

Error DownloadFileByURL(WebDav& dav, const std::string& u, const std::string& dest,
                        const std::string& as, const logger::Logger& log,
                        bool allowUnverified) {
    // The name is checked before any request: one that Windows would change
    // or open as a device, or one that leaves the folder, is refused, and so
    // is a folder in the target's place. An unparsable URL fails at the HEAD
    // first, as it always did.
    Result<std::string> name = as.empty() ? GetFilenameFromURL(u) : Result<std::string>{as, {}};
    const std::string target = name.err ? std::string() : JoinNative(dest, name.value);
    if (!name.err) {
        auto refused = [&](const Error& cause) {
            return Errorf("Не удалось создать файл для сохранения данных %s. Ошибка: %w", target,
                          cause);
        };
        if (!name.value.empty())
            if (Result<std::string> saved = SaveName(name.value, as); saved.err)
                return refused(saved.err);
        // An empty name leaves the folder itself as the target.
        std::error_code ec;
        if (name.value.empty() || std::filesystem::is_directory(U8Path(target), ec))
            return refused(Errorf("%s: это папка, а не файл", target));
    }

    Result<http::Response> head = HeadByURL(dav, u, log);
    if (head.err) return head.err;
    const std::int64_t size = head.value.contentLength;
    if (name.err) return name.err;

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

    // Ctrl+C or SIGTERM from here on fails the transfer; the temporary file
    // then goes, or stays for the next run (Transfer::KeepIfCut).
    platform::InterruptScope interruptible;
    if (Error err = http::CheckURL(u)) {
        bar.Finish();
        return Errorf("Не удалось получить данные по адресу %s Ошибка: %w", u, err);
    }

    Transfer transfer(dav, u, dest, head.value, bar, log, allowUnverified);
    if (Error err = transfer.CheckHead()) return loadFailed(err);
    if (Error err = transfer.Begin()) return createFailed(err);
    if (Error err = transfer.CheckRoom()) {
        bar.Finish();
        return err;
    }
    if (Error failed = transfer.Fetch()) {
        if (transfer.CreateError()) return createFailed(transfer.CreateError());
        return transfer.KeepIfCut(failed, loadFailed);
    }
    Result<std::string> checked = transfer.Check(target);
    if (checked.err) {
        if (!checked.err.standsAlone()) return loadFailed(checked.err);
        bar.Finish();
        return checked.err;
    }
    if (Error err = transfer.Commit(target)) return createFailed(err);

    bar.Finish();
    log.Info(checked.value);
    log.Info(Sprintf("Файл %s размером %d успешно загружен по пути %s", u, transfer.SavedSize(),
                     target));
    logger::RecordFile({"download", target, u, transfer.SavedSize(), transfer.Checked().first,
                        transfer.Checked().second, transfer.Moved()});
    return {};
}

}  // namespace velmor::nextcloud

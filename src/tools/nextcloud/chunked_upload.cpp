#include "tools/nextcloud/chunked_upload.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "base/md5.h"
#include "base/sha1.h"
#include "base/strings.h"
#include "http/http_client.h"
#include "tools/nextcloud/network.h"
#include "tools/common/progress.h"
#include "tools/common/retry.h"

namespace velmor::nextcloud {

namespace {

constexpr std::int64_t kMiB = 1LL << 20;
// Assembling a large file takes the server a while, and no byte moves on
// the connection meanwhile.
constexpr std::int64_t kAssembleStallSeconds = 3600;

bool is2xx(long status) { return status >= 200 && status < 300; }

// An answer that is not a success, with the server's words.
Error refusedAnswer(const std::string& what, const http::Response& r) {
    const ErrorKind kind = retry::StatusKind(r.status);
    const Error why = r.body.empty() ? Errorf("%s: код ответа %d", what, r.status)
                                     : Errorf("%s: код ответа %d\nОтвет сервера:\n%s", what,
                                              r.status, CutText(r.body));
    return why.As(kind).WithRetryAfter(r.retryAfter());
}

// ---- a small reader of multi-status answers --------------------------------

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One element found in an XML text: where its content lies, and whether it
// was written empty (<a/>).
struct Element {
    size_t begin = 0, end = 0;  // the content
    size_t after = 0;           // just past the closing tag
    bool empty = false;
};

// The next element whose local name is name (any prefix or none), from
// position from; its closing tag is the first one of the same qualified name.
std::optional<Element> findElement(std::string_view text, std::string_view name, size_t from) {
    for (size_t lt = text.find('<', from); lt != std::string_view::npos;
         lt = text.find('<', lt + 1)) {
        size_t i = lt + 1;
        while (i < text.size() && !isSpace(text[i]) && text[i] != '/' && text[i] != '>') ++i;
        const std::string_view qname = text.substr(lt + 1, i - lt - 1);
        const size_t colon = qname.rfind(':');
        const std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
        if (local != name || qname.empty() || qname.front() == '/') continue;
        const size_t gt = text.find('>', i);
        if (gt == std::string_view::npos) return std::nullopt;
        if (text[gt - 1] == '/') return Element{gt + 1, gt + 1, gt + 1, true};
        const std::string close = "</" + std::string(qname);
        for (size_t c = text.find(close, gt + 1); c != std::string_view::npos;
             c = text.find(close, c + 1)) {
            size_t k = c + close.size();
            while (k < text.size() && isSpace(text[k])) ++k;
            if (k < text.size() && text[k] == '>') return Element{gt + 1, c, k + 1, false};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
            hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The last segment of an href (a path or a whole address), a trailing "/"
// left out.
std::string lastSegment(std::string_view href) {
    const size_t query = href.find_first_of("?#");
    if (query != std::string_view::npos) href = href.substr(0, query);
    while (!href.empty() && href.back() == '/') href.remove_suffix(1);
    const size_t slash = href.rfind('/');
    return percentDecode(slash == std::string_view::npos ? href : href.substr(slash + 1));
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// A chunk's number from its name: decimal digits as the client writes them
// (no sign, no leading zero), else 0.
std::int64_t chunkNumber(const std::string& name) {
    if (name.empty() || name.size() > 5 || name[0] == '0') return 0;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec != std::errc() || end != name.data() + name.size()) return 0;
    return n;
}

}  // namespace

std::int64_t ChunkLayout::Length(std::int64_t n) const {
    return std::min(chunkSize, total - Offset(n));
}

Result<ChunkLayout> LayoutFor(std::int64_t total, std::int64_t chunkSize) {
    const std::int64_t unit = std::min(kMiB, chunkSize);
    std::int64_t need = (total + kMaxChunks - 1) / kMaxChunks;
    need = (need + unit - 1) / unit * unit;
    ChunkLayout layout;
    layout.total = total;
    layout.chunkSize = std::max(chunkSize, need);
    if (layout.chunkSize > kMaxChunkSize)
        return {{}, Errorf("файл размером %d байт больше, чем сервер принимает частями (%d частей "
                           "по %s)",
                           total, kMaxChunks, progress::IECSize(kMaxChunkSize))};
    layout.count = std::max<std::int64_t>(1, (total + layout.chunkSize - 1) / layout.chunkSize);
    return {layout, {}};
}

std::string UploadFolderName(std::string_view destination, const platform::FileIdentity& file) {
    // Everything that tells this file's content apart: its size, its
    // modification time, its change time (which no program can set back, so
    // a file rewritten with its old times restored still differs) and which
    // file it is. The hash only names a folder; it guards nothing.
    const std::string key = std::string(destination) + "\n" + std::to_string(file.size) + "\n" +
                            std::to_string(file.modified) + "\n" + std::to_string(file.changed) +
                            "\n" + std::to_string(file.device) + "\n" + std::to_string(file.id);
    platform::Md5 md5;
    md5.Update(key.data(), key.size());
    return "velmor-" + platform::HexDigest(md5.Final());
}

Result<std::vector<ListedEntry>> ParseFolderListing(std::string_view body) {
    std::vector<ListedEntry> out;
    size_t at = 0;
    while (std::optional<Element> response = findElement(body, "response", at)) {
        at = response->after;
        const std::string_view inside = body.substr(response->begin, response->end - response->begin);
        std::optional<Element> href = findElement(inside, "href", 0);
        if (!href || href->empty)
            return {{}, Errorf("в ответе PROPFIND у элемента response нет href")};
        ListedEntry entry;
        entry.name = lastSegment(trimmed(DecodeXmlText(inside.substr(href->begin, href->end - href->begin))));
        // A property the server has no value for comes back empty (in a
        // 404 propstat): the entry has no size then.
        for (size_t from = 0;;) {
            std::optional<Element> length = findElement(inside, "getcontentlength", from);
            if (!length) break;
            from = length->after;
            const std::string digits = trimmed(inside.substr(length->begin, length->end - length->begin));
            if (digits.empty()) continue;
            std::int64_t size = -1;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
            if (ec != std::errc() || end != digits.data() + digits.size() || size < 0)
                return {{}, Errorf("в ответе PROPFIND недопустимый размер %q у %q",
                                   CutText(digits, 64), entry.name)};
            entry.size = size;
            break;
        }
        out.push_back(std::move(entry));
    }
    if (out.empty()) return {{}, Errorf("в ответе PROPFIND нет ни одного элемента response")};
    return {out, {}};
}

std::vector<StoredChecksum> ParseChecksums(std::string_view body) {
    std::vector<StoredChecksum> out;
    std::optional<Element> list = findElement(body, "checksums", 0);
    if (!list || list->empty) return out;
    const std::string_view inside = body.substr(list->begin, list->end - list->begin);
    for (size_t from = 0;;) {
        std::optional<Element> one = findElement(inside, "checksum", from);
        if (!one) break;
        from = one->after;
        const std::string text = DecodeXmlText(inside.substr(one->begin, one->end - one->begin));
        size_t at = 0;
        while (at < text.size()) {
            while (at < text.size() && isSpace(text[at])) ++at;
            size_t end = at;
            while (end < text.size() && !isSpace(text[end])) ++end;
            const std::string word = text.substr(at, end - at);
            at = end;
            const size_t colon = word.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == word.size()) continue;
            StoredChecksum c{word.substr(0, colon), word.substr(colon + 1)};
            for (char& ch : c.type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            for (char& ch : c.digest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            out.push_back(std::move(c));
        }
    }
    return out;
}

http::Request StoredFileRequest(const std::string& url) {
    http::Request find;
    find.method = "PROPFIND";
    find.url = url;
    find.headers = {{"Depth", "0"}, {"Content-Type", "application/xml; charset=utf-8"}};
    find.body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<d:propfind xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\"><d:prop>"
        "<d:getcontentlength/><oc:checksums/></d:prop></d:propfind>";
    return find;
}

ChunkMatch MatchChunks(const std::vector<ListedEntry>& listing, const std::string& folder,
                       const ChunkLayout& layout) {
    ChunkMatch m;
    m.have.assign(static_cast<size_t>(layout.count), false);
    std::vector<bool> seen(static_cast<size_t>(layout.count), false);
    for (const ListedEntry& e : listing) {
        if (e.name == folder || e.name.empty() || e.name[0] == '.') continue;
        const std::int64_t n = chunkNumber(e.name);
        if (n < 1 || n > layout.count) {
            m.misfit = Sprintf("в ней есть %q, а у файла частей %d", e.name, layout.count);
            break;
        }
        if (e.size < 0 || seen[static_cast<size_t>(n - 1)]) {
            m.misfit = Sprintf("%q в ней не часть файла", e.name);
            break;
        }
        seen[static_cast<size_t>(n - 1)] = true;
        if (e.size == layout.Length(n)) {
            m.have[static_cast<size_t>(n - 1)] = true;
            ++m.present;
        }
    }
    if (!m.misfit.empty()) {
        m.have.assign(static_cast<size_t>(layout.count), false);
        m.present = 0;
    }
    return m;
}

// ---- the upload -------------------------------------------------------------

struct ChunkedUpload::Folder {
    std::string path;          // local file
    std::string destination;   // as sent
    std::string shown;         // as logged
    std::string name, url;     // the upload folder
    platform::FileIdentity opened;
    ChunkLayout layout;
    std::vector<bool> have;
    std::atomic<std::int64_t> stored{0};  // chunks on the server
    bool moveSent = false;                // the server was asked to assemble
    std::string sha1;                     // the file's, once hashed
    // Progress of this run's bytes.
    std::mutex mu;
    progress::RateLine* line = nullptr;
    std::int64_t sent = 0, toSend = 0;

    std::vector<http::Header> headers() const {
        return {{"Destination", destination}, {"OC-Total-Length", std::to_string(layout.total)}};
    }
};

ChunkedUpload::ChunkedUpload(WebDav& dav, TransportFactory transport, const logger::Logger& log)
    : dav_(dav), transport_(std::move(transport)), log_(log) {
    if (!transport_) transport_ = [] { return http::NewCurlTransport(); };
}

void ChunkedUpload::say(const std::string& line) { log_.Info(line); }

namespace {

// The file read for an upload must still be the one measured when it began.
Error checkUnchanged(const platform::File& file, const std::string& path,
                     const platform::FileIdentity& was) {
    Result<platform::FileIdentity> now = file.Identity();
    if (now.err) return now.err;
    if (now.value == was) return {};
    if (now.value.size != was.size)
        return Errorf("файл %s изменился во время загрузки: был %d байт, стал %d", path, was.size,
                      now.value.size)
            .As(ErrorKind::LocalFile);
    return Errorf("файл %s изменился во время загрузки: он перезаписан", path).As(ErrorKind::LocalFile);
}

}  // namespace

namespace {

// A PROPFIND of Depth 0 or 1 for the sizes and kinds of what is at url.
http::Request propfind(const std::string& url, const char* depth) {
    http::Request list;
    list.method = "PROPFIND";
    list.url = url;
    list.headers = {{"Depth", depth}, {"Content-Type", "application/xml; charset=utf-8"}};
    list.body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:getcontentlength/><d:resourcetype/>"
        "</d:prop></d:propfind>";
    return list;
}

// The statuses of a server without the chunking API (Apache's mod_dav, an
// older server): nothing at the uploads address. A refusal of the user
// (401, 403) is no such answer.
bool noChunkingAnswer(long status) { return status == 404 || status == 405 || status == 501; }

}  // namespace

Result<bool> ChunkedUpload::prepareFolder(Folder& f) {
    // A MKCOL answered 405 says "not allowed here": on a server without the
    // chunking API, and also when the folder exists, made a moment earlier
    // by another run that got there first. The folder is asked again then,
    // and only a server that does not have it either goes without chunks.
    bool listedOnce = false;
    for (int round = 0;; ++round) {
        Result<http::Response> r = dav_.Send(propfind(f.url, "1"));
        if (r.err) return {false, r.err};
        const long listed = r.value.status;
        if (listed == 207) {
            listedOnce = true;
            Result<std::vector<ListedEntry>> entries = ParseFolderListing(r.value.body);
            if (entries.err)
                return {false, Errorf("Не удалось прочитать папку загрузки %s: %w", f.url, entries.err)};
            ChunkMatch match = MatchChunks(entries.value, f.name, f.layout);
            if (match.misfit.empty()) {
                f.have = std::move(match.have);
                f.stored = match.present;
                return {true, {}};
            }
            say(Sprintf("Папка загрузки %s не подходит к файлу (%s): удаляем её и начинаем заново",
                        f.name, match.misfit));
            http::Request del;
            del.method = "DELETE";
            del.url = f.url;
            r = dav_.Send(del);
            if (r.err) return {false, r.err};
            if (!is2xx(r.value.status) && r.value.status != 404)
                return {false, refusedAnswer("Не удалось удалить папку загрузки " + f.url, r.value)};
        } else if (round > 0 && noChunkingAnswer(listed)) {
            // MKCOL said 405 and there is no such folder after all.
            say(Sprintf("Сервер не поддерживает загрузку частями (MKCOL %s: код ответа 405, папки "
                        "загрузки на сервере нет), файл отправляется одним запросом",
                        f.url));
            return {false, {}};
        } else if (!noChunkingAnswer(listed)) {
            return {false, refusedAnswer("Не удалось прочитать папку загрузки " + f.url, r.value)};
        }

        http::Request make;
        make.method = "MKCOL";
        make.url = f.url;
        make.headers = f.headers();
        r = dav_.Send(make);
        if (r.err) return {false, r.err};
        const long made = r.value.status;
        if (is2xx(made)) {
            f.have.assign(static_cast<size_t>(f.layout.count), false);
            f.stored = 0;
            return {true, {}};
        }
        // A folder that was not there a moment ago (404) may be there now; a
        // server that refused the PROPFIND itself (405) has no such folders.
        if (made == 405 && round == 0 && listed == 404) continue;
        if (noChunkingAnswer(made) && !listedOnce) {
            say(Sprintf("Сервер не поддерживает загрузку частями (MKCOL %s: код ответа %d), файл "
                        "отправляется одним запросом",
                        f.url, made));
            return {false, {}};
        }
        return {false, refusedAnswer("Не удалось создать папку загрузки " + f.url, r.value)};
    }
}

Error ChunkedUpload::sendChunks(Folder& f) {
    std::vector<std::int64_t> missing;
    for (std::int64_t n = 1; n <= f.layout.count; ++n)
        if (!f.have[static_cast<size_t>(n - 1)]) missing.push_back(n);
    f.toSend = 0;
    for (std::int64_t n : missing) f.toSend += f.layout.Length(n);

    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex errMu;
    Error firstErr;
    // The hash reader may go as far as hashLimit: a few chunks beyond those
    // taken, so that the chunks read for sending are still in the system's
    // cache from its reading (or the other way round).
    std::mutex hashMu;
    std::condition_variable hashCv;
    std::int64_t hashLimit = 0;
    const auto failWith = [&](const Error& e) {
        {
            std::lock_guard<std::mutex> lock(errMu);
            if (!firstErr) firstErr = e;
            stop = true;
        }
        { std::lock_guard<std::mutex> lock(hashMu); }
        hashCv.notify_all();
    };
    const auto allowHash = [&](std::int64_t upTo) {
        {
            std::lock_guard<std::mutex> lock(hashMu);
            hashLimit = std::max(hashLimit, std::min(upTo, f.layout.total));
        }
        hashCv.notify_all();
    };
    const auto hasher = [&] {
        Result<platform::File> opened = platform::File::OpenRead(f.path);
        if (opened.err) return failWith(opened.err);
        platform::File& file = opened.value;
        if (Error err = checkUnchanged(file, f.path, f.opened)) return failWith(err);
        platform::Sha1 digest;
        std::vector<char> buf(1 << 20);
        std::int64_t done = 0;
        while (done < f.layout.total) {
            std::int64_t limit = 0;
            {
                std::unique_lock<std::mutex> lock(hashMu);
                hashCv.wait(lock, [&] { return stop.load() || hashLimit > done; });
                if (stop) return;
                limit = hashLimit;
            }
            while (done < limit) {
                if (platform::Interrupted())
                    return failWith(
                        Errorf("загрузка прервана по сигналу остановки").As(ErrorKind::Interrupted));
                const size_t want = static_cast<size_t>(
                    std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit - done));
                Result<std::int64_t> got = file.Read(buf.data(), want);
                if (got.err)
                    return failWith(Errorf("ошибка чтения файла: %w", got.err).As(ErrorKind::LocalFile));
                if (got.value == 0)
                    return failWith(Errorf("файл %s изменился во время загрузки: был %d байт, "
                                           "прочитано %d",
                                           f.path, f.layout.total, done)
                                        .As(ErrorKind::LocalFile));
                digest.Update(buf.data(), static_cast<size_t>(got.value));
                done += got.value;
            }
        }
        f.sha1 = platform::HexDigest(digest.Final());
    };
    const auto addProgress = [&f](std::int64_t delta) {
        std::lock_guard<std::mutex> lock(f.mu);
        f.sent += delta;
        if (f.line) f.line->Update(f.sent, f.toSend);
    };
    const auto sayLocked = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(f.mu);
        if (f.line) f.line->Finish();
        say(line);
    };

    // Each worker reads its chunks through its own handle of the file and
    // sends them over its own connection; memory stays at a few transfer
    // buffers per worker whatever the file's size.
    const auto worker = [&](http::Client& over) {
        Result<platform::File> opened = platform::File::OpenRead(f.path);
        if (opened.err) return failWith(opened.err);
        platform::File& file = opened.value;
        if (Error err = checkUnchanged(file, f.path, f.opened)) return failWith(err);
        std::mt19937 jitter(std::random_device{}());
        while (!stop) {
            const size_t i = next.fetch_add(1);
            if (i >= missing.size()) return allowHash(f.layout.total);
            const std::int64_t n = missing[i];
            allowHash(f.layout.Offset(n) + (std::max(1, inFlight) + 1) * f.layout.chunkSize);
            const std::int64_t length = f.layout.Length(n);
            const std::string label = Sprintf("часть %d", n);
            for (int attempt = 0;; ++attempt) {
                if (Error err = file.Seek(f.layout.Offset(n))) return failWith(err);
                std::int64_t count = 0;
                Error readErr;
                bool interrupted = false;
                http::Request put;
                put.method = "PUT";
                put.url = f.url + "/" + std::to_string(n);
                put.headers = f.headers();
                // No "Expect: 100-continue": waiting for the server's go-ahead
                // costs a round trip per chunk (a whole second with a server
                // that never sends it), and a refused chunk wastes one chunk.
                put.headers.emplace_back("Expect", "");
                put.bodyLength = length;
                put.bodyReader = [&](char* buf, size_t size) -> std::int64_t {
                    if (platform::Interrupted()) {
                        interrupted = true;
                        return -1;
                    }
                    Result<std::int64_t> got = file.Read(buf, size);
                    if (got.err) {
                        readErr = got.err;
                        return -1;
                    }
                    count += got.value;
                    // A chunk read from a file that changed meanwhile never
                    // completes on the server.
                    if (count >= length && got.value > 0) {
                        if (Error err = checkUnchanged(file, f.path, f.opened)) {
                            readErr = err;
                            return -1;
                        }
                    }
                    addProgress(got.value);
                    return got.value;
                };
                Result<http::Response> r = dav_.Send(over, put);
                Error why;
                if (interrupted) {
                    why = Errorf("загрузка прервана по сигналу остановки").As(ErrorKind::Interrupted);
                } else if (readErr) {
                    why = readErr.kind() == ErrorKind::LocalFile
                              ? readErr
                              : Errorf("ошибка чтения файла: %w", readErr).As(ErrorKind::LocalFile);
                } else if (r.err) {
                    why = r.err;
                } else if (!is2xx(r.value.status)) {
                    why = refusedAnswer("PUT " + put.url, r.value);
                } else {
                    f.stored.fetch_add(1);
                    break;
                }
                addProgress(-count);
                if (platform::Interrupted() || !retry::Retryable(why))
                    return failWith(Errorf("%s: %w", label, why));
                if (attempt >= retries.retries)
                    return failWith(Errorf("%s: не загружена и после %d попыток, последняя причина: "
                                           "%w",
                                           label, attempt + 1, why));
                const retry::Pause pause =
                    retry::PauseFor(why, retries.delayMs, attempt, jitter);
                sayLocked(retry::AttemptLine(label, attempt, why, pause, retries.retries));
                const retry::Sleeper& wait = retries.sleep ? retries.sleep : retry::Wait;
                if (Error stopped = wait(pause.ms, [&] { return stop.load(); }))
                    return failWith(Errorf("%s: %w", label, stopped));
            }
        }
    };

    const size_t workers =
        std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(std::max(1, inFlight)), missing.size()));
    std::vector<std::unique_ptr<http::Client>> connections;
    std::vector<std::thread> threads;
    if (missing.empty()) allowHash(f.layout.total);
    threads.emplace_back(hasher);
    for (size_t i = 1; i < workers; ++i) {
        connections.push_back(std::make_unique<http::Client>(transport_()));
        threads.emplace_back(worker, std::ref(*connections.back()));
    }
    if (!missing.empty()) worker(dav_.http);
    for (std::thread& t : threads) t.join();
    return firstErr;
}

Error ChunkedUpload::assemble(Folder& f) {
    // Every chunk was read from the file as it was when the upload began, or
    // the server must not assemble them: the backup would be torn.
    Result<platform::File> file = platform::File::OpenRead(f.path);
    if (file.err) return file.err;
    if (Error err = checkUnchanged(file.value, f.path, f.opened)) return err;
    (void)file.value.Close();

    http::Request move;
    move.method = "MOVE";
    move.url = f.url + "/.file";
    move.headers = f.headers();
    // The whole file's checksum goes with the MOVE, as Nextcloud's own
    // clients send it: the server keeps it with the assembled file.
    move.headers.emplace_back("OC-Checksum", "SHA1:" + f.sha1);
    move.stallSeconds = kAssembleStallSeconds;
    f.moveSent = true;
    Result<http::Response> r = dav_.Send(move);
    if (r.err) return r.err;
    if (!is2xx(r.value.status))
        return refusedAnswer("Сервер не собрал файл из частей (MOVE " + move.url + ")", r.value);
    return {};
}

Result<bool> ChunkedUpload::Send(const std::string& path, const std::string& wireDestination,
                                 const std::string& shownDestination) {
    Folder f;
    f.path = path;
    f.destination = wireDestination;
    f.shown = shownDestination;
    {
        if (Error err = CheckUploadSource(path)) return {false, Errorf("Ошибка открытия файла: %w", err)};
        Result<platform::File> probe = platform::File::OpenRead(path);
        if (probe.err) return {false, Errorf("Ошибка открытия файла: %w", probe.err)};
        Result<platform::FileIdentity> id = probe.value.Identity();
        if (id.err) return {false, Errorf("Ошибка: %w", id.err)};
        f.opened = id.value;
    }
    Result<ChunkLayout> layout = LayoutFor(f.opened.size, chunkSize);
    if (layout.err) return {false, Errorf("Ошибка: %w", layout.err)};
    f.layout = layout.value;
    f.name = UploadFolderName(wireDestination, f.opened);
    f.url = dav_.uploadsWireRoot + "/" + f.name;

    // A stop request (Ctrl+C, a service stop) now ends the upload cleanly:
    // the chunks on the server stay for the next run, and the run says so.
    platform::InterruptScope interruptible;
    Result<bool> ready = prepareFolder(f);
    if (ready.err) return {false, Errorf("Ошибка: %w", ready.err)};
    if (!ready.value) return {false, {}};

    log_.Info("Используем файл: " + path);
    log_.Info("Загрузка по URL: " + shownDestination);
    say(Sprintf("Загрузка частями по %s: частей %d, одновременно до %d, папка загрузки %s",
                progress::IECSize(f.layout.chunkSize), f.layout.count, inFlight, f.name));
    if (f.stored > 0)
        say(Sprintf("Продолжаем прерванную загрузку: на сервере уже есть частей %d из %d",
                    f.stored.load(), f.layout.count));

    progress::RateLine line("Загрузка частями", progress::Output::StdErr());
    line.Start();
    f.line = &line;
    Error err = sendChunks(f);
    {
        std::lock_guard<std::mutex> lock(f.mu);
        line.Finish();
        f.line = nullptr;
    }
    if (!err) err = assemble(f);
    if (err) {
        if (sayWhatStays(f, err)) {
            sha1 = f.sha1;
            return {true, {}};
        }
        return {false, Errorf("Ошибка: %w", err)};
    }
    sha1 = f.sha1;
    return {true, {}};
}

bool ChunkedUpload::sayWhatStays(Folder& f, const Error& why) {
    const std::string stays =
        Sprintf("Загрузка не завершена: на сервере частей %d из %d в папке загрузки %s; "
                "следующий запуск для этого же файла продолжит с этого места (сервер удаляет "
                "папку загрузки через 24 часа без обращений к ней)",
                f.stored.load(), f.layout.count, f.name);
    if (!f.moveSent) return say(stays), false;

    // The server may have assembled the file and failed only to say so (a
    // proxy that gave up waiting answers 504, a connection cut meanwhile):
    // it removes the upload folder once the file is whole. What the next run
    // does follows from whether the folder is still there. These requests
    // go out also after a stop request: they are short, and what they learn
    // is the truth of the line.
    const auto ask = [this](http::Request req) {
        req.interruptible = false;
        req.stallSeconds = 60;
        return dav_.Send(req);
    };
    Result<http::Response> folder = ask(propfind(f.url, "0"));
    if (!folder.err && folder.value.status == 207) return say(stays), false;
    if (folder.err || folder.value.status != 404) {
        const std::string text = folder.err ? folder.err.text()
                                            : Sprintf("PROPFIND: код ответа %d", folder.value.status);
        say(Sprintf("Загрузка не завершена: не удалось узнать, осталась ли на сервере папка "
                    "загрузки %s (%s); следующий запуск продолжит с того, что в ней есть, "
                    "или отправит файл заново",
                    f.name, CutText(text, 300)));
        return false;
    }
    // The file where the backup goes is this upload's when it has this
    // file's size and the SHA1 sent with the MOVE: the server keeps that
    // checksum only with the file it assembled from these chunks. A file of
    // the right size alone says little: a copy of the day before may have it
    // as well.
    Result<http::Response> dest = ask(StoredFileRequest(f.destination));
    Result<std::int64_t> size{-1, Errorf("нет ответа")};
    std::vector<StoredChecksum> sums;
    if (!dest.err && dest.value.status == 207) {
        size = sizeFromPropfind(dest.value.body);
        sums = ParseChecksums(dest.value.body);
    }
    const bool sameSize = !size.err && size.value == f.layout.total;
    const bool sameSha1 = std::any_of(sums.begin(), sums.end(), [&f](const StoredChecksum& c) {
        return c.type == "SHA1" && c.digest == f.sha1;
    });
    const bool serverTrouble =
        why.kind() == ErrorKind::Network || why.kind() == ErrorKind::ServerTrouble;
    if (serverTrouble && sameSize && sameSha1 && !f.sha1.empty()) {
        say(Sprintf("Сервер не подтвердил сборку файла, но собрал его: файл по адресу %s "
                    "размером %d байт с контрольной суммой SHA1 %s, как у загружаемого; "
                    "загрузка выполнена",
                    f.shown, size.value, f.sha1));
        return true;
    }
    say(Sprintf("Загрузка не завершена: сервер не подтвердил сборку файла, а папки загрузки %s на "
                "сервере уже нет; следующий запуск отправит файл заново",
                f.name));
    if (sameSize)
        say(Sprintf("На сервере по адресу %s есть файл размером %d байт, как у загружаемого: "
                    "возможно, сервер собрал его, но содержимое не проверено, и загрузка не "
                    "считается выполненной",
                    f.shown, size.value));
    return false;
}

}  // namespace velmor::nextcloud

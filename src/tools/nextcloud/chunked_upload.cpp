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
#include "tools/nextcloud/checksum.h"
#include "tools/nextcloud/network.h"
#include "tools/common/progress.h"
#include "tools/common/retry.h"
#include "tools/common/transfer.h"

namespace velmor::nextcloud {

namespace {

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The last segment of an href (a path or a whole address), a trailing "/"
// left out.
std::string lastSegment(std::string_view href) {
    const size_t query = href.find_first_of("?#");
    if (query != std::string_view::npos) href = href.substr(0, query);
    while (!href.empty() && href.back() == '/') href.remove_suffix(1);
    const size_t slash = href.rfind('/');
    return PercentDecode(slash == std::string_view::npos ? href : href.substr(slash + 1));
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

Result<ChunkLayout> LayoutFor(std::int64_t total, std::int64_t chunkSize) {
    const ChunkLayout layout = transfer::LayoutOf(total, chunkSize, kMaxChunks);
    if (layout.partSize > kMaxChunkSize)
        return {{}, Errorf("файл размером %d байт больше, чем сервер принимает частями (%d частей "
                           "по %s)",
                           total, kMaxChunks, progress::IECSize(kMaxChunkSize))};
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
    for (const XmlElement& response : FindElements(body, "response")) {
        const std::string_view inside = response.inner;
        const std::vector<XmlElement> href = FindElements(inside, "href");
        if (href.empty() || href.front().selfClosing)
            return {{}, Errorf("в ответе PROPFIND у элемента response нет href")};
        ListedEntry entry;
        entry.name = lastSegment(trimmed(DecodeXmlText(href.front().inner)));
        // A property the server has no value for comes back empty (in a
        // 404 propstat): the entry has no size then.
        for (const XmlElement& length : FindElements(inside, "getcontentlength")) {
            const std::string digits = trimmed(length.inner);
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
    const std::vector<XmlElement> list = FindElements(body, "checksums");
    if (list.empty() || list.front().selfClosing) return out;
    // Each <checksum> holds the words of an OC-Checksum header.
    for (const XmlElement& one : FindElements(list.front().inner, "checksum"))
        for (StoredChecksum& c : ChecksumsFromHeader(DecodeXmlText(one.inner)))
            out.push_back(std::move(c));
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
    // Progress of this run's bytes, on the line while it is shown.
    progress::RateLine* line = nullptr;
    transfer::Progress progress{[this](std::int64_t sent, std::int64_t toSend) {
        if (line) line->Update(sent, toSend);
    }};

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

namespace {

// The whole file's SHA1, read through a handle of its own on a thread of
// its own, no further than the sending allows: a few chunks beyond those
// taken, so that the chunks read for sending are still in the system's
// cache from its reading (or the other way round).
class AheadHash {
public:
    AheadHash(const std::string& path, const platform::FileIdentity& opened)
        : path_(path), opened_(opened) {}

    // The reading may go up to upTo bytes.
    void Allow(std::int64_t upTo) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            limit_ = std::max(limit_, std::min(upTo, opened_.size));
        }
        cv_.notify_all();
    }
    // Wakes the reading to notice a stop.
    void Wake() {
        { std::lock_guard<std::mutex> lock(mu_); }
        cv_.notify_all();
    }

    // Reads the file as far as allowed until all of it is hashed (then hex
    // holds the digest) or the stop.
    Error Run(const transfer::Stop& stop) {
        Result<platform::File> opened = transfer::OpenUnchanged(path_, opened_, false);
        if (opened.err) return opened.err;
        platform::File& file = opened.value;
        platform::Sha1 digest;
        // A quarter of a MiB a read: the chunks in flight hold the memory.
        std::vector<char> buf(256 << 10);
        std::int64_t done = 0;
        while (done < opened_.size) {
            std::int64_t limit = 0;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return stop.Requested() || limit_ > done; });
                if (stop.Requested()) return {};
                limit = limit_;
            }
            while (done < limit) {
                if (platform::Interrupted()) return transfer::InterruptedError();
                const size_t want = static_cast<size_t>(
                    std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit - done));
                Result<std::int64_t> got = file.Read(buf.data(), want);
                if (got.err)
                    return Errorf("ошибка чтения файла: %w", got.err).As(ErrorKind::LocalFile);
                if (got.value == 0)
                    return Errorf("файл %s изменился во время загрузки: был %d байт, прочитано %d",
                                  path_, opened_.size, done)
                        .As(ErrorKind::LocalFile);
                digest.Update(buf.data(), static_cast<size_t>(got.value));
                done += got.value;
            }
        }
        hex = platform::HexDigest(digest.Final());
        return {};
    }

    std::string hex;

private:
    const std::string& path_;
    const platform::FileIdentity& opened_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::int64_t limit_ = 0;
};

}  // namespace

Error ChunkedUpload::sendChunks(Folder& f) {
    transfer::Job job;
    job.parts = transfer::PartsToMove(f.layout, f.have);
    std::int64_t toSend = 0;
    for (const transfer::Part& p : job.parts) toSend += p.length;
    f.progress.Begin(0, toSend);

    transfer::Stop stop;
    AheadHash hash(f.path, f.opened);
    stop.Watch([&hash] { hash.Wake(); });
    if (job.parts.empty()) hash.Allow(f.layout.total);
    job.alongside = [&hash](transfer::Stop& s) { return hash.Run(s); };

    // Each worker reads its chunks through its own handle of the file and
    // sends them over its own connection; memory stays at a few transfer
    // buffers per worker whatever the file's size.
    job.inFlight = inFlight;
    job.open = [&f] { return transfer::OpenUnchanged(f.path, f.opened, false); };
    job.connection = &dav_.http;
    job.connect = [this] { return std::make_unique<http::Client>(transport_()); };
    job.move = [&](transfer::Lane& lane, std::size_t, const transfer::Part& part) -> Error {
        hash.Allow(part.offset + (std::max(1, inFlight) + 1) * f.layout.partSize);
        return sendChunk(f, *lane.connection, *lane.file, part, stop);
    };
    job.finished = [&](transfer::Lane&) -> Error {
        hash.Allow(f.layout.total);
        return {};
    };
    const transfer::Outcome out = transfer::Run(job, stop);
    f.sha1 = hash.hex;
    return out.err;
}

Error ChunkedUpload::sendChunk(Folder& f, http::Client& over, platform::File& file,
                               const transfer::Part& part, const transfer::Stop& stop) {
    const std::string label = Sprintf("часть %d", part.number);
    retry::Asking how;
    how.what = label;
    how.say = [&](const std::string& line) {
        f.progress.Between([&] {
            if (f.line) f.line->Finish();
            say(line);
        });
    };
    how.stop = [&stop] { return stop.Requested(); };
    how.exhausted = [](int attempts, const Error& last) {
        return Errorf("не загружена и после %d попыток, последняя причина: %w", attempts, last);
    };
    how.oneLine = false;
    Error err = retry::Run(retries, how, [&]() -> Error {
        if (Error sought = file.Seek(part.offset)) return sought;
        // A chunk read from a file that changed meanwhile never completes
        // on the server.
        transfer::FileBody body(file, part.length);
        body.measured = &f.opened;
        body.path = f.path;
        body.sizeOfRewrite = false;
        body.seen = [&f](const char*, std::int64_t n) { f.progress.Add(n); };
        http::Request put;
        put.method = "PUT";
        put.url = f.url + "/" + std::to_string(part.number);
        put.headers = f.headers();
        // No "Expect: 100-continue": waiting for the server's go-ahead
        // costs a round trip per chunk (a whole second with a server
        // that never sends it), and a refused chunk wastes one chunk.
        put.headers.emplace_back("Expect", "");
        put.bodyLength = part.length;
        put.bodyReader = [&body](char* buf, size_t size) { return body.Read(buf, size); };
        Result<http::Response> r = dav_.Send(over, put);
        Error why = body.Why();
        if (!why && r.err) why = r.err;
        if (!why && !is2xx(r.value.status)) why = refusedAnswer("PUT " + put.url, r.value);
        if (!why) {
            f.stored.fetch_add(1);
            return {};
        }
        f.progress.Add(-body.Count());
        return why;
    });
    if (err) return Errorf("%s: %w", label, err);
    return {};
}

Error ChunkedUpload::assemble(Folder& f) {
    // Every chunk was read from the file as it was when the upload began, or
    // the server must not assemble them: the backup would be torn.
    Result<platform::File> file = platform::File::OpenRead(f.path);
    if (file.err) return file.err;
    if (Error err = transfer::CheckUnchanged(file.value, f.path, f.opened, false)) return err;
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
                progress::IECSize(f.layout.partSize), f.layout.count, inFlight, f.name));
    if (f.stored > 0)
        say(Sprintf("Продолжаем прерванную загрузку: на сервере уже есть частей %d из %d",
                    f.stored.load(), f.layout.count));

    progress::RateLine line("Загрузка частями", progress::Output::StdErr());
    line.Start();
    f.line = &line;
    Error err = sendChunks(f);
    f.progress.Between([&] {
        line.Finish();
        f.line = nullptr;
    });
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

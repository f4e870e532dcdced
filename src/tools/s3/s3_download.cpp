#include "tools/s3/s3_download.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "base/path_rules.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/strings.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "logger/run_record.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/host.h"
#include "tools/common/part_file.h"
#include "tools/common/progress.h"
#include "tools/common/retry.h"
#include "tools/common/transfer.h"
#include "tools/s3/s3.h"
#include "tools/s3/s3_check.h"

namespace velmor::s3 {

namespace {

const logger::Logger downloadLog(logPrefix);

constexpr std::string_view kRecordMagic = "velmor s3 download 1";

constexpr std::int64_t kMiBytes = 1 << 20;
// The most ranges of one download: a mark for each is kept while it goes.
constexpr std::int64_t kMostRanges = 1 << 20;

bool is2xx(long status) { return status >= 200 && status <= 299; }

std::string unquoted(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

bool number(std::string_view text, std::int64_t& out) {
    if (text.empty() || text.size() > 18) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size() && out >= 0;
}

// Percent-decoding of what EscapeComponent wrote; none for a broken escape.
std::optional<std::string> unescaped(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int v = 0;
        for (size_t k = i + 1; k <= i + 2; ++k) {
            const char c = s[k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else return std::nullopt;
        }
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

char nativeSeparator() { return PathSeparator(NativeStyle()); }

std::string joinNative(const std::string& dir, const std::string& name) {
    return ReplacePathSeparator(dir + nativeSeparator() + name);
}

// The ranges of one object fetched side by side into its temporary file,
// as parts of the shared transfer engine.
struct Fetch {
    Client& client;
    std::string bucket, key, etag;
    std::int64_t size = 0, rangeSize = kRangeSize;
    std::string partPath, recordPath;
    std::vector<char> done;  // per range
    int inFlight = 4;
    retry::Policy policy;
    std::function<void(const std::string&)> say;
    std::function<void(std::int64_t delta)> progress;
    TrailingCheck* trail = nullptr;
};

// Where the bytes of a 206 answer begin, from its Content-Range
// ("bytes FIRST-LAST/SIZE"); -1 when it names none.
std::int64_t rangeStart(const http::Response& head) {
    const std::string value = head.header("Content-Range").value_or("");
    std::string_view v(value);
    if (!v.starts_with("bytes ")) return -1;
    v.remove_prefix(6);
    std::int64_t first = -1;
    const size_t dash = v.find('-');
    if (dash == std::string_view::npos || !number(v.substr(0, dash), first)) return -1;
    return first;
}

// The most bytes of an answer gathered for one write.
constexpr std::size_t kWriteSize = 1 << 20;

// Fetches range part (numbered from 1) into file, asking again after
// passing trouble. What arrived stays where it was written: an attempt after
// a cut asks only for the rest (the object cannot change in between, the
// ETag is asked for), so a byte once written is never written over and the
// check behind may read it.
Error fetchRange(Fetch& job, http::Client& over, platform::File& file,
                 const transfer::Part& part, const transfer::Stop& stop) {
    const std::int64_t offset = part.offset, length = part.length;
    const std::size_t index = static_cast<std::size_t>(part.number - 1);
    retry::Asking how;
    how.what = Sprintf("байты %d-%d", offset, offset + length - 1);
    how.say = job.say;
    how.stop = [&stop] { return stop.Requested(); };
    std::int64_t written = 0;
    return retry::Run(job.policy, how, [&]() -> Error {
        // Every byte came before the answer went wrong (a length that
        // promised more): nothing is left to ask, the check will judge them.
        if (written == length) return {};
        const std::int64_t from = offset + written;
        if (Error err = file.Seek(from)) return err.As(ErrorKind::LocalFile);
        bool tooLong = false;
        bool accepted = false;     // a 2xx answer that brings the bytes asked for
        long strange = 0;          // the status of a 2xx answer that brings others
        std::string refusal;       // the body of an error answer
        Error writeErr;
        // An answer comes in pieces of a TLS record (16 KiB): they are
        // gathered into larger writes, a system call each.
        thread_local std::vector<char> gathered;
        gathered.clear();
        gathered.reserve(kWriteSize);
        const auto flush = [&]() -> bool {
            if (gathered.empty() || writeErr) return !writeErr;
            writeErr = file.Write(gathered.data(), gathered.size());
            if (!writeErr) {
                written += static_cast<std::int64_t>(gathered.size());
                if (job.trail) job.trail->Reached(index, written);
            }
            gathered.clear();
            return !writeErr;
        };
        http::Request req;
        req.headers.emplace_back("Range", Sprintf("bytes=%d-%d", from, offset + length - 1));
        // An object replaced meanwhile answers 412 instead of other bytes.
        req.headers.emplace_back("If-Match", "\"" + job.etag + "\"");
        req.onHead = [&](const http::Response& head) {
            if (head.status == 206)
                accepted = rangeStart(head) == from;
            else if (head.status == 200)
                accepted = from == 0 && length == job.size;  // the whole object, asked whole
            else
                return true;  // an error answer: its body says why
            if (!accepted) strange = head.status;
            return accepted;
        };
        req.sink = [&](const char* data, size_t n) {
            if (!accepted) {
                refusal.append(data, std::min(n, (64u << 10) - std::min<size_t>(refusal.size(), 64u << 10)));
                return true;
            }
            if (stop.Requested()) return false;
            if (written + static_cast<std::int64_t>(gathered.size() + n) > length) {
                tooLong = true;
                return false;
            }
            if (gathered.size() + n > kWriteSize && !flush()) return false;
            gathered.insert(gathered.end(), data, data + n);
            job.progress(static_cast<std::int64_t>(n));
            return true;
        };
        Result<http::Response> r = job.client.SendOver(over, "GET", job.bucket, job.key, "", req);
        flush();  // what came before the answer ended stays, whatever ended it
        const std::string url = job.client.URL(job.bucket, job.key, "");
        if (writeErr)
            return Errorf("не удалось записать скачанные данные во временный файл: %w", writeErr)
                .As(ErrorKind::LocalFile);
        if (tooLong) return Errorf("GET %s (%s): хранилище прислало больше байт, чем просили", url, how.what);
        if (strange == 200)
            return Errorf("GET %s: хранилище ответило на запрос части всем объектом", url);
        if (strange != 0)
            return Errorf("GET %s (%s): хранилище прислало не те байты, что просили (с байта %d)",
                          url, how.what, from);
        if (r.err) return r.err;
        if (r.value.status == 412)
            return Errorf("объект %s изменился во время скачивания (его ETag уже не %s)", job.key,
                          job.etag)
                .As(ErrorKind::Refused);
        if (r.value.status != 206 && r.value.status != 200) {
            r.value.body = refusal;
            return job.client.Refused("GET", job.bucket, job.key, "", r.value);
        }
        if (written != length)
            return Errorf("GET %s (%s): ответ оборван, получено %d байт из %d", url, how.what,
                          written, length)
                .As(ErrorKind::Network);
        return {};
    });
}

// Fetches every range that is not done yet, inFlight at a time, each
// worker over its own connection and its own handle of the file; a range
// that arrived whole is added to the record. The first failure stops the
// others and comes back.
Error fetchRanges(Fetch& job) {
    const transfer::Layout layout{job.size, job.rangeSize,
                                  static_cast<std::int64_t>(job.done.size())};
    std::vector<bool> have(job.done.size());
    for (size_t i = 0; i < have.size(); ++i) have[i] = job.done[i] != 0;
    transfer::Job run;
    run.parts = transfer::PartsToMove(layout, have);
    if (run.parts.empty()) return {};
    run.inFlight = static_cast<int>(
        std::min<std::size_t>(run.parts.size(), static_cast<std::size_t>(job.inFlight)));
    run.open = [&job]() -> Result<platform::File> {
        Result<platform::File> f = platform::File::OpenWrite(job.partPath);
        if (f.err) return {{}, f.err.As(ErrorKind::LocalFile)};
        return f;
    };
    std::unique_ptr<http::Client> first = job.client.NewConnection();
    run.connection = first.get();
    run.connect = [&job] { return job.client.NewConnection(); };
    transfer::Stop stop;
    std::mutex recordMu;
    run.move = [&](transfer::Lane& lane, std::size_t, const transfer::Part& part) -> Error {
        if (Error err = fetchRange(job, *lane.connection, *lane.file, part, stop))
            return err;
        std::lock_guard<std::mutex> lock(recordMu);
        if (Error err = platform::AppendFile(job.recordPath, RangeRecord::DoneLine(part.number - 1)))
            return err.As(ErrorKind::LocalFile);
        job.done[static_cast<std::size_t>(part.number - 1)] = 1;
        return {};
    };
    return transfer::Run(run, stop).err;
}

// A temporary file of this computer that a run which has ended left in
// folder, with its record.
struct RangeLeftover {
    std::string path;
    std::optional<RangeRecord> record;
};

std::vector<RangeLeftover> leftovers(const std::string& folder, const std::string& host) {
    std::vector<platform::DirEntry> entries;
    std::vector<RangeLeftover> out;
    if (platform::ListFolder(folder, entries)) return out;
    std::set<std::string, std::less<>> names;
    for (const platform::DirEntry& e : entries)
        if (!e.isDir) names.insert(e.name);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    for (const platform::DirEntry& e : entries) {
        if (e.isDir) continue;
        // Another kind of download's leftover (a Nextcloud download's) is
        // its own next run's to continue or clear up.
        if (RecordOfAnotherKind(e.name, ".part.ranges", names)) continue;
        std::string name = e.name;
        const bool isRecord = name.ends_with(".ranges");
        if (isRecord) name.resize(name.size() - std::string_view(".ranges").size());
        const std::int64_t pid = DownloadPartOwner(name, host);
        if (pid < 0 || pid == platform::ProcessId() || platform::ProcessRunning(pid)) continue;
        const std::string part = joinNative(folder, name);
        if (isRecord) {
            // A record whose file is gone is of no use.
            if (platform::PathInfo(part, false).err) (void)platform::RemoveFile(RecordPath(part));
            continue;
        }
        // Only a sole file, with a sole record if any, is a dead run's own: a
        // link, a second name of another file, a folder or a pipe under such
        // a name was put there by someone else, and is left alone, neither
        // written nor removed.
        if (platform::SoleFileInfo(part).err) continue;
        if (platform::SoleFileInfo(RecordPath(part)).err &&
            !platform::PathInfo(RecordPath(part), false).err)
            continue;
        RangeLeftover left{part, std::nullopt};
        // One not written for a week is not continued: it goes, record and all.
        Result<std::string> text = e.err || e.mtime < now - kPartKeepSeconds
                                       ? Result<std::string>{{}, Errorf("устарел")}
                                       : platform::ReadFile(RecordPath(part), 1 << 20);
        if (!text.err) left.record = RangeRecord::Parse(text.value);
        out.push_back(std::move(left));
    }
    return out;
}

void removePart(const std::string& part) {
    (void)platform::RemoveFile(part);
    (void)platform::RemoveFile(RecordPath(part));
}

// A new record, made with its file (never written through a link).
Error createRecord(const std::string& path, const std::string& text) {
    Result<platform::File> f = platform::File::CreateNew(path);
    if (f.err) return f.err;
    if (Error err = f.value.Write(text.data(), text.size())) return err;
    return f.value.Close();
}

}  // namespace

Result<RangePart> PrepareRangePart(const std::string& folder, const RangeRecord& want,
                                   const std::string& host) {
    RangePart out;
    out.record = want;
    for (const RangeLeftover& left : leftovers(folder, host)) {
        if (!left.record) {
            removePart(left.path);
            continue;
        }
        if (left.record->target != want.target) continue;
        if (out.continued || !left.record->Continues(want)) {
            if (!out.continued)
                downloadLog.Info(Sprintf("Оставшийся от прошлого запуска временный файл %s "
                                         "относится к другой версии объекта: скачиваем заново",
                                         left.path));
            removePart(left.path);
            continue;
        }
        const std::string mine =
            joinNative(folder, DownloadPartName(host, platform::ProcessId(), NewPartTag()));
        // Either rename refuses what is no longer a sole file.
        if (platform::ReplaceByRename(RecordPath(left.path), RecordPath(mine))) continue;
        if (platform::ReplaceByRename(left.path, mine)) {
            (void)platform::RemoveFile(RecordPath(mine));
            continue;
        }
        out.path = mine;
        out.record = *left.record;
        out.continued = true;
    }
    if (out.continued) return {out, {}};
    Error last;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string path =
            joinNative(folder, DownloadPartName(host, platform::ProcessId(), NewPartTag()));
        Result<platform::File> f = platform::File::CreateNew(path);
        if (f.err) {
            last = f.err;
            std::error_code ec;
            if (!std::filesystem::exists(U8Path(path), ec)) break;  // not a name clash
            continue;
        }
        if (Error err = f.value.Close()) {
            removePart(path);
            return {{}, err};
        }
        if (Error err = createRecord(RecordPath(path), want.Head())) {
            removePart(path);
            return {{}, err};
        }
        out.path = path;
        return {out, {}};
    }
    // The caller names the folder: the system's reason is the whole error.
    return {{}, last.As(ErrorKind::LocalFile)};
}

namespace {

// Whether the next run can continue from what this one leaves.
bool passing(const Error& why) {
    return why.kind() == ErrorKind::Network || why.kind() == ErrorKind::ServerTrouble ||
           why.kind() == ErrorKind::Interrupted;
}

}  // namespace

std::string RangeRecord::Head() const {
    return std::string(kRecordMagic) + "\nkey " + http::EscapeComponent(key) + "\netag " +
           http::EscapeComponent(etag) + "\nsize " + std::to_string(size) + "\nrange " +
           std::to_string(rangeSize) + "\ntarget " + http::EscapeComponent(target) + "\n";
}

std::string RangeRecord::DoneLine(std::int64_t range) {
    return "done " + std::to_string(range) + "\n";
}

std::string RangeRecord::UnverifiedLine() { return "unverified\n"; }

std::optional<RangeRecord> RangeRecord::Parse(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos) break;  // cut short by a kill: left out
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    if (lines.size() < 6 || lines[0] != kRecordMagic) return std::nullopt;
    RangeRecord r;
    const auto field = [&](size_t i, std::string_view name) -> std::optional<std::string_view> {
        if (!lines[i].starts_with(name) || lines[i].size() <= name.size() ||
            lines[i][name.size()] != ' ')
            return std::nullopt;
        return lines[i].substr(name.size() + 1);
    };
    const auto key = field(1, "key"), etag = field(2, "etag"), size = field(3, "size"),
               range = field(4, "range"), target = field(5, "target");
    if (!key || !etag || !size || !range || !target) return std::nullopt;
    const auto k = unescaped(*key), e = unescaped(*etag), t = unescaped(*target);
    if (!k || !e || !t || !number(*size, r.size) || !number(*range, r.rangeSize) ||
        r.rangeSize <= 0)
        return std::nullopt;
    r.key = *k;
    r.etag = *e;
    r.target = *t;
    const std::int64_t ranges = (r.size + r.rangeSize - 1) / r.rangeSize;
    for (size_t i = 6; i < lines.size(); ++i) {
        if (lines[i] == "unverified" && i + 1 == lines.size()) {
            r.unverified = true;
            continue;
        }
        const auto done = field(i, "done");
        std::int64_t n = 0;
        if (!done || !number(*done, n) || n >= ranges) return std::nullopt;
        r.done.push_back(n);
    }
    return r;
}

bool RangeRecord::Continues(const RangeRecord& other) const {
    return key == other.key && etag == other.etag && size == other.size &&
           rangeSize == other.rangeSize && target == other.target;
}

std::string RecordPath(const std::string& partPath) { return partPath + ".ranges"; }

Result<std::string> TargetName(const std::string& key, const std::string& as) {
    if (!as.empty()) return SaveName("", as);
    const std::string name = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
    if (name.empty())
        return {"", Errorf("Имя объекта %q кончается на \"/\": это папка, а не файл; сохранить "
                           "его как файл можно под именем из параметра --as",
                           key)};
    Result<std::string> saved = SaveName(name, "");
    if (saved.err)
        return {"", Errorf("Объект %q нельзя сохранить под его именем: %w", key, saved.err)};
    return saved;
}

Error Download(config::S3 conf, const config::SecretSource& secrets, TransportFactory transport) {
    const std::int64_t parallel =
        conf.Download.Parallel == 0 ? config::kDefaultParallel : conf.Download.Parallel;
    if (parallel < 1 || parallel > kMaxPartsInFlight)
        return Errorf("Число одновременно скачиваемых частей (--parallel) должно быть от 1 до %d, "
                      "указано %d",
                      kMaxPartsInFlight, parallel);
    const std::string key = conf.Download.Object;
    const std::string folder = ReplacePathSeparator(conf.Download.Dest);
    Result<std::string> name = TargetName(key, conf.Download.As);
    if (name.err) return name.err;
    Result<platform::EntryInfo> dest = platform::PathInfo(folder, true);
    if (dest.err || !dest.value.isDir)
        return Errorf("Папка назначения %s не найдена или это не папка", folder);
    const std::string target = joinNative(folder, name.value);
    // A folder of that name could not be replaced by the file: found out
    // now, not after the whole object came.
    if (Result<platform::EntryInfo> there = platform::PathInfo(target, true);
        !there.err && there.value.isDir)
        return Errorf("Не удалось сохранить объект как %s: это папка, а не файл; другое имя "
                      "можно указать параметром --as",
                      target);

    Result<config::S3> checked = FillSecret(std::move(conf), secrets);
    if (checked.err) return checked.err;
    const config::S3& s3 = checked.value;
    Result<std::unique_ptr<Client>> made =
        Client::New(s3.Url, {s3.AccessId, s3.SecretKey}, std::move(transport));
    if (made.err) return made.err;
    Client& client = *made.value;
    client.region = s3.Region;
    progress::RateLine progressLine("Скачивание из S3", progress::Output::StdErr());
    std::mutex sayMu;
    const auto say = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(sayMu);
        progressLine.Finish();
        downloadLog.Info(line);
    };
    client.info = say;
    platform::InterruptScope interruptible;

    const std::string link = "https://" + s3.Url + "/" + s3.Bucket + "/" + key;
    downloadLog.Info("Скачиваем " + link + " в " + target);
    Result<http::Response> head = client.Ask("проверка объекта", "HEAD", s3.Bucket, key, "");
    if (head.err) return Errorf("Не удалось узнать размер объекта %s: %w", key, head.err);
    if (head.value.status == 404)
        return Errorf("Объект %s не найден в бакете %s", key, s3.Bucket);
    if (!is2xx(head.value.status))
        return Errorf("Не удалось узнать размер объекта %s: %w", key,
                      client.Refused("HEAD", s3.Bucket, key, "", head.value));
    const std::int64_t size = head.value.contentLength;
    if (size < 0) return Errorf("Хранилище не сообщило размер объекта %s", key);
    const std::string etag = unquoted(head.value.header("ETag").value_or(""));
    downloadLog.Info(Sprintf("Размер объекта %s (%d байт), ETag %s", progress::IECSize(size), size,
                             etag.empty() ? "не указан" : etag));
    // A size that no disk here could hold is told before anything is kept
    // for it (a file system that names no capacity, as /proc, says nothing).
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(U8Path(folder), ec);
    if (!ec && space.capacity > 0 && static_cast<std::uintmax_t>(size) > space.capacity)
        return Errorf("Объект %s размером %s (%d байт) не поместится на диск с папкой %s: весь "
                      "диск вмещает %s",
                      key, progress::IECSize(size), size, folder,
                      progress::IECSize(static_cast<std::int64_t>(std::min<std::uintmax_t>(
                          space.capacity, std::numeric_limits<std::int64_t>::max()))));

    // What vouches for the bytes: the ETag, with the part layout for a
    // multipart one (velmor's record, else part 1 as the store answers for
    // it, each only when it gives the ETag's part count), and a whole-file
    // MD5 that another tool left in the metadata.
    ObjectFacts facts;
    facts.etag = etag;
    facts.size = size;
    facts.encrypted = EncryptedETag(head.value);
    facts.meta = MetadataDigest(head.value);
    const std::int64_t parts = facts.encrypted.empty() ? ETagParts(etag) : 0;
    if (parts > 1) {
        const auto fits = [&](std::int64_t partSize, const char* what) {
            if (PartCount(size, partSize) == parts) return true;
            downloadLog.Info(Sprintf("%s %d байт даёт %d частей, а ETag составлен из %d: этому "
                                     "размеру не верим, ищем разбиение на части дальше",
                                     what, partSize, PartCount(size, partSize), parts));
            return false;
        };
        std::int64_t recorded = 0;
        const std::optional<std::string> meta = head.value.header(kPartSizeMeta);
        if (meta && !(number(*meta, recorded) && recorded > 0))
            downloadLog.Info(Sprintf("Размер части в метаданных объекта (%s) не число: не верим ему",
                                     *meta));
        else if (meta && fits(recorded, "Размер части из метаданных объекта"))
            facts.hints.recorded = recorded;
        if (!facts.hints.recorded) {
            Result<http::Response> first =
                client.Ask("размер первой части", "HEAD", s3.Bucket, key, "partNumber=1");
            // A store that ignores ?partNumber answers the whole object.
            if (!first.err && is2xx(first.value.status) && first.value.contentLength > 0 &&
                first.value.contentLength < size &&
                fits(first.value.contentLength, "Размер первой части по ответу хранилища"))
                facts.hints.firstPart = first.value.contentLength;
        }
    }
    ObjectCheck objectCheck(facts, kMaxRangeSize);
    ContentCheck& check = objectCheck.First();

    const Result<std::string> hostName = platform::HostName();
    const std::string host = hostName.err ? std::string() : hostName.value;
    // An object whose part layout is known is fetched part by part, so that
    // the parts in flight are hashed side by side as they arrive.
    const std::int64_t partSize = objectCheck.KnownPartSize();
    const bool byParts = partSize > 0 && partSize <= kMaxRangeSize && size > 0;
    // However large the object says it is, the ranges stay few enough to
    // keep a mark for each.
    const std::int64_t rangeSize =
        byParts ? partSize
                : std::max(kRangeSize, (size / kMostRanges + kMiBytes) / kMiBytes * kMiBytes);
    RangeRecord want{key, etag, name.value, size, rangeSize, {}};
    Result<RangePart> part = PrepareRangePart(folder, want, host);
    // Bytes that nothing could compare are saved as they are only when asked
    // for; otherwise they come again (a transfer that spoiled them is not
    // told from a layout not found).
    if (!part.err && part.value.continued && part.value.record.unverified &&
        !s3.Download.AllowUnverified) {
        downloadLog.Info(Sprintf("Оставшийся от прошлого запуска временный файл %s не удалось "
                                 "сверить, а флага --allow-unverified нет: скачиваем объект заново",
                                 part.value.path));
        removePart(part.value.path);
        part = PrepareRangePart(folder, want, host);
    }
    if (part.err)
        return Errorf("Не удалось создать временный файл в папке %s: %w", folder, part.err);
    const std::string partPath = part.value.path;
    // Removed unless it is kept for the next run or put in the target's place.
    bool keep = false;
    struct Cleanup {
        const std::string& path;
        bool& keep;
        ~Cleanup() {
            if (!keep && !path.empty()) removePart(path);
        }
    } cleanup{partPath, keep};

    // The space still needed must be there before the first byte comes,
    // and before anything is kept per range.
    std::int64_t have = 0;
    {
        std::vector<std::int64_t> done = part.value.record.done;
        std::sort(done.begin(), done.end());
        done.erase(std::unique(done.begin(), done.end()), done.end());
        for (std::int64_t r : done) have += std::min(rangeSize, size - r * rangeSize);
    }
    if (part.value.continued)
        downloadLog.Info(Sprintf("Продолжаем скачивание прошлого запуска: уже получено %s из %s",
                                 progress::IECSize(have), progress::IECSize(size)));
    const std::filesystem::space_info left = std::filesystem::space(U8Path(folder), ec);
    if (!ec && static_cast<std::int64_t>(std::min<std::uintmax_t>(
                   left.available, std::numeric_limits<std::int64_t>::max())) < size - have)
        return Errorf("На диске с папкой %s свободно %s, а для объекта нужно ещё %s", folder,
                      progress::IECSize(static_cast<std::int64_t>(left.available)),
                      progress::IECSize(size - have));

    const std::int64_t ranges = (size + rangeSize - 1) / rangeSize;
    Fetch job{client, s3.Bucket, key, etag, size, rangeSize, partPath, RecordPath(partPath),
              std::vector<char>(static_cast<size_t>(ranges), 0), static_cast<int>(parallel),
              retry::Policy{}, say, {}};
    for (std::int64_t r : part.value.record.done) job.done[static_cast<size_t>(r)] = 1;

    std::atomic<std::int64_t> got{have};
    job.progress = [&](std::int64_t delta) {
        const std::int64_t now = got += delta;
        std::lock_guard<std::mutex> lock(sayMu);
        progressLine.Update(now, size);
    };
    TrailingCheck trail(partPath, size, rangeSize, job.done, check,
                        byParts ? static_cast<int>(parallel) : 0);
    job.trail = &trail;
    progressLine.Start(have);
    Error fetched = fetchRanges(job);
    progressLine.Finish();
    if (fetched.kind() == ErrorKind::Interrupted)
        fetched = Errorf("скачивание прервано по сигналу остановки").As(ErrorKind::Interrupted);
    if (fetched) {
        keep = passing(fetched);
        if (keep)
            return Errorf("Не удалось скачать объект %s: %w; полученное сохранено во временном "
                          "файле %s, следующий запуск с тем же объектом продолжит скачивание",
                          key, fetched, partPath);
        return Errorf("Не удалось скачать объект %s: %w", key, fetched);
    }

    // Bytes past the object's end (a leftover's, of whatever came before)
    // would be saved with it, unseen by the comparison.
    Result<platform::EntryInfo> written = platform::PathInfo(partPath, false);
    if (written.err)
        return Errorf("Не удалось узнать размер временного файла %s: %w", partPath, written.err);
    if (written.value.size != size)
        return Errorf("Временный файл %s размером %d байт, а объект %s размером %d байт: "
                      "временный файл удалён, следующий запуск скачает объект заново",
                      partPath, written.value.size, key, size);

    downloadLog.Info("Сверяем скачанные данные с тем, что хранилище сообщило об объекте");
    Result<ContentCheck::Outcome> outcome = trail.Finish();
    Result<Verdict> verdict = outcome.err ? Result<Verdict>{{}, outcome.err}
                                          : objectCheck.Settle(outcome.value, partPath, say);
    if (verdict.err) {
        keep = verdict.err.kind() == ErrorKind::Interrupted;
        return Errorf("Не удалось сверить скачанный объект %s: %w", key, verdict.err);
    }
    const Verdict& v = verdict.value;
    if (v.is == Verdict::Is::Differs)
        return Errorf("Объект %s скачан с ошибкой: %s; временный файл удалён", key, v.text);
    if (v.is == Verdict::Is::NotCompared && !s3.Download.AllowUnverified) {
        // Kept whole with its record: a run that allows it saves it without
        // asking the store for the bytes again.
        keep = !platform::AppendFile(RecordPath(partPath), RangeRecord::UnverifiedLine());
        return Errorf("Содержимое объекта %s не с чем сверить: %s. Скачанное сохранено во "
                      "временном файле %s; чтобы сохранить его как %s без сверки, запустите ту же "
                      "команду с флагом --allow-unverified (в YAML s3.download.allowUnverified: "
                      "true): объект не будет скачиваться заново (запуск без флага скачает его "
                      "снова)",
                      key, v.text, partPath, target);
    }
    if (Error err = platform::ReplaceByRename(partPath, target))
        return Errorf("Не удалось сохранить скачанный файл как %s: %w", target, err);
    keep = true;  // it is the target now
    (void)platform::RemoveFile(RecordPath(partPath));
    if (v.is == Verdict::Is::NotCompared)
        downloadLog.Info(Sprintf("Файл %s размером %d сохранён по флагу --allow-unverified. "
                                 "Содержимое НЕ сверено: %s; совпал только размер",
                                 target, size, v.text));
    else
        downloadLog.Info(Sprintf("Файл %s размером %d сохранён, содержимое совпадает с %s", target,
                                 size, v.text));
    logger::RecordFile({"download", target, key, size,
                        v.is == Verdict::Is::Matches ? v.how : std::string("none"), v.digest,
                        size - have});
    return {};
}

}  // namespace velmor::s3

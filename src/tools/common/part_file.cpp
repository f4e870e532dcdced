/*
 * Keeps a download in a temporary file beside its destination until it is complete, and lets a
 * later run continue one that was cut off. The temporary file's name carries the host, process id
 * and a random tag, and a text record beside it holds the URL, ETag and full size. ClaimLeftover
 * uses both to find files of ended processes, takes over the longest one that fits and clears away
 * the rest. PartFile then holds one file at a time: Create or Adopt first, then Write and
 * WriteRecord, and Commit to give it its final name. Without Commit the destructor removes or
 * keeps it.
 */
#include "tools/common/part_file.h"

#include <filesystem>
#include <random>
#include <set>
#include <vector>

#include "base/path_rules.h"
#include "base/paths.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/host.h"

namespace velmor {

namespace {

char nativeSeparator() { return PathSeparator(NativeStyle()); }

}  // namespace

// kPartTagDigits random lower-case hex digits: one 64-bit draw.
static_assert(kPartTagDigits == 16);
std::string NewPartTag() {
    static std::mt19937_64 gen{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::uint64_t v = gen();
    std::string s;
    // Lowest digit first: a draw ending in hex 1f gives a tag that starts with "f1".
    for (size_t i = 0; i < kPartTagDigits; ++i, v >>= 4) s += digits[v & 15];
    return s;
}

// A non-empty --as wins outright: the server's name is then not checked, and a bad --as is an
// error rather than a fall back to that name.
Result<std::string> SaveName(const std::string& fromServer, const std::string& as) {
    if (!as.empty()) {
        if (Error err = CheckFileName(as))
            return {"", Errorf("недопустимое имя файла %q в --as: %w", as, err)};
        return {as, {}};
    }
    if (Error err = CheckFileName(fromServer))
        return {"", Errorf("недопустимое имя файла %q: %w; сохранить файл под другим именем "
                           "можно параметром --as",
                           fromServer, err)};
    return {fromServer, {}};
}

// An empty dir puts the name directly after a separator, that is in the root; ClaimLeftover lists
// the same folder for an empty dest.
std::string JoinNative(const std::string& dir, const std::string& name) {
    return ReplacePathSeparator(dir + nativeSeparator() + name);
}

// Host "pc", pid 42 and tag 0123456789abcdef give .velmor-pc-42-0123456789abcdef.part.
// DownloadPartOwner rebuilds names through this function, so the format and that parser must
// change together.
std::string DownloadPartName(std::string_view host, std::int64_t pid, std::string_view tag) {
    return ".velmor-" + std::string(host) + "-" + std::to_string(pid) + "-" + std::string(tag) +
           ".part";
}

// Gives the process id in the name, or -1 when the name is not a temporary file of this host. The
// host must match because a process id means something only on its own machine.
std::int64_t DownloadPartOwner(std::string_view name, std::string_view host) {
    // The fields are read back and the name made again from them: only a
    // name that DownloadPartName gives, byte for byte, is a temporary file.
    const std::string start = ".velmor-" + std::string(host) + "-";
    constexpr std::string_view suffix = ".part";
    if (!name.starts_with(start) || !name.ends_with(suffix)) return -1;
    // The subtraction cannot wrap: start ends in a dash and the suffix has none, so the two cannot
    // overlap in a name that matches both.
    const std::string_view fields = name.substr(start.size(), name.size() - start.size() - suffix.size());
    const size_t dash = fields.find('-');
    // At most 18 digits, so the sum below stays within a signed 64-bit number.
    if (dash == std::string_view::npos || dash == 0 || dash > 18) return -1;
    std::int64_t pid = 0;
    for (char c : fields.substr(0, dash)) {
        if (c < '0' || c > '9') return -1;
        pid = pid * 10 + (c - '0');
    }
    const std::string_view tag = fields.substr(dash + 1);
    if (tag.size() != kPartTagDigits) return -1;
    for (char c : tag)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return -1;
    if (name != DownloadPartName(host, pid, tag)) return -1;  // a leading zero, say
    return pid;
}

// The closing "end" line lets ParsePartRecord tell a whole record from a cut one. A line break
// inside a value would add a line, and the parser would refuse the record.
std::string FormatPartRecord(const PartRecord& r) {
    return "velmor download 1\nurl " + r.url + "\netag " + r.etag + "\nsize " +
           std::to_string(r.size) + "\nend\n";
}

std::optional<PartRecord> ParsePartRecord(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;  // cut short
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    if (lines.size() != 5 || lines[0] != "velmor download 1" || lines[4] != "end")
        return std::nullopt;
    // The key must be followed by a space; what comes after it is taken as it is, further spaces
    // included.
    auto field = [&](size_t i, std::string_view key) -> std::optional<std::string_view> {
        if (!lines[i].starts_with(key) || lines[i].size() <= key.size() ||
            lines[i][key.size()] != ' ')
            return std::nullopt;
        return lines[i].substr(key.size() + 1);
    };
    const auto url = field(1, "url"), etag = field(2, "etag"), size = field(3, "size");
    if (!url || !etag || !size || url->empty() || etag->empty() || size->empty() ||
        size->size() > 18)
        return std::nullopt;
    PartRecord r{std::string(*url), std::string(*etag), 0};
    for (char c : *size) {
        if (c < '0' || c > '9') return std::nullopt;
        r.size = r.size * 10 + (c - '0');
    }
    return r;
}

// Tells whether names holds a sibling of partName with a suffix other than .part and ownSuffix.
// With ownSuffix .resume, "x.part" beside "x.resume" gives false, and an added "x.other" gives
// true.
bool RecordOfAnotherKind(std::string_view partName, std::string_view ownSuffix,
                         const std::set<std::string, std::less<>>& names) {
    constexpr std::string_view suffix = ".part";
    if (!partName.ends_with(suffix)) return false;
    // The +1 keeps the dot, so "x.part" gives "x." and a name such as "xy.resume" does not match.
    // In the sorted set the names sharing the stem are adjacent, so the loop can stop at the first
    // that differs.
    const std::string stem(partName.substr(0, partName.size() - suffix.size() + 1));  // "….velmor-…-tag."
    for (auto it = names.lower_bound(stem); it != names.end() && it->starts_with(stem); ++it) {
        const std::string_view rest = std::string_view(*it).substr(stem.size() - 1);
        if (rest != suffix && rest != ownSuffix) return true;
    }
    return false;
}

std::string PartRecordPath(const std::string& partPath) {
    constexpr std::string_view suffix = ".part";
    std::string_view stem = partPath;
    if (stem.ends_with(suffix)) stem.remove_suffix(suffix.size());
    return std::string(stem) + ".resume";
}

namespace {

// The record is made anew each time, never written through whatever is at
// its name: a link there is removed (not followed) and a new file created.
Error writeRecord(const std::string& partPath, const PartRecord& r) {
    const std::string path = PartRecordPath(partPath);
    if (Error err = platform::RemoveFile(path)) return err;
    Result<platform::File> f = platform::File::CreateNew(path);
    if (f.err) return f.err;
    const std::string text = FormatPartRecord(r);
    // A failure from here on can leave a partial record; both callers answer an error by removing
    // it.
    if (Error err = f.value.Write(text.data(), text.size())) return err;
    return f.value.Close();
}

// The file goes before its record: a run stopped between the two leaves a lone record, which
// ClaimLeftover clears up later.
void removeWithRecord(const std::string& partPath) {
    (void)platform::RemoveFile(partPath);
    (void)platform::RemoveFile(PartRecordPath(partPath));
}

}  // namespace

std::optional<Leftover> ClaimLeftover(const std::string& dest, const std::string& url,
                                      std::int64_t now) {
    const std::string folder = dest.empty() ? std::string(1, nativeSeparator()) : dest;
    std::vector<platform::DirEntry> entries;
    if (platform::ListFolder(folder, entries)) return std::nullopt;
    const Result<std::string> host = platform::HostName();
    if (host.err) return std::nullopt;
    // Rejects the -1 of foreign names, this process's own files and those of running processes. A
    // process id since reused by another program counts as running, so that leftover waits for a
    // later run.
    auto dead = [&](std::int64_t pid) {
        return pid >= 0 && pid != platform::ProcessId() && !platform::ProcessRunning(pid);
    };
    std::set<std::string, std::less<>> parts;
    for (const platform::DirEntry& e : entries)
        if (!e.isDir) parts.insert(e.name);

    std::optional<Leftover> best;
    for (const platform::DirEntry& e : entries) {
        if (e.isDir) continue;
        constexpr std::string_view resume = ".resume";
        if (std::string_view(e.name).ends_with(resume)) {
            // A record whose temporary file is gone.
            const std::string part = e.name.substr(0, e.name.size() - resume.size()) + ".part";
            // The listing may be out of date and parts leaves out folders, so the disk is asked
            // again before the record is removed.
            if (!parts.count(part) && dead(DownloadPartOwner(part, host.value)) &&
                platform::PathInfo(JoinNative(dest, part), false).err)
                (void)platform::RemoveFile(JoinNative(dest, e.name));
            continue;
        }
        if (!dead(DownloadPartOwner(e.name, host.value))) continue;
        const std::string path = JoinNative(dest, e.name);
        // Another kind of download's leftover is continued by that kind's
        // next run, which clears it up by the same rules.
        if (RecordOfAnotherKind(e.name, ".resume", parts)) continue;
        // Only a sole file is a dead run's own: a link, a second name of
        // another file, a folder or a pipe under such a name was put there
        // by someone else. It is left alone, neither written nor removed,
        // with its record.
        const Result<platform::EntryInfo> info = platform::SoleFileInfo(path);
        if (info.err) continue;
        const Result<std::string> text = platform::ReadFile(PartRecordPath(path), 64 * 1024);
        // An unreadable record and a malformed one count alike as none, so the file does not fit
        // and is removed.
        const std::optional<PartRecord> record =
            text.err ? std::nullopt : ParsePartRecord(text.value);
        // A file as long as the recorded size still fits, a longer one does not: with size 1000,
        // 1000 bytes pass and 1001 fail. The entry's error is tested before its mtime is used.
        const bool fits = !url.empty() && record && record->url == url &&
                          info.value.size <= record->size && !e.err &&
                          e.mtime >= now - kPartKeepSeconds;
        if (!fits) {
            removeWithRecord(path);
            continue;
        }
        Leftover found{path, *record, info.value.size};
        // On a tie the first found stays: of 300, 500 and 500 bytes, the first 500 is kept and the
        // other two are removed.
        if (best && best->bytes >= found.bytes) {
            removeWithRecord(found.path);
            continue;
        }
        if (best) removeWithRecord(best->path);
        best = std::move(found);
    }
    if (!best) return std::nullopt;

    // Renamed to a name of this process's: a running download's file is
    // never removed, and of two runs that want the same one only the first
    // rename succeeds.
    const std::string mine =
        JoinNative(dest, DownloadPartName(host.value, platform::ProcessId(), NewPartTag()));
    if (platform::ReplaceByRename(best->path, mine)) return std::nullopt;
    // Must be worked out before best->path changes, since the record's name derives from it.
    const std::string oldRecord = PartRecordPath(best->path);
    best->path = mine;
    if (writeRecord(mine, best->record)) {
        removeWithRecord(mine);
        return std::nullopt;
    }
    (void)platform::RemoveFile(oldRecord);
    return best;
}

// An empty URL fits no record, so nothing is claimed and what would be a candidate is removed; the
// 0 for now is never compared.
void RemoveDeadParts(const std::string& dest) { (void)ClaimLeftover(dest, "", 0); }

Error PartFile::Create(const std::string& dest) {
    removeAll();
    Error last;
    const Result<std::string> host = platform::HostName();
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = JoinNative(dest, DownloadPartName(host.err ? std::string() : host.value,
                                                             platform::ProcessId(), NewPartTag()));
        Result<platform::File> f = platform::File::CreateNew(path);
        if (!f.err) {
            file_ = std::move(f.value);
            path_ = std::move(path);
            return {};
        }
        last = f.err;
        std::error_code ec;
        // A new tag helps only when the name was taken; after any other failure the loop ends with
        // that error.
        if (!std::filesystem::exists(U8Path(path), ec)) break;  // not a name clash
    }
    return last;
}

Error PartFile::Adopt(const Leftover& left) {
    removeAll();
    Result<platform::File> f = platform::File::OpenAppend(left.path);
    if (f.err) {
        removeWithRecord(left.path);
        return f.err;
    }
    Result<std::int64_t> size = f.value.Size();
    // The members are set before the size error is returned, so this object already owns the file
    // and will clean up after it.
    file_ = std::move(f.value);
    path_ = left.path;
    record_ = left.record;
    if (size.err) return size.err;
    bytes_ = size.value;
    return {};
}

Error PartFile::Write(const char* data, size_t size) {
    if (Error err = file_.Write(data, size)) return err;
    // Counted only after a successful write. An adopted file starts from its own size: 300 bytes
    // and 200 more give 500.
    bytes_ += static_cast<std::int64_t>(size);
    return {};
}

Error PartFile::WriteRecord(const PartRecord& r) {
    // With the record dropped, the destructor removes the file even when keep_ is set.
    if (Error err = writeRecord(path_, r)) {
        DropRecord();
        return err;
    }
    record_ = r;
    return {};
}

void PartFile::DropRecord() {
    // An empty path would give the bare name ".resume" and remove a file of that name in the
    // current folder.
    if (!path_.empty()) (void)platform::RemoveFile(PartRecordPath(path_));
    record_.reset();
}

Error PartFile::Commit(const std::string& target) {
    // Closing first brings out late write errors before the target is touched. On an error here or
    // in the rename path_ stays set, so the destructor still deals with the file.
    if (Error err = file_.Close()) return err;
    if (Error err = platform::ReplaceByRename(path_, target)) return err;
    (void)platform::RemoveFile(PartRecordPath(path_));
    path_.clear();
    record_.reset();
    return {};
}

void PartFile::removeAll() {
    if (path_.empty()) return;
    (void)file_.Close();
    removeWithRecord(path_);
    path_.clear();
    record_.reset();
    bytes_ = 0;
    keep_ = false;
}

PartFile::~PartFile() {
    if (path_.empty()) return;
    // A file without a record could not be continued, so keep_ alone does not save it.
    if (keep_ && record_) {
        (void)file_.Close();
        return;
    }
    removeAll();
}

}  // namespace velmor

// A download's file under construction: written beside its target under a
// name that says whose it is, and put in the target's place by one rename
// once it is complete, so that the target is never seen half written and an
// existing file of that name stays as it was until then.
//
// The name is ".velmor-<host>-<process id>-<tag>.part", the tag
// kPartTagDigits random lower-case hex digits. A run that is killed (SIGKILL,
// a power cut) cannot remove its own; the next download into the same folder
// removes those of this computer whose process is gone (RemoveDeadParts), and
// never one that a running download (or another computer) is writing, nor a
// file of the user's that merely looks alike. Every download (Nextcloud, S3)
// names its temporary files this way and clears up with these rules.
//
// A download that can be continued keeps a record beside its temporary file
// (PartRecord: the address, the server's ETag and the file's size; the same
// name with ".resume" in place of ".part"), written before the first byte of
// a body goes to disk. A download cut by the network, Ctrl+C, a service stop
// or a kill leaves both; the next download of the same address into the same
// folder takes them over (ClaimLeftover) and asks the server only for the
// rest.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/platform.h"

namespace velmor {

inline constexpr size_t kPartTagDigits = 16;
std::string DownloadPartName(std::string_view host, std::int64_t pid, std::string_view tag);
// The process id of a name that DownloadPartName gives for host (with a tag
// of kPartTagDigits lower-case hex digits), or -1 for any other name.
std::int64_t DownloadPartOwner(std::string_view name, std::string_view host);
// A fresh tag: kPartTagDigits random lower-case hex digits.
std::string NewPartTag();

// What a continued download must find again: the address, the server's
// (strong) ETag of the file whose first bytes are on disk, and its size.
struct PartRecord {
    std::string url, etag;
    std::int64_t size = -1;
    bool operator==(const PartRecord&) const = default;
};
// The record as it is kept on disk, and read back; a text that is not one
// whole record (cut short, another format) gives none.
std::string FormatPartRecord(const PartRecord& r);
std::optional<PartRecord> ParsePartRecord(std::string_view text);
// The record's path for a temporary file's path.
std::string PartRecordPath(const std::string& partPath);

// Each kind of download keeps its own record beside a temporary file, named
// as the file with another ending in place of ".part" (".resume" here, an S3
// download's ".part.ranges"). Whether partName has, among the folder's file
// names, a record of a kind other than ownSuffix: then that kind's next run
// continues it or clears it up, and the clean-up of this kind leaves it be.
bool RecordOfAnotherKind(std::string_view partName, std::string_view ownSuffix,
                         const std::set<std::string, std::less<>>& names);

// A dead download's temporary file is continued only within this time of its
// last write; an older one is removed.
inline constexpr std::int64_t kPartKeepSeconds = 7 * 24 * 3600;

// A temporary file that a dead download left and this process took over.
struct Leftover {
    std::string path;  // renamed to a name of this process's
    PartRecord record;
    std::int64_t bytes = 0;
};

// Clears the folder dest ("" is the root of the current drive) of what this
// computer's dead downloads left: their temporary files and records, except
// the one that can continue url (its record names url, it is not larger than
// the record's size and was written within kPartKeepSeconds of now, seconds
// since 1970; the one with most bytes when there are several). That one is
// renamed to a name of this process's, with its record, and returned. A file
// of a running download, of another computer or of the user's is never
// touched, nor is anything under a dead run's name that is not a sole file
// (platform::SoleFileInfo: a link, a second name of another file, a folder,
// a pipe), which a dead run cannot have left: it is left alone with its
// record, so that no restore writes into another file through it. An empty
// url keeps nothing.
std::optional<Leftover> ClaimLeftover(const std::string& dest, const std::string& url,
                                      std::int64_t now);
void RemoveDeadParts(const std::string& dest);

// The name a download saves its file under inside the destination folder:
// as, when the administrator gave one (--as), else fromServer, the last
// segment of the object's key or of the URL. A name that cannot be one file
// of that folder (CheckFileName: Windows' rules, on every system) is an
// error before any request; for a name from the server it says that --as
// saves the file under another.
Result<std::string> SaveName(const std::string& fromServer, const std::string& as);

// dir, the separator and name, written with the native separator.
std::string JoinNative(const std::string& dir, const std::string& name);

// One temporary file of this process's, with its record when it has one;
// both are removed again when the object goes, unless the file was put in
// the target's place or kept for the next run (Keep).
class PartFile {
public:
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    // Creates a new, empty temporary file in dest, the target's folder,
    // removing the one this object held.
    Error Create(const std::string& dest);
    // Continues a leftover that this process took over: writes go to its end.
    // A leftover that is no longer a sole file is refused (and its name,
    // not what it points to, removed).
    Error Adopt(const Leftover& left);
    Error Write(const char* data, size_t size);
    // Writes the record beside the file (before the bytes it speaks of).
    Error WriteRecord(const PartRecord& r);
    // Removes the record: the bytes on disk cannot be continued.
    void DropRecord();
    bool HasRecord() const { return record_.has_value(); }
    const std::optional<PartRecord>& Record() const { return record_; }
    // Bytes on disk.
    std::int64_t Bytes() const { return bytes_; }
    // Closes the file and puts it in the target's place; the record goes.
    Error Commit(const std::string& target);
    // Leaves the file and its record on disk for the next run.
    void Keep() { keep_ = true; }
    const std::string& Path() const { return path_; }
    bool Open() const { return !path_.empty(); }

private:
    void removeAll();

    platform::File file_;
    std::string path_;
    std::optional<PartRecord> record_;
    std::int64_t bytes_ = 0;
    bool keep_ = false;
};

}  // namespace velmor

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
#pragma once

#include <cstdint>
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

// Removes from the folder dest ("" is the root of the current drive) the
// temporary files of this computer's downloads whose process is gone.
void RemoveDeadParts(const std::string& dest);

// dir, the separator and name, written with the native separator.
std::string JoinNative(const std::string& dir, const std::string& name);

// One temporary file of this process's; removed again when the object goes
// unless it was put in the target's place.
class PartFile {
public:
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    // Creates the temporary file in dest, the target's folder.
    Error Create(const std::string& dest);
    Error Write(const char* data, size_t size) { return file_.Write(data, size); }
    // Closes the file and puts it in the target's place.
    Error Commit(const std::string& target);
    const std::string& Path() const { return path_; }

private:
    platform::File file_;
    std::string path_;
};

}  // namespace velmor

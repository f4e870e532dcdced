// The names of the temporary files that downloads write beside their
// target, shared by every download (Nextcloud, S3): whose file it is, so
// that the next run can tell a dead run's leftovers from a live one's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor {

// A download's temporary file says whose it is by its name:
// ".velmor-<host>-<process id>-<tag>.part", the tag kPartTagDigits random
// lower-case hex digits. A run that is killed (SIGKILL, a power cut) cannot
// remove its own; the next download into the same folder removes those of
// this computer whose process is gone, and never one that a running download
// (or another computer) is writing, nor a file of the user's that merely
// looks alike.
inline constexpr size_t kPartTagDigits = 16;
std::string DownloadPartName(std::string_view host, std::int64_t pid, std::string_view tag);
// The process id of a name that DownloadPartName gives for host (with a tag
// of kPartTagDigits lower-case hex digits), or -1 for any other name.
std::int64_t DownloadPartOwner(std::string_view name, std::string_view host);
// A fresh tag: kPartTagDigits random lower-case hex digits.
std::string NewPartTag();

}  // namespace velmor

#include "tools/common/part_file.h"

#include <filesystem>
#include <random>
#include <vector>

#include "base/path_rules.h"
#include "base/paths.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/host.h"

namespace velmor {

namespace {

char nativeSeparator() { return PathSeparator(NativeStyle()); }

// kPartTagDigits random lower-case hex digits: one 64-bit draw.
static_assert(kPartTagDigits == 16);
std::string randomHex() {
    static std::mt19937_64 gen{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::uint64_t v = gen();
    std::string s;
    for (size_t i = 0; i < kPartTagDigits; ++i, v >>= 4) s += digits[v & 15];
    return s;
}

}  // namespace

std::string JoinNative(const std::string& dir, const std::string& name) {
    return ReplacePathSeparator(dir + nativeSeparator() + name);
}

std::string DownloadPartName(std::string_view host, std::int64_t pid, std::string_view tag) {
    return ".velmor-" + std::string(host) + "-" + std::to_string(pid) + "-" + std::string(tag) +
           ".part";
}

std::int64_t DownloadPartOwner(std::string_view name, std::string_view host) {
    // The fields are read back and the name made again from them: only a
    // name that DownloadPartName gives, byte for byte, is a temporary file.
    const std::string start = ".velmor-" + std::string(host) + "-";
    constexpr std::string_view suffix = ".part";
    if (!name.starts_with(start) || !name.ends_with(suffix)) return -1;
    const std::string_view fields = name.substr(start.size(), name.size() - start.size() - suffix.size());
    const size_t dash = fields.find('-');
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

void RemoveDeadParts(const std::string& dest) {
    std::vector<platform::DirEntry> entries;
    if (platform::ListFolder(dest.empty() ? std::string(1, nativeSeparator()) : dest, entries))
        return;
    const Result<std::string> host = platform::HostName();
    if (host.err) return;
    for (const platform::DirEntry& e : entries) {
        if (e.isDir) continue;
        const std::int64_t pid = DownloadPartOwner(e.name, host.value);
        if (pid < 0 || pid == platform::ProcessId() || platform::ProcessRunning(pid)) continue;
        (void)platform::RemoveFile(JoinNative(dest, e.name));
    }
}

Error PartFile::Create(const std::string& dest) {
    Error last;
    const Result<std::string> host = platform::HostName();
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = JoinNative(dest, DownloadPartName(host.err ? std::string() : host.value,
                                                             platform::ProcessId(), randomHex()));
        Result<platform::File> f = platform::File::CreateNew(path);
        if (!f.err) {
            file_ = std::move(f.value);
            path_ = std::move(path);
            return {};
        }
        last = f.err;
        std::error_code ec;
        if (!std::filesystem::exists(U8Path(path), ec)) break;  // not a name clash
    }
    return last;
}

Error PartFile::Commit(const std::string& target) {
    if (Error err = file_.Close()) return err;
    if (Error err = platform::ReplaceByRename(path_, target)) return err;
    path_.clear();
    return {};
}

PartFile::~PartFile() {
    if (path_.empty()) return;
    (void)file_.Close();
    (void)platform::RemoveFile(path_);
}

}  // namespace velmor

#include "tools/common/part_names.h"

#include <random>

namespace velmor {

// kPartTagDigits random lower-case hex digits: one 64-bit draw.
static_assert(kPartTagDigits == 16);
std::string NewPartTag() {
    static std::mt19937_64 gen{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::uint64_t v = gen();
    std::string s;
    for (size_t i = 0; i < kPartTagDigits; ++i, v >>= 4) s += digits[v & 15];
    return s;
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

}  // namespace velmor

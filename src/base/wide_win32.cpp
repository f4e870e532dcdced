#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "base/wide.h"

#include "base/path_rules.h"
#include "base/strings.h"

namespace velmor::platform {

// wchar_t is a UTF-16 unit on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring Widen(std::string_view s) {
    const std::u16string u = ToUTF16(s);
    return std::wstring(u.begin(), u.end());
}

std::string Narrow(std::wstring_view w) {
    return FromUTF16(std::u16string(w.begin(), w.end()));
}

namespace {

// GetFullPathNameW of the path; empty when it fails.
std::string fullPathName(const std::string& path) {
    const std::wstring w = Widen(path);
    std::wstring buf(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD n = ::GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(),
                                           nullptr);
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return Narrow(buf);
        }
        buf.resize(n);  // n counts the terminating NUL when the buffer was short
    }
    return {};
}

}  // namespace

std::wstring SystemPath(std::string_view utf8) {
    return Widen(WindowsCallPath(utf8, fullPathName));
}

}  // namespace velmor::platform

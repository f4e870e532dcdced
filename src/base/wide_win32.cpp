#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "base/wide.h"

#include "base/path_rules.h"

namespace velmor::platform {

std::wstring Widen(std::string_view s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string Narrow(std::wstring_view w) {
    if (w.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                  nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
    return s;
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

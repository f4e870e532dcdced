// Small helpers shared by the test-only Windows programs of tests/tools (the
// argument echo and the stand-ins for the Windows tools): UTF-8 text, the
// standard streams, the program's own command line and folder. They use the
// Windows API alone, so that they do not share a line of code with the
// program they help to test.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>
#include <vector>

namespace standin {

inline std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
    return s;
}

inline std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Writes the bytes as they are to a standard handle (STD_OUTPUT_HANDLE or
// STD_ERROR_HANDLE).
inline void put(DWORD which, std::string_view bytes) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD done = 0;
        if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) ||
            done == 0)
            return;
        bytes.remove_prefix(done);
    }
}
inline void out(std::string_view bytes) { put(STD_OUTPUT_HANDLE, bytes); }
inline void err(std::string_view bytes) { put(STD_ERROR_HANDLE, bytes); }

// The command line exactly as the parent passed it to CreateProcessW.
inline std::wstring rawCommandLine() { return ::GetCommandLineW(); }

// The arguments after the program's own name, split by CommandLineToArgvW.
inline std::vector<std::wstring> arguments() {
    std::vector<std::wstring> args;
    int n = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (argv == nullptr) return args;
    for (int i = 1; i < n; ++i) args.emplace_back(argv[i]);
    ::LocalFree(argv);
    return args;
}

// The folder that holds this program, with a trailing backslash.
inline std::wstring ownFolder() {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

inline bool fileExists(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The whole file, or false when it cannot be read.
inline bool readFile(const std::wstring& path, std::string& content) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    content.clear();
    char buf[65536];
    DWORD n = 0;
    bool ok = true;
    while ((ok = ::ReadFile(h, buf, sizeof buf, &n, nullptr) != 0) && n > 0) content.append(buf, n);
    ::CloseHandle(h);
    return ok;
}

// The lines of a text file (LF or CR LF, the ends cut off); none when the
// file cannot be read.
inline std::vector<std::string> readLines(const std::wstring& path) {
    std::vector<std::string> lines;
    std::string text;
    if (!readFile(path, text)) return lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

// Appends one line (UTF-8, LF) to a file, creating it when missing.
inline void appendLine(const std::wstring& path, std::string_view line) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    std::string text(line);
    text += '\n';
    DWORD done = 0;
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    ::CloseHandle(h);
}

// ASCII-only case folding, enough for the keywords the real tools take in
// any letter case.
inline std::wstring lowerAscii(std::wstring s) {
    for (wchar_t& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
}

// Appends the arguments of this call to calls.txt beside the program: each in
// square brackets, one call a line (UTF-8).
inline void recordArguments(const std::vector<std::wstring>& args) {
    std::string line;
    for (const std::wstring& a : args) line += "[" + utf8(a) + "]";
    appendLine(ownFolder() + L"calls.txt", line);
}

// When a file "fail" lies beside the program, its content (or a default
// text) is printed on the standard output and the answer is true: the
// program then ends with a failure status as the real one would.
inline bool failOnDemand() {
    std::string text;
    if (!readFile(ownFolder() + L"fail", text)) return false;
    out((text.empty() ? std::string("failure on demand") : text) + "\r\n");
    return true;
}

}  // namespace standin

// The Windows half of standin.h: the Windows API alone, UTF-8 at the seam and
// UTF-16 to the system.
#include "standin.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

namespace standin {

const char kSeparator = '\\';

// Converts in two passes: the first asks for the size, the second fills the string. The length is
// passed explicitly, so no terminating zero is counted. One UTF-16 unit can need several bytes:
// "é" gives n = 2.
std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
    return s;
}

namespace {

std::wstring wide(std::string_view s) {
    // The conversion call rejects a length of zero, so empty text is answered here.
    if (s.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

void put(DWORD which, std::string_view bytes) {
    HANDLE h = ::GetStdHandle(which);
    // A process without a console or redirected streams may have no handle here; its output is
    // dropped.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD done = 0;
        if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) ||
            done == 0)
            return;
        bytes.remove_prefix(done);
    }
}

DWORD attributes(const std::string& path) { return ::GetFileAttributesW(wide(path).c_str()); }

// Quotes one argument for CommandLineToArgvW: backslashes count only before
// a quote, where each one is doubled.
std::wstring quoted(const std::wstring& arg) {
    // Every argument gets quotes, needed or not, so empty ones and ones with blanks stay whole.
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes are held back until the next character decides. One backslash before a quote
        // becomes 2 * 1 + 1 = 3, which reads back as a backslash and a literal quote; before any
        // other character the count stays as it was.
        q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        q += c;
    }
    q.append(2 * slashes, L'\\');
    return q + L"\"";
}

}  // namespace

std::vector<std::string> arguments(int, char**) {
    std::vector<std::string> args;
    int n = 0;
    // The parameters of main are ignored because they come in the ANSI code page, which can lose
    // characters. The returned array is one block, released by a single LocalFree.
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (argv == nullptr) return args;
    for (int i = 1; i < n; ++i) args.push_back(utf8(argv[i]));
    ::LocalFree(argv);
    return args;
}

std::string commandLine(int, char**) { return utf8(::GetCommandLineW()); }

void out(std::string_view bytes) { put(STD_OUTPUT_HANDLE, bytes); }
void err(std::string_view bytes) { put(STD_ERROR_HANDLE, bytes); }

std::string ownPath() {
    std::wstring path(32768, L'\0');
    // The call returns the length without the terminating zero, so the resize cuts the buffer to
    // the path; a failure returns 0 and leaves it empty.
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return utf8(path);
}

std::string ownFolder() { return folderOf(ownPath()); }

bool fileExists(const std::string& path) {
    const DWORD a = attributes(path);
    // The failure value has every bit set, the folder bit included, so it must be ruled out before
    // the bits mean anything.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool folderExists(const std::string& path) {
    const DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isAbsolute(const std::string& path) {
    return path.size() > 3 && ((path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
                               path.compare(0, 2, "\\\\") == 0);
}

bool readFile(const std::string& path, std::string& content) {
    // Sharing for writing lets the file be read while another process still has it open to write.
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    content.clear();
    char buf[65536];
    DWORD n = 0;
    // The end of the file is a successful read of 0 bytes, which leaves ok true; a failed read
    // ends the loop with ok false.
    bool ok = true;
    while ((ok = ::ReadFile(h, buf, sizeof buf, &n, nullptr) != 0) && n > 0) content.append(buf, n);
    ::CloseHandle(h);
    return ok;
}

bool writeFile(const std::string& path, std::string_view content) {
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    const bool ok =
        ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr) != 0;
    ::CloseHandle(h);
    return ok && done == content.size();
}

void appendLine(const std::string& path, std::string_view line) {
    // With append access alone, each write lands at the current end of the file, so no seek is
    // needed, and the write sharing lets several processes log at once.
    HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    std::string text(line);
    text += '\n';
    DWORD done = 0;
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    ::CloseHandle(h);
}

bool makeFolder(const std::string& path) {
    return ::CreateDirectoryW(wide(path).c_str(), nullptr) ||
           ::GetLastError() == ERROR_ALREADY_EXISTS;
}

void removeFile(const std::string& path) { ::DeleteFileW(wide(path).c_str()); }

void sleepMilliseconds(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

void startDetached(const std::vector<std::string>& args) {
    const std::wstring self = wide(ownPath());
    // The program's own path comes first because arguments() skips the first entry.
    std::wstring line = quoted(self);
    for (const std::string& a : args) line += L" " + quoted(wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // FALSE keeps the new process from inheriting handles, so the parent's pipes can close.
    // CreateProcessW may change the command line buffer, hence the writable line.data(). Closing
    // the two returned handles doesn't end the process.
    if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE,
                         DETACHED_PROCESS | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
}

}  // namespace standin

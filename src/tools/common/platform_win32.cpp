// Windows half of the platform seam (platform.h).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include "tools/common/platform.h"
#include "tools/common/wide.h"

namespace velmor::platform {

namespace {
// The standard handle is fetched anew on each call, so a handle replaced with SetStdHandle is
// picked up.
HANDLE handleOf(Stream s) {
    return ::GetStdHandle(s == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}
// GetConsoleMode succeeds on console handles and fails on files and pipes, so its success is the
// test and the mode itself is dropped.
bool isConsoleHandle(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}
}  // namespace

void InitConsole() {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

// The arguments passed to main are ignored: on Windows they come in the ANSI code page, which can
// lose characters. The UTF-16 command line is split again instead, with the program name as
// element 0. If the split fails, the list is empty, without even that name.
std::vector<std::string> Arguments(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (wargv == nullptr) return out;
    // The array and its strings are one allocation, so each string is copied out before the single
    // LocalFree.
    for (int i = 0; i < n; ++i) out.push_back(Narrow(wargv[i]));
    ::LocalFree(wargv);
    return out;
}

void Write(Stream s, std::string_view text) {
    HANDLE h = handleOf(s);
    // A process without standard streams gets a null handle; its text is dropped silently.
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
    if (isConsoleHandle(h)) {
        // WriteConsoleW takes UTF-16 and works on consoles only, so redirected output goes through
        // the byte loop below, as it came.
        std::wstring w = Widen(text);
        const wchar_t* p = w.data();
        size_t left = w.size();
        while (left > 0) {
            DWORD done = 0;
            // Long text goes out in pieces: 20000 units become 8192, 8192 and 3616.
            DWORD chunk = static_cast<DWORD>(left > 8192 ? 8192 : left);
            // Stopping when nothing was written keeps the loop from spinning forever.
            if (!::WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return;
            p += done;
            left -= done;
        }
        return;
    }
    while (!text.empty()) {
        DWORD done = 0;
        // WriteFile takes a 32-bit length, so the size is capped at 1 MiB before the cast can cut
        // it.
        DWORD chunk = static_cast<DWORD>(text.size() > (1u << 20) ? (1u << 20) : text.size());
        if (!::WriteFile(h, text.data(), chunk, &done, nullptr) || done == 0) return;
        text.remove_prefix(done);
    }
}

bool IsConsole(Stream s) { return isConsoleHandle(handleOf(s)); }

namespace {
std::string systemMessage(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
    // cast of a pointer to a pointer. IGNORE_INSERTS is needed because no values for placeholders
    // are passed.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
    if (buf) ::LocalFree(buf);
    // System messages end in a full stop and a line break, which would spoil the one-line error
    // built by sysError.
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' ||
                          w.back() == L'.'))
        w.pop_back();
    return Narrow(w);
}

Error sysError(const char* op, const std::string& path, DWORD code) {
    return Errorf("%s %s: %s", op, path, systemMessage(code));
}

// Shared by AppendFile and CreateEmptyFile, which differ in access and disposition. Empty bytes
// skip the loop, leaving just the effect of the open. After a failed write, the pieces already
// written stay in the file.
Error openAndWrite(const std::string& path, DWORD access, DWORD disposition,
                   std::string_view bytes) {
    HANDLE h = ::CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return sysError("open", path, ::GetLastError());
    while (!bytes.empty()) {
        DWORD done = 0;
        DWORD chunk = static_cast<DWORD>(bytes.size() > (1u << 20) ? (1u << 20) : bytes.size());
        if (!::WriteFile(h, bytes.data(), chunk, &done, nullptr)) {
            // The code is saved first because CloseHandle may overwrite it.
            DWORD code = ::GetLastError();
            ::CloseHandle(h);
            return sysError("write", path, code);
        }
        bytes.remove_prefix(done);
    }
    ::CloseHandle(h);
    return {};
}
}  // namespace

Error AppendFile(const std::string& path, std::string_view bytes) {
    // Append access without general write access puts each write at the file's current end, and
    // OPEN_ALWAYS keeps existing content or creates the file.
    return openAndWrite(path, FILE_APPEND_DATA, OPEN_ALWAYS, bytes);
}

Result<std::string> ReadFile(const std::string& path, std::int64_t maxBytes) {
    HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {{}, sysError("open", path, ::GetLastError())};
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD code = ::GetLastError();
            ::CloseHandle(h);
            return {{}, sysError("read", path, code)};
        }
        if (n == 0) break;
        // Checked before appending, so data never outgrows the limit: with maxBytes 10 and 8 bytes
        // held, 2 more pass and 3 are refused.
        if (static_cast<std::int64_t>(data.size()) + n > maxBytes) {
            ::CloseHandle(h);
            return {{}, Errorf("read %s: файл больше %d байт", path, maxBytes)};
        }
        data.append(buf, n);
    }
    ::CloseHandle(h);
    return {std::move(data), {}};
}

Error CreateEmptyFile(const std::string& path) {
    // CREATE_ALWAYS empties a file that already exists.
    return openAndWrite(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, {});
}

bool WindowsPaths() { return true; }

}  // namespace velmor::platform

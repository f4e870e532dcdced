// Windows half of the platform seam (platform.h).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <atomic>

#include "base/command_line.h"
#include "base/last_words.h"
#include "base/path_rules.h"
#include "base/platform.h"
#include "base/wide.h"

#include <memory>

namespace velmor::platform {

namespace {
// A handle closed when it goes out of scope. Both of the values Windows uses
// for "no handle" (nullptr and INVALID_HANDLE_VALUE) count as empty.
class OwnedHandle {
public:
    // Starts empty, so that a call can fill it later through out().
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) : h_(h) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    // Lends the handle; this object still closes it, so callers must not close it or keep it past
    // this scope.
    HANDLE get() const { return h_; }
    // For the calls that hand back a new handle through a pointer.
    HANDLE* out() {
        // Closes what is held first, since the call will overwrite h_ and the old handle would
        // otherwise be lost.
        reset();
        return &h_;
    }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    // Gives up ownership: h_ becomes empty, the destructor then closes nothing, and the caller has
    // to close the returned handle.
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        // valid() keeps both "no handle" values away from CloseHandle, so resetting an empty
        // object only stores the new value.
        if (valid()) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// A search handle of FindFirstFileExW, closed with FindClose.
class FindHandle {
public:
    explicit FindHandle(HANDLE h) : h_(h) {}
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    ~FindHandle() {
        if (valid()) ::FindClose(h_);
    }
    HANDLE get() const { return h_; }
    // Tests one value only, because FindFirstFileExW reports failure as INVALID_HANDLE_VALUE and
    // not as nullptr.
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

// Memory that the system allocated for the caller (LocalAlloc), freed with
// LocalFree.
struct LocalFreeDeleter {
    void operator()(void* p) const { ::LocalFree(p); }
};
// A unique_ptr for such memory; unique_ptr skips the deleter for nullptr, so a failed call can be
// stored in it directly.
template <typename T>
using LocalMemory = std::unique_ptr<T, LocalFreeDeleter>;

// Looks the handle up on each call instead of caching it, so a handle put in place by
// EnsureStandardStreams is picked up. Any stream other than Out maps to standard error.
HANDLE handleOf(Stream s) {
    return ::GetStdHandle(s == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}
// GetConsoleMode succeeds only on a console handle, so a stream redirected to a file or a pipe
// gives false; the mode itself is not used.
bool isConsoleHandle(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}
}  // namespace

// Points each standard stream that has no handle at NUL, so that later reads and writes have
// something to work on. Streams that already have a handle, redirected ones included, stay as they
// are.
void EnsureStandardStreams() {
    static const DWORD kStreams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD which : kStreams) {
        HANDLE h = ::GetStdHandle(which);
        if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
        // Opened for both reading and writing because the same call serves the input stream and
        // the two output streams.
        HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        // The handle is left open on purpose: it now belongs to the process as its standard
        // stream. If NUL cannot be opened the stream stays without a handle, and Write then drops
        // its text.
        if (nul != INVALID_HANDLE_VALUE) ::SetStdHandle(which, nul);
    }
}

namespace {
// The number of InterruptScope objects alive. The control handler reads it on its own thread,
// hence the atomic; zero means that no work is waiting to be tidied up.
std::atomic<int> openScopes{0};
// Becomes 1 at the first control event that arrives while a scope is open and is not set back
// here. Interrupted() reports it, and the handler uses it to recognise a second event.
std::atomic<int> interruptSeen{0};

// The run's last words (last_words.h), written as the process is about to
// end with STATUS_CONTROL_C_EXIT. This handler runs on a thread of its own.
void writeLastWords() {
    // The exit status is passed as an unsigned 32-bit value widened to long long, so it arrives as
    // the positive number 3221225786. A null result means there is nothing to write.
    detail::LastWords* w = detail::StampLastWords(static_cast<long long>(STATUS_CONTROL_C_EXIT));
    if (w == nullptr) return;
    // The text goes to a temporary file first and is then renamed over the final path, so a reader
    // of that path does not meet a half-written file.
    const std::wstring temp = SystemPath(w->temp);
    bool ok = false;
    {
        // The inner block closes this handle before the rename or the delete below. It is opened
        // with no sharing, so either of them would fail while it was still open.
        const OwnedHandle h(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD wrote = 0;
        // A write counts as good only when every byte was taken; a short write sends the temporary
        // file to be deleted and leaves the file at the final path as it was.
        ok = h.valid() && ::WriteFile(h.get(), w->text.data(), static_cast<DWORD>(w->text.size()),
                                      &wrote, nullptr) &&
             wrote == w->text.size();
    }
    if (ok)
        ::MoveFileExW(temp.c_str(), SystemPath(w->path).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    else
        ::DeleteFileW(temp.c_str());
}

// Called by Windows on a separate thread for Ctrl+C, Ctrl+Break, closing the console, logoff and
// shutdown. The first event during open work is only recorded, and the running code is expected to
// notice it through Interrupted(); TRUE tells Windows that it was handled. Without open work, or
// on a second event, the last words are written and FALSE passes the event on.
BOOL WINAPI onControlEvent(DWORD event) {
    // The order matters: with no scope open the exchange is not reached, so interruptSeen stays 0.
    // With a scope open, exchange sets the flag and returns the old value in one step, so of two
    // events arriving together only one counts as the first.
    if (openScopes.load() == 0 || interruptSeen.exchange(1) != 0) {
        writeLastWords();
        return FALSE;  // nothing to tidy, or asked twice: the default ends the process
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: give the run time to tidy up.
        for (int i = 0; i < 45 && openScopes.load() > 0; ++i) ::Sleep(100);
    }
    return TRUE;
}
}  // namespace

// Until this is called, control events get the default treatment and Interrupted() stays false.
void WatchInterrupts() { ::SetConsoleCtrlHandler(onControlEvent, TRUE); }

// Nothing is stopped by force: long-running work has to poll this and wind down by itself.
bool Interrupted() { return interruptSeen.load() != 0; }

// While at least one scope is alive, the first control event is held back instead of ending the
// process. Scopes may nest or overlap, since they are counted.
InterruptScope::InterruptScope() { openScopes.fetch_add(1); }
InterruptScope::~InterruptScope() { openScopes.fetch_sub(1); }

// Code pages belong to the console and not to the process, so the setting also reaches other
// programs that share this console and remains after this one ends. Write does not depend on it
// for a console, where it sends UTF-16.
void InitConsole() {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

// Ignores the argc and argv it is given, whose text has passed through the ANSI code page and may
// have lost characters, and splits the process's wide command line again. The program name comes
// first, as in argv. An empty result means that the split failed.
std::vector<std::string> Arguments(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    // The pointer array and the strings lie in one block from the system, so a single LocalFree
    // releases them all; each string is converted before the block goes.
    const LocalMemory<LPWSTR> wargv(::CommandLineToArgvW(::GetCommandLineW(), &n));
    if (wargv == nullptr) return out;
    for (int i = 0; i < n; ++i) out.push_back(Narrow(wargv.get()[i]));
    return out;
}

// Errors are dropped without notice, as there is no better place to report a failed write to the
// output streams. A console gets UTF-16 through WriteConsoleW; a file or a pipe gets the bytes
// unchanged.
void Write(Stream s, std::string_view text) {
    HANDLE h = handleOf(s);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
    if (isConsoleHandle(h)) {
        std::wstring w = Widen(text);
        const wchar_t* p = w.data();
        size_t left = w.size();
        while (left > 0) {
            DWORD done = 0;
            // Long text goes out in pieces of at most 8192 UTF-16 units, because a console may
            // refuse one very large write. For 20000 units the pieces are 8192, 8192 and 3616.
            DWORD chunk = static_cast<DWORD>(left > 8192 ? 8192 : left);
            // Stopping when nothing was written keeps the loop from running forever on a call that
            // succeeds without progress.
            if (!::WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return;
            p += done;
            left -= done;
        }
        return;
    }
    while (!text.empty()) {
        DWORD done = 0;
        // At most 1 MiB per call, which also keeps the size within a DWORD. Only the bytes really
        // taken are removed, so a short write continues where it stopped.
        DWORD chunk = static_cast<DWORD>(text.size() > (1u << 20) ? (1u << 20) : text.size());
        if (!::WriteFile(h, text.data(), chunk, &done, nullptr) || done == 0) return;
        text.remove_prefix(done);
    }
}

bool IsConsole(Stream s) { return isConsoleHandle(handleOf(s)); }

namespace {
// Turns a Windows error code into one line of UTF-8 text that can be put inside a longer message.
// Take the code from GetLastError before any other call and pass it in, since the calls made here
// can change it.
std::string systemMessage(DWORD code) {
    // In the language of the system's own windows and messages (its display
    // language), else as Windows picks: the thread's, the user's and the
    // system's languages, then English. A server whose formats are Russian
    // but whose display is English has no Russian messages to give.
    const auto format = [code](DWORD language, wchar_t*& buf) {
        // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence
        // the cast of a pointer to a pointer. IGNORE_INSERTS is needed because some messages
        // contain marks such as %1 and no values are given for them.
        return ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, language, reinterpret_cast<LPWSTR>(&buf), 0,
                                nullptr);
    };
    wchar_t* buf = nullptr;
    DWORD n = format(::GetUserDefaultUILanguage(), buf);
    if (n == 0 || buf == nullptr) {
        // Frees and clears the result of the first attempt, so that the second one starts from a
        // null pointer and nothing leaks.
        if (buf != nullptr) ::LocalFree(buf);
        buf = nullptr;
        n = format(0, buf);
    }
    const LocalMemory<wchar_t> owned(buf);
    // A code without a message still yields text: 99999, if the system does not know it, becomes
    // "error 99999".
    std::wstring w = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
    // System messages end in a full stop and a line break; "Access is denied." with its line break
    // becomes "Access is denied", so the caller can go on with the sentence.
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' ||
                          w.back() == L'.'))
        w.pop_back();
    return Narrow(w);
}

// Builds the common form "operation path: reason", for example "open C:\a.txt: Access is denied".
Error sysError(const char* op, const std::string& path, DWORD code) {
    return Errorf("%s %s: %s", op, path, systemMessage(code));
}

// Opens path, writes all of bytes and closes it again on every way out. The access and disposition
// given decide whether it appends or replaces; see AppendFile and CreateEmptyFile. An error in the
// middle leaves the part already written in the file.
Error openAndWrite(const std::string& path, DWORD access, DWORD disposition,
                   std::string_view bytes) {
    const OwnedHandle h(::CreateFileW(SystemPath(path).c_str(), access,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return sysError("open", path, ::GetLastError());
    while (!bytes.empty()) {
        DWORD done = 0;
        DWORD chunk = static_cast<DWORD>(bytes.size() > (1u << 20) ? (1u << 20) : bytes.size());
        if (!::WriteFile(h.get(), bytes.data(), chunk, &done, nullptr))
            return sysError("write", path, ::GetLastError());
        bytes.remove_prefix(done);
    }
    return {};
}
}  // namespace

Error AppendFile(const std::string& path, std::string_view bytes) {
    // With FILE_APPEND_DATA and no general write right, Windows puts each write at the current end
    // of the file, even when another process has added to it meanwhile. OPEN_ALWAYS creates a
    // missing file and keeps the content of an existing one.
    return openAndWrite(path, FILE_APPEND_DATA, OPEN_ALWAYS, bytes);
}

// Reads the whole file into memory and refuses one larger than maxBytes instead of cutting it
// short. On any error the returned text is empty, even if some of it had been read.
Result<std::string> ReadFile(const std::string& path, std::int64_t maxBytes) {
    // Only a file on disk is read: a folder, a pipe or a device (CON, NUL,
    // COM1) is refused after a look at its attributes and type, before it is
    // opened for reading; what is then opened is checked again.
    auto notRegular = [&]() -> Result<std::string> {
        return {{}, Errorf("read %s: не является обычным файлом", path)};
    };
    const std::wstring full = SystemPath(path);
    // Others may go on writing, renaming or deleting the file while it is read; a narrower sharing
    // mode would make the open fail on a file that a program holds open for writing, such as a
    // log.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    auto isDiskFile = [](HANDLE handle) {
        BY_HANDLE_FILE_INFORMATION info{};
        return ::GetFileType(handle) == FILE_TYPE_DISK &&
               ::GetFileInformationByHandle(handle, &info) &&
               (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    };
    // Failing to get the attributes is not an error yet: the probe below fails on the same path
    // and supplies the message.
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return notRegular();
    {
        // FILE_READ_ATTRIBUTES asks for no access to the content, and BACKUP_SEMANTICS lets a
        // folder open as well, so that it gets the "not a regular file" answer and not a plain
        // access error.
        const OwnedHandle probe(::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, share, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!probe.valid()) return {{}, sysError("open", path, ::GetLastError())};
        if (!isDiskFile(probe.get())) return notRegular();
    }
    const OwnedHandle h(::CreateFileW(full.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return {{}, sysError("open", path, ::GetLastError())};
    // The name may lead to something else by now than it did at the probe, so the handle that is
    // really read is tested too.
    if (!isDiskFile(h.get())) return notRegular();
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
            return {{}, sysError("read", path, ::GetLastError())};
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        // The limit is tested on the bytes really read, so a file that grows meanwhile is caught
        // as well. With maxBytes 100000, reads of 65536 and 34464 bytes pass, as exactly the limit
        // is allowed; one byte more is refused before it is appended.
        if (static_cast<std::int64_t>(data.size()) + n > maxBytes)
            return {{}, Errorf("read %s: файл больше %d байт", path, maxBytes)};
        data.append(buf, n);
    }
    return {std::move(data), {}};
}

// Succeeds when the folder is already there, so it can be called again. Only the last part of the
// path is created; a missing parent is an error.
Error MakeFolder(const std::string& path) {
    const std::wstring full = SystemPath(path);
    if (::CreateDirectoryW(full.c_str(), nullptr)) return {};
    // Saved at once, because the attribute query that follows can replace the last error.
    const DWORD code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    // "Already exists" is also what Windows reports when a file has that name, so the attributes
    // decide whether it really is a folder.
    if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return {};
    return sysError("mkdir", path, code);
}

Error CreateEmptyFile(const std::string& path) {
    // CREATE_ALWAYS also empties a file that exists. No bytes are passed, so the write loop does
    // not run.
    return openAndWrite(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, {});
}

bool WindowsPaths() { return true; }


// ---------------------------------------------------------------------------
// HTTP transfers: extra trusted certificates and streamed files.
// ---------------------------------------------------------------------------

namespace {
// Declared ahead because the certificate functions use it before its definition further down; both
// stand in the same unnamed namespace.
std::string environmentValue(const wchar_t* name);
}  // namespace

// Schannel trusts the Windows certificate store; a CA file named by
// SSL_CERT_FILE is trusted as well (Schannel takes no folder of certificates).
// The file is read here, through the wide API, and handed over as its content:
// curl would open it through the ANSI code page and miss a path such as
// C:\Users\Администратор\ca.pem. If it cannot be read, curl gets the name
// and reports the failure itself.
TrustFiles ExtraTrust() {
    TrustFiles t;
    const std::string file = environmentValue(L"SSL_CERT_FILE");
    if (file.empty()) return t;
    // The limit is 16 × 1048576 = 16777216 bytes; a larger file counts as unreadable and is passed
    // on by name. An empty file takes the same way, so at most one of caFile and caContent is set.
    Result<std::string> pem = ReadFile(file, 16LL << 20);
    if (pem.err || pem.value.empty()) t.caFile = file;
    else t.caContent = std::move(pem.value);
    return t;
}

std::string TrustedCertificatesText(const TrustFiles& extra) {
    // Schannel trusts what the Windows certificate store trusts.
    std::string text = "доверенные сертификаты берутся из хранилища сертификатов Windows "
                       "(Schannel): корневой сертификат сервера должен быть в «Доверенных "
                       "корневых центрах сертификации» локального компьютера";
    // The file's content may stand in its place (caContent): named as set.
    const std::string file = extra.caFile.empty() && extra.caContent.empty()
                                 ? std::string()
                                 : environmentValue(L"SSL_CERT_FILE");
    if (!file.empty()) text += ", а также из файла " + file + " (SSL_CERT_FILE)";
    return text;
}

namespace {
// File and FileLock keep handles as integers with -1 for "none", which is the same bit pattern as
// INVALID_HANDLE_VALUE.
HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// The most bytes passed to one system call, 1 GiB. Windows counts them in a 32-bit DWORD, so a
// larger size_t would be cut off by the cast.
constexpr DWORD kMaxChunk = 1u << 30;
}  // namespace

namespace {
// The handle of a file opened for a File, or the error naming the path.
// extraFlags: FILE_FLAG_OPEN_REPARSE_POINT opens a link itself.
Result<std::intptr_t> openHandle(const std::string& path, DWORD access, DWORD share,
                                 DWORD disposition, DWORD extraFlags = 0) {
    // SEQUENTIAL_SCAN is only a hint to the file cache for reading from start to end; seeking
    // still works.
    HANDLE h = ::CreateFileW(SystemPath(path).c_str(), access, share, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | extraFlags,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return {-1, sysError("open", path, ::GetLastError())};
    // The handle goes out unowned: the caller must wrap it in a File or close it.
    return {reinterpret_cast<std::intptr_t>(h), {}};
}

// Why the file open as h, opened without following a link, is not a sole
// file (SoleFileInfo), or no error; info receives its attributes.
Error notSole(const std::string& path, HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    // Everything is asked of the open handle and not of the path, so the answer holds for the very
    // file that will be used, even if the name is given to another one meanwhile.
    if (!::GetFileInformationByHandle(h, &info)) return sysError("stat", path, ::GetLastError());
    // Tested first, because a link to a folder carries the directory attribute too and would
    // otherwise be reported as a folder.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return Errorf("%s — символическая ссылка, а не сам файл", path);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ::GetFileType(h) != FILE_TYPE_DISK)
        return Errorf("%s не обычный файл (папка, канал или устройство)", path);
    // Each hard link is another name for the same content, so writing through this one would
    // change the file under the others as well.
    if (info.nNumberOfLinks != 1)
        return Errorf("у файла %s есть и другие имена (жёсткие ссылки: %d)", path,
                      static_cast<std::int64_t>(info.nNumberOfLinks));
    return {};
}

// A sole file opened for writing (OpenWrite, OpenAppend).
Result<std::intptr_t> openSole(const std::string& path, DWORD share) {
    Result<std::intptr_t> h =
        openHandle(path, GENERIC_WRITE, share, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h.err) return h;
    BY_HANDLE_FILE_INFORMATION info{};
    if (Error err = notSole(path, reinterpret_cast<HANDLE>(h.value), info)) {
        ::CloseHandle(reinterpret_cast<HANDLE>(h.value));
        return {-1, err};
    }
    return h;
}
}  // namespace

// Follows links, unlike OpenWrite and OpenAppend. Others may write, rename or delete the file
// while it is open.
Result<File> File::OpenRead(const std::string& path) {
    Result<std::intptr_t> h = openHandle(
        path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (h.err) return {{}, h.err};
    File file(h.value, path);
    // NUL, CON, a pipe: a handle opens, but no file's content comes from it.
    if (::GetFileType(asHandle(h.value)) != FILE_TYPE_DISK)
        return {{}, Errorf("%s не обычный файл (папка, канал или устройство)", path)};
    return {std::move(file), {}};
}

Result<File> File::CreateNew(const std::string& path) {
    // CREATE_NEW fails if the name exists, and Windows does the test and the creation in one step,
    // so of two runs that try together only one succeeds. Until the file is closed, others may
    // only read it.
    Result<std::intptr_t> h = openHandle(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
    if (h.err) return {{}, h.err};
    return {File(h.value, path), {}};
}

// Opens an existing sole file without emptying it: writing starts at offset 0 and replaces bytes
// in place, and what is not overwritten stays.
Result<File> File::OpenWrite(const std::string& path) {
    Result<std::intptr_t> h =
        openSole(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (h.err) return {{}, h.err};
    return {File(h.value, path), {}};
}

Result<File> File::OpenAppend(const std::string& path) {
    // Others may only read. The open fails if someone already has the file open for writing, and
    // later writers are refused, so the end found below stays the end until this File writes.
    Result<std::intptr_t> h = openSole(path, FILE_SHARE_READ);
    if (h.err) return {{}, h.err};
    File file(h.value, path);
    LARGE_INTEGER zero{};
    // A distance of zero from FILE_END puts the position right after the last byte. Later writes
    // simply go on from there; it is not the append-only access that AppendFile uses.
    if (!::SetFilePointerEx(asHandle(h.value), zero, nullptr, FILE_END))
        return {{}, sysError("seek", path, ::GetLastError())};
    return {std::move(file), {}};
}

// One system call, so it may return fewer bytes than asked, and 0 at the end of the file. Callers
// that need an exact amount must loop.
Result<std::int64_t> File::Read(char* buf, size_t size) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(size > kMaxChunk ? kMaxChunk : size);
    if (!::ReadFile(asHandle(handle_), buf, want, &n, nullptr))
        return {0, sysError("read", path_, ::GetLastError())};
    return {static_cast<std::int64_t>(n), {}};
}

Error File::Seek(std::int64_t offset) {
    LARGE_INTEGER to;
    // Counted from the start of the file. A negative offset is an error; one past the end is
    // accepted, and a later write there makes the file longer.
    to.QuadPart = offset;
    if (!::SetFilePointerEx(asHandle(handle_), to, nullptr, FILE_BEGIN))
        return sysError("seek", path_, ::GetLastError());
    return {};
}

// Returns without an error only after all bytes were taken. After a failure the position and the
// part already written are left as they are, and the caller is not told how much that was.
Error File::Write(const char* data, size_t size) {
    while (size > 0) {
        DWORD done = 0;
        const DWORD chunk = static_cast<DWORD>(size > kMaxChunk ? kMaxChunk : size);
        if (!::WriteFile(asHandle(handle_), data, chunk, &done, nullptr))
            return sysError("write", path_, ::GetLastError());
        data += done;
        size -= done;
    }
    return {};
}

Result<std::int64_t> File::Size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(asHandle(handle_), &size))
        return {0, sysError("stat", path_, ::GetLastError())};
    return {static_cast<std::int64_t>(size.QuadPart), {}};
}

// Collects what tells one file, and one state of it, from another. Size and times show changes to
// the content, while volume and file number show whether a name now leads to a different file.
Result<FileIdentity> File::Identity() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(asHandle(handle_), &info))
        return {{}, sysError("stat", path_, ::GetLastError())};
    FILE_BASIC_INFO basic{};
    // A second query is needed because the first structure has no change time. ChangeTime also
    // moves when only attributes or the name change, or when a program sets the last write time
    // back.
    if (!::GetFileInformationByHandleEx(asHandle(handle_), FileBasicInfo, &basic, sizeof basic))
        return {{}, sysError("stat", path_, ::GetLastError())};
    FileIdentity id;
    // Windows gives the size in two 32-bit halves: high 1 and low 5 make 4294967296 + 5 =
    // 4294967301. The high half is widened first, as shifting a 32-bit value by 32 is undefined.
    id.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                        info.nFileSizeLow);
    // Both times stay in raw 100 ns steps since 1601, finer than the whole seconds in EntryInfo,
    // so the two must not be compared with each other.
    id.modified = basic.LastWriteTime.QuadPart;
    id.changed = basic.ChangeTime.QuadPart;
    id.device = info.dwVolumeSerialNumber;
    // The file number is unique only within one volume, so it has to be compared together with
    // device.
    id.id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {id, {}};
}

Error File::Close() {
    if (handle_ == -1) return {};
    HANDLE h = asHandle(handle_);
    // Cleared before the handle is closed, so a second Close does nothing even if this one fails.
    // Windows may reuse the number, and closing it twice could hit a handle that belongs to
    // someone else.
    handle_ = -1;
    if (!::CloseHandle(h)) return sysError("close", path_, ::GetLastError());
    return {};
}

// Puts from in the place of to, replacing a file already there. Copying is not allowed by the
// flags, so a move to another volume fails; WRITE_THROUGH makes the call return only once the move
// has reached the disk.
Error ReplaceByRename(const std::string& from, const std::string& to) {
    // MoveFileExW moves a link itself, never what it points to; a link at
    // from is refused rather than put in to's place.
    if (Result<EntryInfo> sole = SoleFileInfo(from); sole.err)
        return Errorf("rename %s %s: %w", from, to, sole.err);
    if (!::MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return Errorf("rename %s %s: %s", from, to, systemMessage(::GetLastError()));
    }
    return {};
}

// A file or a folder that is already missing counts as success, so clean-up code may call this
// without looking first.
Error RemoveFile(const std::string& path) {
    if (!::DeleteFileW(SystemPath(path).c_str())) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return sysError("remove", path, code);
    }
    return {};
}

// ---------------------------------------------------------------------------
// Host, folders and child programs.
// ---------------------------------------------------------------------------

Result<std::string> HostName() {
    // 256 characters are enough for usual names; the loop enlarges the buffer when the system asks
    // for more.
    std::wstring buf(256, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(buf.size());
        if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
            // On success size leaves out the terminating zero; after ERROR_MORE_DATA it includes
            // it, so it can serve directly as the new buffer size.
            buf.resize(size);
            return {Narrow(buf), {}};
        }
        const DWORD code = ::GetLastError();
        // If the system asks for no more room than it already had, another try would fail in the
        // same way forever, so that is an error too.
        if (code != ERROR_MORE_DATA || size <= buf.size())
            return {{}, Errorf("GetComputerNameEx: %s", systemMessage(code))};
        buf.resize(size);
    }
}

std::int64_t ProcessId() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

// Answers false only when the process is surely gone, and true in doubt, so that callers do not
// treat a live process as dead.
bool ProcessRunning(std::int64_t pid) {
    // Windows process ids are 32-bit numbers; anything outside that range cannot be looked up and
    // falls under doubt.
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return true;
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // ERROR_INVALID_PARAMETER is how Windows says that the id is unknown. Other failures, such as
    // denied access, mean that a process is there.
    if (h == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    // A process that has ended but is still held open by someone is signaled.
    const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
}

// The result has no trailing backslash, so callers add their own separator. It is empty when
// Windows gives no folder.
std::string TempDir() {
    std::wstring buf(MAX_PATH + 1, L'\0');
    DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    // A result larger than the buffer is the size needed, with the terminating zero. If the second
    // try still does not fit, because the setting changed in between, n becomes 0 and the result
    // is empty.
    if (n > buf.size()) {
        buf.resize(n);
        n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
        if (n > buf.size()) n = 0;
    }
    buf.resize(n);
    // C:\Temp\ -> C:\Temp, but a drive root keeps its backslash.
    if (buf.size() > 3 && buf.back() == L'\\' && buf[buf.size() - 2] != L':') buf.pop_back();
    return Narrow(buf);
}

namespace {

// FILETIME (100 ns steps since 1601) to whole seconds since 1970, rounded down.
std::int64_t unixSeconds(const FILETIME& ft) {
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // Subtracts the distance from 1601 to 1970 in 100 ns steps; times before 1970 become negative.
    const std::int64_t since1970 = ticks - 116444736000000000LL;
    std::int64_t seconds = since1970 / 10000000;
    // Division in C++ rounds toward zero, so times before 1970 with a fraction need one step down:
    // -15000000 steps are -1.5 s, the division gives -1, and this makes it -2.
    if (since1970 % 10000000 < 0) --seconds;
    return seconds;
}

// Symbolic links and junctions: reparse points that stand for another name.
bool isLink(DWORD attributes, DWORD reparseTag) {
    // Only tags with the name surrogate bit count. Other reparse points, such as deduplicated
    // files, hold their own content and are treated as ordinary entries.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparseTag);
}

bool isDotOrDotDot(const wchar_t* n) {
    return n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'));
}

}  // namespace

// Starts with the attributes of the name itself, which are the whole answer unless it is a reparse
// point. For those, followLinks decides between looking at the tag and opening the target.
Result<EntryInfo> PathInfo(const std::string& path, bool followLinks) {
    const std::wstring w = SystemPath(path);
    const char* op = followLinks ? "stat" : "lstat";
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data))
        return {{}, sysError(op, path, ::GetLastError())};
    EntryInfo info;
    info.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.mtime = unixSeconds(data.ftLastWriteTime);
    info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                          data.nFileSizeLow);
    info.isRegular = !info.isDir;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return {info, {}};

    if (!followLinks) {
        // The attributes above are the link's own; only its tag tells whether
        // it stands for another name.
        WIN32_FIND_DATAW fd{};
        const FindHandle h(::FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd,
                                              FindExSearchNameMatch, nullptr, 0));
        // With the reparse attribute set, dwReserved0 holds the tag. A link to a folder is not
        // reported as a folder, so code that walks a tree does not go through it.
        if (h.valid() && isLink(fd.dwFileAttributes, fd.dwReserved0)) info.isDir = false;
        return {info, {}};
    }
    // Opening without OPEN_REPARSE_POINT makes Windows follow the link, and BACKUP_SEMANTICS
    // allows the target to be a folder. If the target is missing, the open fails and that is the
    // error returned.
    const OwnedHandle h(::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return {{}, sysError(op, path, ::GetLastError())};
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!::GetFileInformationByHandle(h.get(), &bh)) return {{}, sysError(op, path, ::GetLastError())};
    // The fields read from the link are overwritten with those of the target.
    info.isDir = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.mtime = unixSeconds(bh.ftLastWriteTime);
    info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) |
                                          bh.nFileSizeLow);
    info.isRegular = !info.isDir;
    return {info, {}};
}

// The same test that openSole makes, but without opening the file for writing: links, folders,
// devices and files with further hard links come back as errors. ReplaceByRename uses it on its
// source.
Result<EntryInfo> SoleFileInfo(const std::string& path) {
    // Attributes only: opening a device or a pipe this way neither reads
    // nor waits.
    const OwnedHandle h(::CreateFileW(SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr));
    if (!h.valid()) return {{}, sysError("lstat", path, ::GetLastError())};
    BY_HANDLE_FILE_INFORMATION info{};
    if (Error err = notSole(path, h.get(), info)) return {{}, err};
    EntryInfo out;
    out.mtime = unixSeconds(info.ftLastWriteTime);
    out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                         info.nFileSizeLow);
    out.isRegular = true;
    return {out, {}};
}

// Looks at the name itself, so a link whose target is missing still exists.
Result<bool> Exists(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard, &data))
        return {true, {}};
    const DWORD code = ::GetLastError();
    // Only these two codes mean that nothing is there; the false then comes with the reason as its
    // error. Any other failure, such as denied access, is answered with true.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return {false, sysError("stat", path, code)};
    return {true, {}};
}

// Fills out with the names in one folder, without their paths and in the order the system gives
// them. If reading breaks off, the entries found so far stay in out next to the error.
Error ListFolder(const std::string& path, std::vector<DirEntry>& out) {
    out.clear();
    std::string pattern = path;
    // "C:" alone means the current folder of that drive, so a backslash would turn it into the
    // root. The patterns are "C:\Logs" to "C:\Logs\*", "C:\" to "C:\*" and "C:" to "C:*".
    const bool bareDrive = path.size() == 2 && path[1] == ':';
    if (!pattern.empty() && !IsPathSeparator(pattern.back(), PathStyle::Windows) && !bareDrive)
        pattern += '\\';
    pattern += '*';
    // The basic information level skips the short names; the large fetch
    // asks for many entries per call. Times come with the names.
    WIN32_FIND_DATAW fd{};
    const FindHandle h(::FindFirstFileExW(SystemPath(pattern).c_str(), FindExInfoBasic, &fd,
                                          FindExSearchNameMatch, nullptr,
                                          FIND_FIRST_EX_LARGE_FETCH));
    if (!h.valid()) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return {};  // an empty drive root lists nothing
        return sysError("open", path, code);
    }
    do {
        if (isDotOrDotDot(fd.cFileName)) continue;
        DirEntry entry;
        entry.name = Narrow(fd.cFileName);
        // A link to a folder is listed as no folder, as in PathInfo without followLinks, so a
        // recursive walk cannot run in circles through it.
        entry.isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      !isLink(fd.dwFileAttributes, fd.dwReserved0);
        entry.mtime = unixSeconds(fd.ftLastWriteTime);
        out.push_back(std::move(entry));
    } while (::FindNextFileW(h.get(), &fd));
    // FindNextFileW was the last call made, so its error is still the current one; running out of
    // entries is the normal end.
    const DWORD code = ::GetLastError();
    if (code != ERROR_NO_MORE_FILES) return sysError("readdir", path, code);
    return {};
}

namespace {

// Missing and empty variables both give an empty string.
std::string environmentValue(const wchar_t* name) {
    // With no buffer the call returns the size needed, including the terminating zero; the second
    // call returns the length without it.
    DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring buf(n, L'\0');
    n = ::GetEnvironmentVariableW(name, buf.data(), n);
    // If the variable grew between the two calls, n is the new size and the buffer holds no usable
    // value, so the result is empty.
    buf.resize(n < buf.size() ? n : 0);
    return Narrow(buf);
}

// The attribute list of one process start, deleted on every path.
class AttributeList {
public:
    // An empty list with room for count attributes. When the system refuses,
    // initialized() is false and GetLastError tells why.
    explicit AttributeList(DWORD count) {
        // The first call is expected to fail; it only stores the number of bytes that the list
        // needs.
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        buf_.resize(size);
        initialized_ = ::InitializeProcThreadAttributeList(get(), count, 0, &size) != 0;
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        // Only a list that was set up may be deleted. The bytes in buf_ are freed after that.
        if (initialized_) ::DeleteProcThreadAttributeList(get());
    }
    bool initialized() const { return initialized_; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    }

private:
    // The list lives inside these bytes, so the vector must not be resized once the list is set
    // up. Copying is disabled for the same reason.
    std::vector<unsigned char> buf_;
    bool initialized_ = false;
};

}  // namespace

Result<std::string> FindProgram(const std::string& name) {
    // PATH gives the folders and PATHEXT the extensions to try; the search itself is in
    // SearchProgram, and this part supplies the test whether a candidate is a file.
    return SearchProgram(name, SplitPathList(environmentValue(L"PATH"), PathStyle::Windows),
                         ExecutableExtensions(environmentValue(L"PATHEXT")), PathStyle::Windows,
                         [](const std::string& candidate) {
                             const DWORD a = ::GetFileAttributesW(SystemPath(candidate).c_str());
                             return a != INVALID_FILE_ATTRIBUTES &&
                                    (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
                         });
}

// Starts program, collects what it writes and waits for it to end, with no time limit. The text
// collected so far is returned even with an error, so the caller can show what the program said
// before it failed. Its input is NUL, so it cannot wait for typing.
Result<std::string> RunChild(const std::string& program, const std::vector<std::string>& args,
                             ChildOutput output) {
    auto startError = [&program](DWORD code) {
        return Errorf("не удалось запустить %s: %s", program, systemMessage(code));
    };
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    // Opened as inheritable from the start, since the child uses it as its input and, depending on
    // output, for its other streams.
    OwnedHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul.valid()) return {{}, startError(::GetLastError())};

    OwnedHandle readEnd, writeEnd;
    if (output != ChildOutput::Discard) {
        // Neither end can be inherited at first; only the write end is made so afterwards. If the
        // child held the read end too, it would not notice when this side stops reading.
        if (!::CreatePipe(readEnd.out(), writeEnd.out(), nullptr, 0))
            return {{}, startError(::GetLastError())};
        if (!::SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return {{}, startError(::GetLastError())};
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    // Without this flag Windows ignores the three stream handles set below.
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    switch (output) {
        case ChildOutput::Merged:
            si.StartupInfo.hStdOutput = writeEnd.get();
            si.StartupInfo.hStdError = writeEnd.get();
            break;
        case ChildOutput::StdoutOnly:
            si.StartupInfo.hStdOutput = writeEnd.get();
            si.StartupInfo.hStdError = nul.get();
            break;
        case ChildOutput::Discard:
            si.StartupInfo.hStdOutput = nul.get();
            si.StartupInfo.hStdError = nul.get();
            break;
    }

    // The child inherits these handles and no others of this process.
    HANDLE inherited[2] = {nul.get(), writeEnd.get()};
    // With Discard there is no pipe and the second entry is null, so only the first is passed on.
    const DWORD inheritedCount = output == ChildOutput::Discard ? 1 : 2;
    AttributeList attrs(1);
    if (!attrs.initialized()) return {{}, startError(::GetLastError())};
    if (!::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     inheritedCount * sizeof(HANDLE), nullptr, nullptr))
        return {{}, startError(::GetLastError())};
    si.lpAttributeList = attrs.get();

    const std::wstring application = Widen(program);
    // Not const, because CreateProcessW may write into the command line it is given. The program
    // is passed separately as well, so Windows does not have to guess where its name ends in the
    // command line.
    std::wstring commandLine = Widen(WindowsCommandLine(program, args));
    PROCESS_INFORMATION pi{};
    // Inheritance has to be TRUE for the handle list to work, and the list then narrows it to the
    // handles named there.
    const BOOL started = ::CreateProcessW(
        application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
        &si.StartupInfo, &pi);
    // Read before the two handles are closed, since those calls may change the last error.
    const DWORD startCode = ::GetLastError();
    writeEnd.reset();  // the child holds its own copy; the pipe breaks when it is gone
    nul.reset();
    if (!started) return {{}, startError(startCode)};
    const OwnedHandle thread(pi.hThread), process(pi.hProcess);

    std::string collected;
    Error readErr;
    if (readEnd.valid()) {
        char buf[65536];
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr)) {
                const DWORD code = ::GetLastError();
                // A broken pipe is the normal end of the output: every copy of the write end has
                // been closed. Other errors are kept until the exit code is known.
                if (code != ERROR_BROKEN_PIPE)
                    readErr = Errorf("чтение вывода программы %s: %s", program, systemMessage(code));
                break;
            }
            collected.append(buf, n);
        }
        // After a read error the child may still be writing; closing this end makes its writes
        // fail, where a full pipe would block it and the wait below would not end.
        readEnd.reset();
    }

    // The output is read to its end before this wait. The other order could hang, with the child
    // blocked on a full pipe while this side waits for it to exit.
    if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED)
        return {std::move(collected),
                Errorf("ожидание программы %s: %s", program, systemMessage(::GetLastError()))};
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(process.get(), &exitCode))
        return {std::move(collected),
                Errorf("ожидание программы %s: %s", program, systemMessage(::GetLastError()))};
    // A failing exit code is reported in preference to a read error, as it says more about what
    // went wrong.
    if (exitCode != 0)
        return {std::move(collected), Errorf("программа завершилась с кодом %d", exitCode)};
    if (readErr) return {std::move(collected), readErr};
    return {std::move(collected), {}};
}

// ---------------------------------------------------------------------------
// Running processes.
// ---------------------------------------------------------------------------

Result<std::vector<ProcessEntry>> ListProcesses() {
    // A snapshot is a fixed picture, so processes that start or end during the loop do not disturb
    // it; some of those listed may already be gone.
    const OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid())
        return {{}, Errorf("CreateToolhelp32Snapshot: %s", systemMessage(::GetLastError()))};
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W entry{};
    // The size must be set before the first call, or Process32FirstW fails.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry))
        out.push_back({static_cast<std::int64_t>(entry.th32ProcessID), Narrow(entry.szExeFile)});
    // Covers both a failure of the first call and one in the middle; a list cut short is reported
    // as an error and not returned.
    if (const DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES)
        return {{}, Errorf("Process32NextW: %s", systemMessage(code))};
    return {std::move(out), {}};
}

// Gives the full path of a process's program, or the kind of failure with its message, so that
// callers can tell a process that has ended from one they may not look at.
ProcessImage ProcessImagePath(std::int64_t pid) {
    auto failed = [](ImageFailure kind, const char* call, DWORD code) -> ProcessImage {
        return {{}, kind, Errorf("%s: %s", call, systemMessage(code))};
    };
    if (pid < 0 || pid > 0xFFFFFFFFLL)
        return failed(ImageFailure::Gone, "OpenProcess", ERROR_INVALID_PARAMETER);
    // The one right that a service's process grants most widely; the
    // process's name needs no more.
    const OwnedHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) {
        const DWORD code = ::GetLastError();
        const ImageFailure kind = code == ERROR_ACCESS_DENIED        ? ImageFailure::Denied
                                  : code == ERROR_INVALID_PARAMETER ? ImageFailure::Gone
                                                                    : ImageFailure::Other;
        return failed(kind, "OpenProcess", code);
    }
    std::wstring buf(MAX_PATH + 1, L'\0');
    for (;;) {
        // Passed in as the room available and returned as the length without the terminating zero,
        // so it is set again for each try.
        DWORD size = static_cast<DWORD>(buf.size());
        if (::QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size) && size > 0) {
            buf.resize(size);
            return {Narrow(buf), ImageFailure::None, {}};
        }
        const DWORD code = ::GetLastError();
        // The buffer grows fourfold: 261, 1044, 4176, 16704 and 66816 characters. The last is
        // above 32768, about the longest path Windows allows, so there is no try after it.
        if (code == ERROR_INSUFFICIENT_BUFFER && buf.size() < 32768) {
            buf.resize(buf.size() * 4);
            continue;
        }
        DWORD exitCode = 0;
        // The process can end after it was opened, and the query then fails with some other code;
        // an exit code shows that it is gone.
        const bool ended =
            ::GetExitCodeProcess(process.get(), &exitCode) && exitCode != STILL_ACTIVE;
        return failed(ended                         ? ImageFailure::Gone
                      : code == ERROR_ACCESS_DENIED ? ImageFailure::Denied
                                                    : ImageFailure::Other,
                      "QueryFullProcessImageNameW", code);
    }
}

// ---------------------------------------------------------------------------
// Locks between runs on this computer.
// ---------------------------------------------------------------------------

Result<bool> FileLock::TryTake(const std::string& path) {
    // A lock already held by this object is given up first, even if taking the new one fails.
    Release();
    // Shared for everything: the file only carries the lock. The handle is
    // not inherited by child programs (no security attributes).
    OwnedHandle h(::CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return {false, sysError("open", path, ::GetLastError())};
    // One byte at the file's start: a lock of a handle, so two handles of one
    // process exclude each other too. The system lets go of it when the
    // handle closes or the process ends.
    OVERLAPPED at{};
    // One byte from offset 0, which Windows allows even in an empty file. FAIL_IMMEDIATELY makes
    // the call return at once instead of waiting for the holder.
    if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD code = ::GetLastError();
        // Someone else holds the lock: that is an answer and not a failure, so false comes without
        // an error. The handle closes on return.
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return {false, {}};
        return {false, sysError("LockFileEx", path, code)};
    }
    // Only now does the lock's handle pass to this object; until here OwnedHandle closed it on
    // each early return.
    handle_ = reinterpret_cast<std::intptr_t>(h.release());
    return {true, {}};
}

void FileLock::Release() {
    // Makes a second call harmless. The file itself is left in place.
    if (handle_ == -1) return;
    // Closing the handle lets go of its lock.
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

namespace {
// A registry key closed when it goes out of scope.
class OwnedKey {
public:
    OwnedKey() = default;
    OwnedKey(const OwnedKey&) = delete;
    OwnedKey& operator=(const OwnedKey&) = delete;
    ~OwnedKey() {
        if (h_ != nullptr) ::RegCloseKey(h_);
    }
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// This program's full path, as the message file of its event source.
std::wstring programPath() {
    // Room for the longest path, so the name is not cut off; if the call fails, n is 0 and the
    // result is empty.
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

// The text value name of key, or "" when it is missing or no text.
std::wstring textValue(HKEY key, const wchar_t* name) {
    wchar_t buf[4096];
    // One character is held back for the zero written below, since registry text need not end in
    // one. At most 8190 bytes are read, which puts that zero at index 4095, the last of the
    // buffer. Longer values fail and give "".
    DWORD size = sizeof buf - sizeof(wchar_t);
    DWORD type = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    buf[size / sizeof(wchar_t)] = L'\0';
    return buf;
}
}  // namespace

// Registers this program as the message file of the event source, so that the event viewer can
// show its texts. It looks first and writes only if needed, because writing under this key usually
// takes administrator rights and reading does not.
Error EnsureEventSource(const std::string& source) {
    const std::wstring keyName =
        L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Widen(source);
    const std::wstring program = programPath();
    bool present = false;
    {
        OwnedKey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_QUERY_VALUE, key.out()) ==
            ERROR_SUCCESS) {
            present = true;
            // Compared without regard to case, as Windows paths are. A match means that nothing
            // needs to be written.
            if (::CompareStringOrdinal(textValue(key.get(), L"EventMessageFile").c_str(), -1,
                                       program.c_str(), -1, TRUE) == CSTR_EQUAL)
                return {};
        }
    }
    OwnedKey key;
    // Opens the key if it exists and creates it otherwise, asking only for the right to set
    // values.
    const LSTATUS created =
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr,
                          REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (created != ERROR_SUCCESS) {
        // A source registered for a program that has moved still takes the
        // events; only its texts are missing until an administrator runs it.
        if (present) return {};
        return Errorf("HKLM\\%s: %s", Narrow(keyName), systemMessage(static_cast<DWORD>(created)));
    }
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    LSTATUS rc = ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                                  reinterpret_cast<const BYTE*>(program.c_str()),
                                  static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
    if (rc == ERROR_SUCCESS)
        rc = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&types), sizeof types);
    // As above, a source that was already registered can still take events, so a failed update is
    // an error only for a new one.
    if (rc != ERROR_SUCCESS && !present)
        return Errorf("HKLM\\%s: %s", Narrow(keyName), systemMessage(static_cast<DWORD>(rc)));
    return {};
}

// Writes one entry to the Windows event log under source. The source is opened and closed for each
// event, so nothing has to be kept between calls.
Error ReportRunEvent(const std::string& source, EventType type, std::uint32_t id,
                     const std::string& text) {
    HANDLE log = ::RegisterEventSourceW(nullptr, Widen(source).c_str());
    if (log == nullptr)
        return Errorf("RegisterEventSource %s: %s", source, systemMessage(::GetLastError()));
    const std::wstring wide = Widen(text);
    LPCWSTR strings[] = {wide.c_str()};
    // Every type other than Error is logged as information.
    const WORD kind = type == EventType::Error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
    // The text is passed as the single insertion string, which takes the place of %1 in the
    // message that id selects from the source's message file.
    const BOOL ok = ::ReportEventW(log, kind, 0, id, nullptr, 1, 0, strings, nullptr);
    // Read before the log is closed, because closing it may replace the error.
    const DWORD code = ::GetLastError();
    ::DeregisterEventSource(log);
    if (!ok) return Errorf("ReportEvent %s: %s", source, systemMessage(code));
    return {};
}

}  // namespace velmor::platform

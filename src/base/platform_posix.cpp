// POSIX half of the platform seam (platform.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/last_words.h"
#include "base/path_rules.h"
#include "base/platform.h"

extern char** environ;  // the process environment, handed on to children

namespace velmor::platform {

namespace {
int fdOf(Stream s) { return s == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

void EnsureStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is fd itself: the ones below are open.
        const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
}

void InitConsole() {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

namespace {
std::atomic<int> openScopes{0};
volatile std::sig_atomic_t interruptSeen = 0;

// The run's last words (last_words.h), with only the calls that a signal
// handler may make.
void writeLastWords(int sig) {
    const int savedErrno = errno;
    if (detail::LastWords* w = detail::StampLastWords(128 + sig)) {
        const int fd = ::open(w->temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const char* p = w->text.data();
            size_t left = w->text.size();
            bool ok = true;
            while (left > 0) {
                const ssize_t n = ::write(fd, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ok = false;
                    break;
                }
                p += n;
                left -= static_cast<size_t>(n);
            }
            if (::close(fd) != 0) ok = false;
            if (ok) ::rename(w->temp.c_str(), w->path.c_str());
            else ::unlink(w->temp.c_str());
        }
    }
    errno = savedErrno;
}

void onInterrupt(int sig) {
    if (openScopes.load() == 0 || interruptSeen != 0) {
        // Nothing to tidy, or asked twice: end as the signal would.
        writeLastWords(sig);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    interruptSeen = 1;
}
}  // namespace

void WatchInterrupts() {
    struct sigaction sa{};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() { return interruptSeen != 0; }

InterruptScope::InterruptScope() { openScopes.fetch_add(1); }
InterruptScope::~InterruptScope() { openScopes.fetch_sub(1); }

std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void Write(Stream s, std::string_view text) {
    const int fd = fdOf(s);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console is not worth failing a run for
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

bool IsConsole(Stream s) { return ::isatty(fdOf(s)) == 1; }

namespace {
Error sysError(const char* op, const std::string& path, int err) {
    return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// A descriptor closed when it goes out of scope. close() is for the paths
// that must know whether the close failed (written data lost).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now; the errno of a failed close (not EINTR: the descriptor is
    // gone then all the same), or 0.
    int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(release());
        return rc != 0 && errno != EINTR ? errno : 0;
    }

private:
    int fd_ = -1;
};

// open(2), repeated while a signal interrupts it; every descriptor is
// close-on-exec so that no child inherits it.
UniqueFd openRetrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

Error openAndWrite(const std::string& path, int flags, mode_t mode, std::string_view bytes) {
    UniqueFd fd = openRetrying(path, flags, mode);
    if (!fd.valid()) return sysError("open", path, errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path, errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (const int err = fd.close(); err != 0) return sysError("close", path, err);
    return {};
}
}  // namespace

Error AppendFile(const std::string& path, std::string_view bytes) {
    return openAndWrite(path, O_WRONLY | O_APPEND | O_CREAT, 0644, bytes);
}

Result<std::string> ReadFile(const std::string& path, std::int64_t maxBytes) {
    // A named pipe would block the open (or the read) for ever, a device
    // could run on without end: only a regular file is read. The open does
    // not wait, and what was opened is checked again in case the entry was
    // replaced between the two looks.
    auto notRegular = [&]() -> Result<std::string> {
        return {{}, Errorf("read %s: не является обычным файлом", path)};
    };
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {{}, sysError("open", path, errno)};
    if (!S_ISREG(st.st_mode)) return notRegular();
    const UniqueFd fd = openRetrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd.valid()) return {{}, sysError("open", path, errno)};
    struct stat opened{};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return notRegular();
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {{}, sysError("read", path, errno)};
        }
        if (n == 0) break;
        if (static_cast<std::int64_t>(data.size()) + n > maxBytes)
            return {{}, Errorf("read %s: файл больше %d байт", path, maxBytes)};
        data.append(buf, static_cast<size_t>(n));
    }
    return {std::move(data), {}};
}

Error MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, err);
}

Error CreateEmptyFile(const std::string& path) {
    return openAndWrite(path, O_RDWR | O_CREAT | O_TRUNC, 0666, {});
}

bool WindowsPaths() { return false; }


// ---------------------------------------------------------------------------
// HTTP transfers: extra trusted certificates and streamed files.
// ---------------------------------------------------------------------------

TrustFiles ExtraTrust() {
    TrustFiles t;
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr) t.caFile = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr) t.caDir = d;
    return t;
}

std::string TrustedCertificatesText(const TrustFiles& extra) {
    // OpenSSL's own trust: the system bundle that the ca-certificates
    // package keeps.
    std::string text = "доверенные сертификаты берутся из системного набора корневых "
                       "сертификатов (/etc/ssl/certs, пакет ca-certificates)";
    if (!extra.caFile.empty()) text += " и из файла " + extra.caFile + " (SSL_CERT_FILE)";
    if (!extra.caDir.empty()) text += " и из папки " + extra.caDir + " (SSL_CERT_DIR)";
    return text;
}

namespace {

// Why what st describes (path's own attributes) is not a sole file, or no
// error.
Error notSole(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return Errorf("%s — символическая ссылка, а не сам файл", path);
    if (!S_ISREG(st.st_mode))
        return Errorf("%s не обычный файл (папка, канал или устройство)", path);
    if (st.st_nlink != 1)
        return Errorf("у файла %s есть и другие имена (жёсткие ссылки: %d)", path,
                      static_cast<std::int64_t>(st.st_nlink));
    return {};
}

// An existing regular file opened with flags; its descriptor, or why not.
// O_NONBLOCK: a named pipe opens at once instead of waiting for a writer (a
// wait no signal ends), and is then refused like any other non-file; a file
// is then read and written blocking. sole: only a sole file (SoleFileInfo),
// opened without following a link.
Result<int> openRegular(const std::string& path, int flags, bool sole = false) {
    UniqueFd fd = openRetrying(path, flags | O_NONBLOCK | O_NOCTTY | (sole ? O_NOFOLLOW : 0));
    if (!fd.valid()) {
        if (sole && errno == ELOOP) return {-1, Errorf("%s — символическая ссылка, а не сам файл", path)};
        return {-1, sysError("open", path, errno)};
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return {-1, sysError("stat", path, errno)};
    if (sole)
        if (Error err = notSole(path, st)) return {-1, err};
    if (!S_ISREG(st.st_mode))
        return {-1, Errorf("%s не обычный файл (папка, канал или устройство)", path)};
    const int was = ::fcntl(fd.get(), F_GETFL);
    if (was >= 0) (void)::fcntl(fd.get(), F_SETFL, was & ~O_NONBLOCK);
    return {fd.release(), {}};
}

}  // namespace

Result<File> File::OpenRead(const std::string& path) {
    Result<int> fd = openRegular(path, O_RDONLY);
    if (fd.err) return {{}, fd.err};
    (void)::posix_fadvise(fd.value, 0, 0, POSIX_FADV_SEQUENTIAL);
    return {File(fd.value, path), {}};
}

Result<File> File::CreateNew(const std::string& path) {
    UniqueFd fd = openRetrying(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd.valid()) return {{}, sysError("open", path, errno)};
    return {File(fd.release(), path), {}};
}

Result<File> File::OpenWrite(const std::string& path) {
    Result<int> fd = openRegular(path, O_WRONLY, true);
    if (fd.err) return {{}, fd.err};
    return {File(fd.value, path), {}};
}

Result<File> File::OpenAppend(const std::string& path) {
    Result<int> fd = openRegular(path, O_WRONLY | O_APPEND, true);
    if (fd.err) return {{}, fd.err};
    return {File(fd.value, path), {}};
}

Result<std::int64_t> File::Read(char* buf, size_t size) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), buf, size);
        if (n >= 0) return {static_cast<std::int64_t>(n), {}};
        if (errno != EINTR) return {0, sysError("read", path_, errno)};
    }
}

Error File::Write(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path_, errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

Result<std::int64_t> File::Size() const {
    struct stat st{};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return {0, sysError("stat", path_, errno)};
    return {static_cast<std::int64_t>(st.st_size), {}};
}

Result<FileIdentity> File::Identity() const {
    struct stat st{};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return {{}, sysError("stat", path_, errno)};
    FileIdentity id;
    id.size = static_cast<std::int64_t>(st.st_size);
    id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.id = static_cast<std::uint64_t>(st.st_ino);
    return {id, {}};
}

Error File::Seek(std::int64_t offset) {
    if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0)
        return sysError("seek", path_, errno);
    return {};
}

Error File::Close() {
    if (handle_ == -1) return {};
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return sysError("close", path_, errno);
    return {};
}

Error ReplaceByRename(const std::string& from, const std::string& to) {
    // rename(2) follows no link of either name; a link at from would itself
    // take to's place, and is refused.
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0)
        return Errorf("rename %s %s: %s", from, to, std::strerror(errno));
    if (Error err = notSole(from, st)) return Errorf("rename %s %s: %w", from, to, err);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Errorf("rename %s %s: %s", from, to, std::strerror(errno));
    return {};
}

Error RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
    return {};
}

// ---------------------------------------------------------------------------
// Host, folders and child programs.
// ---------------------------------------------------------------------------

Result<std::string> HostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return {{}, Errorf("gethostname: %s", std::strerror(errno))};
    return {std::string(buf), {}};
}

std::int64_t ProcessId() { return static_cast<std::int64_t>(::getpid()); }

bool ProcessRunning(std::int64_t pid) {
    if (pid <= 0 || pid != static_cast<pid_t>(pid)) return true;
    // Signal 0 only asks: EPERM means it runs under another account.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string TempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

Result<EntryInfo> PathInfo(const std::string& path, bool followLinks) {
    struct stat st{};
    const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return {{}, sysError(followLinks ? "stat" : "lstat", path, errno)};
    return {{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_mtim.tv_sec),
             static_cast<std::int64_t>(st.st_size), S_ISREG(st.st_mode)},
            {}};
}

Result<EntryInfo> SoleFileInfo(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return {{}, sysError("lstat", path, errno)};
    if (Error err = notSole(path, st)) return {{}, err};
    return {{false, static_cast<std::int64_t>(st.st_mtim.tv_sec),
             static_cast<std::int64_t>(st.st_size), true},
            {}};
}

Result<bool> Exists(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return {true, {}};
    const int err = errno;
    if (err == ENOENT) return {false, sysError("stat", path, err)};
    return {true, {}};
}

Error ListFolder(const std::string& path, std::vector<DirEntry>& out) {
    out.clear();
    UniqueFd opened = openRetrying(path, O_RDONLY | O_DIRECTORY);
    if (!opened.valid()) return sysError("open", path, errno);
    // From here on the stream owns the descriptor; closedir closes both.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(opened.get()), &::closedir);
    if (dir == nullptr) return sysError("fdopendir", path, errno);
    const int fd = opened.release();
    auto entryPath = [&path](const char* name) {
        return !path.empty() && path.back() == '/' ? path + name : path + "/" + name;
    };
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0) return sysError("readdir", path, errno);
            return {};
        }
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        DirEntry entry;
        entry.name = name;
#ifdef _DIRENT_HAVE_D_TYPE
        // A folder needs no attributes: it is only descended into.
        if (e->d_type == DT_DIR) {
            entry.isDir = true;
            out.push_back(std::move(entry));
            continue;
        }
#endif
        struct stat st{};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            entry.err = sysError("lstat", entryPath(name), errno);
        } else {
            entry.isDir = S_ISDIR(st.st_mode);
            entry.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        }
        out.push_back(std::move(entry));
    }
}

Result<std::string> FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    return SearchProgram(name, SplitPathList(path != nullptr ? path : "", PathStyle::Posix), {},
                         PathStyle::Posix, [](const std::string& candidate) {
                             struct stat st{};
                             return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                                    ::access(candidate.c_str(), X_OK) == 0;
                         });
}

namespace {

Error exitError(int status) {
    if (WIFEXITED(status)) return Errorf("программа завершилась с кодом %d", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* what = ::strsignal(sig);
        return Errorf("программа завершена сигналом %d (%s)", sig, what != nullptr ? what : "?");
    }
    return Errorf("программа завершилась с состоянием %d", status);
}

// The spawn attributes and file actions of one start, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<std::string> RunChild(const std::string& program, const std::vector<std::string>& args,
                             ChildOutput output) {
    UniqueFd readEnd, writeEnd;
    if (output != ChildOutput::Discard) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {{}, Errorf("не удалось запустить %s: pipe: %s", program, std::strerror(errno))};
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        // Below 3 the write end could be its own dup2 target, which would keep
        // it close-on-exec in the child.
        if (writeEnd.get() < 3) {
            UniqueFd moved(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 3));
            if (!moved.valid())
                return {{}, Errorf("не удалось запустить %s: pipe: %s", program, std::strerror(errno))};
            writeEnd = std::move(moved);
        }
    }

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    switch (output) {
        case ChildOutput::Merged:
            posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDERR_FILENO);
            break;
        case ChildOutput::StdoutOnly:
            posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
            posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            break;
        case ChildOutput::Discard:
            posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
            break;
    }
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &mask);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                 environ);
    writeEnd.reset();  // the child holds its own copy; EOF comes when it is gone
    if (rc != 0) return {{}, Errorf("не удалось запустить %s: %s", program, std::strerror(rc))};

    std::string collected;
    Error readErr;
    if (readEnd.valid()) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
            if (n > 0) {
                collected.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                readErr = Errorf("чтение вывода программы %s: %s", program, std::strerror(errno));
                break;
            }
        }
        readEnd.reset();
    }

    int status = 0;
    pid_t waited;
    do waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return {std::move(collected),
                Errorf("ожидание программы %s: %s", program, std::strerror(errno))};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {std::move(collected), exitError(status)};
    if (readErr) return {std::move(collected), readErr};
    return {std::move(collected), {}};
}

// ---------------------------------------------------------------------------
// Running processes.
// ---------------------------------------------------------------------------

namespace {

// The target of a symbolic link, or the errno of the failure.
Result<std::string> readLink(const std::string& path, int& err) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) {
            err = errno;
            return {{}, sysError("readlink", path, err)};
        }
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return {std::move(buf), {}};
        }
        buf.resize(buf.size() * 2);
    }
}

std::string procPath(std::int64_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The file name of the executable, else the kernel's command name; empty
// when the process has gone.
std::string imageName(std::int64_t pid) {
    int err = 0;
    if (Result<std::string> exe = readLink(procPath(pid, "exe"), err); !exe.err)
        return exe.value.substr(exe.value.rfind('/') + 1);
    std::string comm;
    if (Result<std::string> r = ReadFile(procPath(pid, "comm"), 4096); !r.err) comm = r.value;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

}  // namespace

Result<std::vector<ProcessEntry>> ListProcesses() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return {{}, sysError("opendir", "/proc", errno)};
    std::vector<ProcessEntry> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0) return {{}, sysError("readdir", "/proc", errno)};
            break;
        }
        // The processes are the entries named by a number.
        std::int64_t pid = 0;
        const char* c = e->d_name;
        for (; *c >= '0' && *c <= '9' && pid < (std::int64_t{1} << 40); ++c)
            pid = pid * 10 + (*c - '0');
        if (*c != '\0' || c == e->d_name) continue;
        std::string image = imageName(pid);
        if (!image.empty()) out.push_back({pid, std::move(image)});
    }
    std::sort(out.begin(), out.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return {std::move(out), {}};
}

ProcessImage ProcessImagePath(std::int64_t pid) {
    int err = 0;
    Result<std::string> exe = readLink(procPath(pid, "exe"), err);
    if (!exe.err) return {std::move(exe.value), ImageFailure::None, {}};
    ImageFailure kind = ImageFailure::Other;
    if (err == EACCES || err == EPERM) {
        kind = ImageFailure::Denied;
    } else if (err == ENOENT || err == ESRCH) {
        // A kernel thread has no executable but is still there.
        struct stat st{};
        if (::stat(procPath(pid, "").c_str(), &st) != 0) kind = ImageFailure::Gone;
    }
    return {{}, kind, exe.err};
}

// ---------------------------------------------------------------------------
// Locks between runs on this computer.
// ---------------------------------------------------------------------------

Result<bool> FileLock::TryTake(const std::string& path) {
    Release();
    // Read-only is enough for flock, and lets another account's run open a
    // lock file that this one made (rw-r--r--); nothing is ever written, and
    // a symbolic link in its place is refused.
    // An existing file is opened without O_CREAT: in a sticky folder such as
    // /tmp the system may refuse O_CREAT on another account's file.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NOCTTY;
    UniqueFd fd = openRetrying(path, flags);
    if (!fd.valid() && errno == ENOENT) fd = openRetrying(path, flags | O_CREAT, 0644);
    if (!fd.valid()) return {false, sysError("open", path, errno)};
    // flock, not fcntl: its lock belongs to this open file, so two locks of
    // one file exclude each other within one process as well.
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return {false, {}};
        return {false, sysError("flock", path, errno)};
    }
    handle_ = fd.release();
    return {true, {}};
}

void FileLock::Release() {
    if (handle_ == -1) return;
    ::close(static_cast<int>(handle_));  // closing the file lets go of its lock
    handle_ = -1;
}

// No event log here: the summary file and the logs are what a monitor reads.
Error EnsureEventSource(const std::string&) { return {}; }

Error ReportRunEvent(const std::string&, EventType, std::uint32_t, const std::string&) {
    return {};
}

}  // namespace velmor::platform

// POSIX half of the platform seam (platform.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/common/platform.h"

namespace velmor::platform {

namespace {
// Gives console and file access through plain descriptor calls, with no output buffer in between.
// AppendFile and CreateEmptyFile differ only in the flags, mode and bytes they hand to
// openAndWrite, and file failures become an Error through sysError. An open, read or write that a
// signal interrupts is repeated.
int fdOf(Stream s) { return s == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

void InitConsole() {}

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
        // One write may take only part of the text: of 10 bytes with 4 taken, the next round
        // offers the other 6.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

bool IsConsole(Stream s) { return ::isatty(fdOf(s)) == 1; }

namespace {
Error sysError(const char* op, const std::string& path, int err) {
    return Errorf("%s %s: %s", op, path, std::strerror(err));
}

Error openAndWrite(const std::string& path, int flags, mode_t mode, std::string_view bytes) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return sysError("open", path, errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may set errno itself and hide why the write failed.
            int err = errno;
            ::close(fd);
            return sysError("write", path, err);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // An interrupted close is not repeated: on Linux the descriptor is already released, and its
    // number may belong to another file.
    if (::close(fd) != 0 && errno != EINTR) return sysError("close", path, errno);
    return {};
}
}  // namespace

Error AppendFile(const std::string& path, std::string_view bytes) {
    // O_APPEND puts each write at the file's current end, even after another process has added to
    // it.
    return openAndWrite(path, O_WRONLY | O_APPEND | O_CREAT, 0644, bytes);
}

Result<std::string> ReadFile(const std::string& path, std::int64_t maxBytes) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return {{}, sysError("open", path, errno)};
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return {{}, sysError("read", path, err)};
        }
        if (n == 0) break;
        // Tested before appending, so data never exceeds maxBytes: with a limit of 10 and 8 bytes
        // held, 2 more fit and 3 are an error.
        if (static_cast<std::int64_t>(data.size()) + n > maxBytes) {
            ::close(fd);
            return {{}, Errorf("read %s: файл больше %d байт", path, maxBytes)};
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return {std::move(data), {}};
}

Error CreateEmptyFile(const std::string& path) {
    // With no bytes the write loop is skipped; O_TRUNC does the emptying, and the umask narrows
    // 0666.
    return openAndWrite(path, O_RDWR | O_CREAT | O_TRUNC, 0666, {});
}

bool WindowsPaths() { return false; }

}  // namespace velmor::platform

// The POSIX half of standin.h: the C library and the system calls alone.
#include "standin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace standin {

const char kSeparator = '/';

namespace {

// One write may take only part of the bytes, so the loop drops what was taken and goes on. An
// interrupted call is retried; any other failure ends the output without a report.
void put(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(done));
    }
}

bool statMode(const std::string& path, mode_t& mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    mode = st.st_mode;
    return true;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
    // With an argc of 0 there is no program name to skip, and the range is empty.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string commandLine(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
    return line;
}

void out(std::string_view bytes) { put(STDOUT_FILENO, bytes); }
void err(std::string_view bytes) { put(STDERR_FILENO, bytes); }

std::string ownPath() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the text is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ownFolder() { return folderOf(ownPath()); }

bool fileExists(const std::string& path) {
    mode_t mode = 0;
    return statMode(path, mode) && !S_ISDIR(mode);
}

bool folderExists(const std::string& path) {
    mode_t mode = 0;
    return statMode(path, mode) && S_ISDIR(mode);
}

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool readFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    content.clear();
    char buf[65536];
    ssize_t n = 0;
    // An interrupted read goes round again without appending. The loop therefore ends with 0 at
    // the end of the file or a negative n on an error, which the return value tells apart.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) content.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
}

bool writeFile(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    put(fd, content);
    return ::close(fd) == 0;
}

void appendLine(const std::string& path, std::string_view line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The line and its end are joined first so that they go out in one append.
    std::string text(line);
    text += '\n';
    put(fd, text);
    ::close(fd);
}

bool makeFolder(const std::string& path) {
    // EEXIST also comes back when a plain file has the name, hence the second look.
    return ::mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && folderExists(path));
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

void sleepMilliseconds(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part has to stay below one second.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted sleep leaves the remaining time in t, so the retry doesn't start over.
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void startDetached(const std::vector<std::string>& args) {
    const std::string self = ownPath();
    const pid_t child = ::fork();
    // Both the parent and a failed fork (-1) leave here; only the child goes on.
    if (child != 0) return;
    // A session of its own, the standard streams on /dev/null and no other
    // descriptor of the parent's: the parent's pipes close with the parent.
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // This also closes the extra /dev/null descriptor, whose copies now serve as 0 to 2.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the closing null; the pointers borrow from self and args, which stay alive until
    // the call.
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    ::_exit(127);
}

}  // namespace standin

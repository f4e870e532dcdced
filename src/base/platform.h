// The one seam between velmor and the operating system. Everything that
// differs between Windows and POSIX is declared here and implemented in
// platform_win32.cpp and platform_posix.cpp; no other file asks which system
// it runs on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::platform {

enum class Stream { Out, Err };

// Makes sure the standard input, output and error streams are open: any that
// a parent closed (a scheduler starting the program with 2>&-) gets the null
// device. Called first thing, before any file is opened, so that no file the
// run opens can take the place of a standard stream and receive console text.
void EnsureStandardStreams();

// Prepares the process's console streams, once at start: UTF-8 text
// (Windows: Unicode console output); a reader that closed its end of a pipe
// makes a write fail with an error instead of ending the process (POSIX:
// SIGPIPE ignored; child programs get the default disposition back).
void InitConsole();

// ---------------------------------------------------------------------------
// Interrupts: Ctrl+C, SIGINT and SIGTERM (Windows: the console's control
// events). WatchInterrupts installs the handling once at start.
//
// Outside any InterruptScope an interrupt ends the process at once, as it
// would by default: there is nothing to tidy up. While an InterruptScope is
// alive an interrupt only raises a flag (Interrupted()); the work in progress
// notices it, fails with an error and unwinds, cleaning up on the way out,
// and the run ends with status 1 and a logged error line:
//   - the HTTP client fails the transfer in flight within a second and
//     refuses to start any further request that is interruptible (the
//     default for http::Request);
//   - whoever holds something to tidy does it in its normal failure path: a
//     download's temporary file is removed by its owner's destructor; an S3
//     multipart upload stays on the store for the next run to continue, and
//     one that must be aborted sends its abort with a request whose
//     interruptible flag is false, so that this one request still goes out.
// A second interrupt while the first is being handled ends the process at
// once. On Windows a console close, logoff or shutdown event waits (a few
// seconds at most, as the system allows) for the open scopes to end.
// ---------------------------------------------------------------------------
void WatchInterrupts();

// Whether an interrupt arrived while a scope was open.
bool Interrupted();

// Marks a stretch of work that tidies up after itself when interrupted.
// Scopes nest; they are meant for the main thread.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// The command line as UTF-8 words, argv[0] included.
std::vector<std::string> Arguments(int argc, char** argv);

// Writes text to the standard output or error stream as it is, unbuffered.
// On an interactive Windows console the text is written as Unicode characters.
void Write(Stream s, std::string_view text);

// Whether the stream is an interactive console (terminal).
bool IsConsole(Stream s);

// Appends bytes to a file, creating it (rw-r--r--) when missing. The bytes
// are handed to the system before it returns. The error names the operation,
// the path and the system's reason.
Error AppendFile(const std::string& path, std::string_view bytes);

// Reads a whole regular file of at most maxBytes bytes (a larger one is an
// error). Anything else at path (a folder, a named pipe, a device) is refused
// before it is opened for reading, so it can neither block nor run on.
Result<std::string> ReadFile(const std::string& path, std::int64_t maxBytes);

// Creates one folder (rwxrwxrwx) whose parent exists; an existing folder is
// fine, an existing file of that name is an error.
Error MakeFolder(const std::string& path);

// Creates a file (rw-rw-rw-) or empties it if it exists.
Error CreateEmptyFile(const std::string& path);

// Whether this system's paths are Windows paths (backslashes, drive letters).
bool WindowsPaths();



// ---------------------------------------------------------------------------
// HTTP transfers: extra trusted certificates, and files streamed piece by
// piece (never held in memory whole).
// ---------------------------------------------------------------------------

// Certificates trusted for HTTPS besides the system's own, as the curl tool
// reads them: the file named by SSL_CERT_FILE and (POSIX) the folder named by
// SSL_CERT_DIR; empty when unset. On Windows the certificate store is the
// system's own trust.
struct TrustFiles {
    std::string caFile, caDir;
    std::string caContent;  // the certificates themselves (PEM), in place of caFile
};
TrustFiles ExtraTrust();
// Where the certificates trusted for HTTPS come from, said when a server's
// certificate is refused: the system's own trust and the extra files.
std::string TrustedCertificatesText(const TrustFiles& extra);

// An open file's size, times and identity. A file written while it is read
// changes its modification time, and its change time, which no program can
// set back (Windows: ChangeTime), even when the size stays; device and id
// (inode; volume serial and file index) tell which file it is. Two readings
// of one unchanged file are equal.
struct FileIdentity {
    std::int64_t size = 0;
    std::int64_t modified = 0, changed = 0;  // in the system's own units
    std::uint64_t device = 0, id = 0;
    bool operator==(const FileIdentity&) const = default;
};

// An open file. Move-only; closed when destroyed. Errors name the operation,
// the path and the system's reason.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens an existing regular file for reading. A folder, a pipe or a
    // device is refused, without waiting for a writer at the other end of a
    // pipe: their content is not a file's.
    static Result<File> OpenRead(const std::string& path);
    // Creates a new file for writing (rw-rw-rw- less the umask on POSIX); fails
    // when anything exists at the path already, a link too (O_CREAT|O_EXCL;
    // CREATE_NEW): a link is never followed to create a file elsewhere.
    static Result<File> CreateNew(const std::string& path);
    // OpenAppend and OpenWrite open a download's own file, one that the
    // download made or takes over: only a sole file (SoleFileInfo's rule,
    // checked on the opened file itself) is opened, so that nothing is ever
    // written through a link into another file, nor into a file that another
    // name shares.
    //
    // Opens it for writing at its end (a download that continues), shared for
    // reading as CreateNew's.
    static Result<File> OpenAppend(const std::string& path);

    // Opens it for writing, keeping its content; several such handles of one
    // file may write at once, each at its own position (Seek, then Write).
    static Result<File> OpenWrite(const std::string& path);

    // Reads up to size bytes; 0 means end of file.
    Result<std::int64_t> Read(char* buf, size_t size);
    // Writes all size bytes.
    Error Write(const char* data, size_t size);
    // The file's current size in bytes.
    Result<std::int64_t> Size() const;
    // What tells this file's content apart as of now (see FileIdentity).
    Result<FileIdentity> Identity() const;
    // Moves the read or write position to offset bytes from the start.
    Error Seek(std::int64_t offset);
    // Closes the file; the error reports data that could not be written.
    Error Close();

private:
    File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

    std::intptr_t handle_ = -1;  // a descriptor or a HANDLE
    std::string path_;
};

// Renames the file from to to, replacing a file that exists at to. from must
// be a sole file (SoleFileInfo): a link is refused rather than moved into to's
// place. A link at to is replaced, never followed.
Error ReplaceByRename(const std::string& from, const std::string& to);

// Removes a file; a file that is not there is no error.
Error RemoveFile(const std::string& path);

// ---------------------------------------------------------------------------
// Host, folders and child programs.
// ---------------------------------------------------------------------------

// The computer's host name as the system reports it.
Result<std::string> HostName();

// This process's id.
std::int64_t ProcessId();

// Whether a process of that id runs on this computer. An id whose state
// cannot be learned (no rights to ask) counts as running, so that nothing of
// a live process is ever taken for a dead one's leftovers.
bool ProcessRunning(std::int64_t pid);

// The temporary folder of the running account, without a trailing separator
// unless it is a root (POSIX: TMPDIR, else /tmp; Windows: GetTempPathW).
std::string TempDir();

// Attributes of one folder entry. mtime is in whole seconds since 1970-01-01
// 00:00:00 UTC, rounded down.
struct EntryInfo {
    bool isDir = false;
    std::int64_t mtime = 0;
    std::int64_t size = 0;
    // A plain file: not a folder, device, pipe or socket.
    bool isRegular = false;
};

// The attributes of path. Without followLinks a symbolic link (Windows: a
// name-surrogate reparse point) describes itself and is never a folder.
Result<EntryInfo> PathInfo(const std::string& path, bool followLinks);

// The attributes of the file at path when it is a sole file: a regular file
// whose one name is path. Looked at without following a link (POSIX: lstat;
// Windows: opened with FILE_FLAG_OPEN_REPARSE_POINT for its attributes only,
// GetFileInformationByHandle). A symbolic link or junction (any reparse
// point), a file with another name besides (a hard link), a folder, a pipe
// or a device is an error that says which; nothing is opened for reading or
// writing. A download takes over only a sole file that a dead run left.
Result<EntryInfo> SoleFileInfo(const std::string& path);

// Whether anything is at path. Only "not found" counts as absent, and the
// error then says so (POSIX: stat, links followed, fails with ENOENT;
// Windows: the attributes answer file or path not found); an entry whose
// attributes cannot be read for any other reason counts as present.
Result<bool> Exists(const std::string& path);

// One entry of a folder listing: its name and its own attributes (links not
// followed). err is set when the entry was listed but its attributes could
// not be read; isDir and mtime mean nothing then.
struct DirEntry {
    std::string name;
    bool isDir = false;
    std::int64_t mtime = 0;
    Error err;
};

// Replaces out with the entries of the folder ("." and ".." left out), in the
// order the system lists them. A folder that cannot be opened or read is an
// error naming the operation, the path and the reason.
Error ListFolder(const std::string& path, std::vector<DirEntry>& out);

// Finds a program the way RunChild expects it: a bare name through the
// absolute folders of PATH (Windows: with the PATHEXT extensions), a path as
// it is (Windows: also with the extensions added).
Result<std::string> FindProgram(const std::string& name);

// Where a child's standard output and error go. Its standard input is always
// empty (/dev/null, NUL).
enum class ChildOutput {
    Merged,      // both into one pipe, collected in the order written
    StdoutOnly,  // standard output collected, error output discarded
    Discard,     // both discarded
};

// Starts program (a path, as FindProgram returns it) with args, each reaching
// it as one argument, never through a shell; waits for it without a time
// limit. The result is what it printed (per output); the error is set when it
// could not start, ended with a non-zero status or was killed by a signal,
// and then the output collected so far is returned with it.
Result<std::string> RunChild(const std::string& program, const std::vector<std::string>& args,
                             ChildOutput output);


// ---------------------------------------------------------------------------
// Running processes: the system's own list of them (Windows: a Toolhelp
// snapshot; POSIX: /proc) and the executable that each one runs.
// ---------------------------------------------------------------------------

// A process of the list: its id and its image name, the file name of the
// executable that it runs ("rmngr.exe"). POSIX: the executable's file name
// when the account may read it, else the command name that the kernel keeps
// (its first 15 bytes).
struct ProcessEntry {
    std::int64_t pid = 0;
    std::string image;
};

// The processes running now, in the order the system lists them (POSIX: by
// ascending id). An error only when the list itself cannot be had.
Result<std::vector<ProcessEntry>> ListProcesses();

// Why the executable of a process could not be told.
enum class ImageFailure {
    None,
    Gone,    // the process has ended since it was listed
    Denied,  // the account may not open it (Windows: a service of another
             // account, for a caller without administrator rights)
    Other,
};

// The full path of the executable that a process runs, as the system gives
// it (Windows: QueryFullProcessImageNameW over a handle opened with the least
// right that allows it, PROCESS_QUERY_LIMITED_INFORMATION; POSIX: the link
// /proc/<pid>/exe). On failure err names the call and the system's reason.
struct ProcessImage {
    std::string path;
    ImageFailure failure = ImageFailure::None;
    Error err;
};
ProcessImage ProcessImagePath(std::int64_t pid);

// ---------------------------------------------------------------------------
// The Windows Event Log: one event per run in the Application log, which
// monitoring (Event Viewer, Windows Event Forwarding, Zabbix, PRTG) reads.
// The texts of the events come from the message table compiled into the
// program (velmor_events.mc), so Event Viewer shows them. On POSIX both
// calls do nothing and succeed.
// ---------------------------------------------------------------------------

enum class EventType { Information, Error };

// Makes sure that source is registered in the Application log with this
// program as its message file: the key
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>,
// created when missing (which needs an administrator's rights) and pointed
// at this program when it names another. An error only when the key is
// missing and cannot be created; events still go to the log then, without
// the texts that Event Viewer would take from the message file.
Error EnsureEventSource(const std::string& source);

// Writes one event of that type and id to the Application log under source,
// with text as its one insertion string (Windows: ReportEventW).
Error ReportRunEvent(const std::string& source, EventType type, std::uint32_t id,
                     const std::string& text);

// ---------------------------------------------------------------------------
// Locks between runs on this computer.
// ---------------------------------------------------------------------------

// An exclusive lock of a lock file, held through the system's own file
// locking (POSIX: flock; Windows: LockFileEx) for as long as the object
// lives. The system lets go of it when the process ends in any way, so a run
// that is killed never leaves it taken. Two locks of one file exclude each
// other also within one process. The lock file stays where it is (empty):
// were it removed on release, a run still waiting on the old file and a new
// run on a new file of the same name could both hold "the" lock.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Opens the lock file at path, creating it when missing, and tries once,
    // without waiting, to take its lock: true when this object holds it now,
    // false when another holder has it. An error when the file cannot be
    // opened (it names the path and the system's reason).
    Result<bool> TryTake(const std::string& path);
    bool Held() const { return handle_ != -1; }
    // Lets the lock go (also done by the destructor).
    void Release();

private:
    std::intptr_t handle_ = -1;  // a descriptor or a HANDLE
};

}  // namespace velmor::platform

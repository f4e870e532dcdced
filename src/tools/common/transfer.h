#pragma once
// Moving a file in parts, several at once: written once for every store.
//
// A store says how one part goes (or comes); this piece cuts the file into
// parts (Layout), runs the workers that take the parts in turn, each over a
// connection and a handle of the file of its own (Run), stops them all at
// the first failure or at a stop request, gives back the failures in the
// order they came, tells the bytes moved (Progress), and checks that the
// file read is still the one measured when its transfer began (Unchanged).
// Asking one part again after a passing failure is retry::Run.
//
// An upload reads its parts through handles opened for reading; a download
// writes them at their offsets through handles of its temporary file. The
// engine does not care which: each worker gets the handle that open gives.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/platform.h"
#include "http/http_client.h"

namespace velmor::transfer {

// ---- the layout --------------------------------------------------------------

// How total bytes are cut: partSize bytes each, the last one the rest.
// Parts are numbered from 1.
struct Layout {
    std::int64_t total = 0, partSize = 0, count = 0;

    std::int64_t Offset(std::int64_t n) const { return (n - 1) * partSize; }
    std::int64_t Length(std::int64_t n) const;
};

// The part size for total bytes: at least minPart, and large enough for total
// to fit into maxParts parts, grown in whole MiB (or in minPart's own unit
// when minPart is smaller than a MiB).
std::int64_t PartSize(std::int64_t total, std::int64_t minPart, std::int64_t maxParts);

// total cut into parts of PartSize(total, minPart, maxParts); always at least
// one part (an empty file's one part is empty).
Layout LayoutOf(std::int64_t total, std::int64_t minPart, std::int64_t maxParts);

// ---- the file under the transfer --------------------------------------------

// Why the file at path is no longer the one measured (was) when its transfer
// began: another size, or the same size with new content (a rewrite in place
// moves the modification and change times). A LocalFile error; sizeOfRewrite
// names the size of a file rewritten at the same size.
Error ChangedError(const std::string& path, const platform::FileIdentity& was,
                   const platform::FileIdentity& now, bool sizeOfRewrite = true);

// Whether the open file is still the one measured: no error, the changed
// file's error, or the error of asking the system.
Error CheckUnchanged(const platform::File& file, const std::string& path,
                     const platform::FileIdentity& was, bool sizeOfRewrite = true);

// The file at path as it is now, measured through a handle opened and closed
// for it: what every later reading of it must find again.
Result<platform::FileIdentity> Measure(const std::string& path);

// Opens the file at path for reading and checks that it is still the one
// measured: each worker's own handle of a file going out. A file that
// cannot be opened is a LocalFile error.
Result<platform::File> OpenUnchanged(const std::string& path, const platform::FileIdentity& was,
                                     bool sizeOfRewrite = true);

// The error of a transfer ended by a stop request (Ctrl+C, a service stop).
Error InterruptedError();

// Streams length bytes of an open file, from where it stands, as a request
// body (http::Request::bodyReader), and says afterwards why it ended early.
// A stop request ends it too.
class FileBody {
public:
    FileBody(platform::File& file, std::int64_t length) : file_(file), length_(length) {}

    // Each piece as it is read (a digest, the progress).
    std::function<void(const char* data, std::int64_t n)> seen;
    // The file as measured when its transfer began: compared again once the
    // last byte is read and before it goes out, so that a part read from a
    // file rewritten meanwhile never completes at the peer. None: not
    // compared.
    const platform::FileIdentity* measured = nullptr;
    std::string path;
    bool sizeOfRewrite = true;  // see ChangedError

    std::int64_t Read(char* buf, size_t size);
    // Bytes read so far.
    std::int64_t Count() const { return count_; }
    // Whether a stop request ended it.
    bool Stopped() const { return interrupted_; }
    // Why the body ended early: the stop (InterruptedError), the file's
    // change, or its read error ("ошибка чтения файла: ..."); none when it
    // did not.
    Error Why() const;

private:
    platform::File& file_;
    std::int64_t length_ = 0, count_ = 0;
    bool interrupted_ = false;
    Error changed_, readErr_;
};

// ---- bytes moved -------------------------------------------------------------

// Bytes moved of a total, told to tell one call at a time, from whichever
// worker moved them. A part that starts over takes its bytes back (Add with
// a negative count).
class Progress {
public:
    using Tell = std::function<void(std::int64_t done, std::int64_t total)>;
    explicit Progress(Tell tell = {}) : tell_(std::move(tell)) {}

    void SetTell(Tell tell);
    // Starts counting: done of total bytes are there already.
    void Begin(std::int64_t done, std::int64_t total);
    void Add(std::int64_t bytes);
    std::int64_t Done() const;
    // Runs fn while no progress is told, so that a line said meanwhile is
    // never cut by a progress update.
    void Between(const std::function<void()>& fn);

private:
    mutable std::mutex mu_;
    Tell tell_;
    std::int64_t done_ = 0, total_ = 0;
};

// ---- parts in flight ---------------------------------------------------------

// The stop shared by the workers of a transfer and by what runs beside them:
// requested at the first failure, or by whoever learns that the rest is not
// needed. A worker takes no further part once it is requested.
class Stop {
public:
    bool Requested() const { return flag_.load(); }
    void Request();
    // fn is called when the stop is requested (at once, when it was already):
    // it wakes a thread that waits for something else as well.
    void Watch(std::function<void()> fn);

private:
    std::atomic<bool> flag_{false};
    std::mutex mu_;
    std::vector<std::function<void()>> watchers_;
};

// One part to move: its number in the layout (from 1) and where it lies in
// the file.
struct Part {
    std::int64_t number = 0, offset = 0, length = 0;
};

// The parts of a layout whose numbers are not marked in have (have[n-1] set:
// part n is there already), in order. An empty have: every part.
std::vector<Part> PartsToMove(const Layout& layout, const std::vector<bool>& have = {});

// What one worker moves parts with: a connection and a handle of the file,
// both its own for as long as it runs.
struct Lane {
    std::size_t index = 0;                // 0 is the caller's own thread
    http::Client* connection = nullptr;   // none when the job has none
    platform::File* file = nullptr;       // none when the job opens none
};

struct Job {
    // The parts, taken in this order.
    std::vector<Part> parts;
    // Workers at once (1 or more; never more than there are parts).
    int inFlight = 1;
    // Opens a worker's own handle of the file, on its thread, before its
    // first part (for an upload: OpenUnchanged). Unset: workers have none.
    std::function<Result<platform::File>()> open;
    // The first worker's connection (the caller's own), and how every further
    // worker makes one. Unset: workers have none.
    http::Client* connection = nullptr;
    std::function<std::unique_ptr<http::Client>()> connect;
    // Moves parts[i] over the lane. An error stops the others.
    std::function<Error(Lane& lane, std::size_t i, const Part& part)> move;
    // Called as a worker takes parts[i], before move (what reads ahead may
    // go on).
    std::function<void(std::size_t i)> taken;
    // Called when a worker finds no part left to take (not after a stop);
    // an error counts as a failure (a last check of the file).
    std::function<Error(Lane& lane)> finished;
    // Work beside the workers on a thread of its own, started first and
    // waited for (a reading that hashes the file, a comparison); its error
    // stops the workers, and it may request the stop itself. It runs even
    // when there is no part to move.
    std::function<Error(Stop& stop)> alongside;
};

// How a job ended.
struct Outcome {
    Error err;                    // the first failure; none when all went
    std::vector<Error> failures;  // every failure, in the order they came
    bool stopped = false;         // the stop was requested (by a failure or not)
};

// Runs the job: its workers take the parts in turn until none is left, a
// failure, a stop request or the process's interrupt (InterruptedError, a
// failure) ends the taking; the parts in flight then end as their move
// returns. Waits for every worker and for alongside.
Outcome Run(const Job& job, Stop& stop);
Outcome Run(const Job& job);

}  // namespace velmor::transfer

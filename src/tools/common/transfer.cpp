/*
 * Cuts a byte count into numbered parts and moves them with several workers, while checking that
 * the file read stays the one measured. Layout and PartsToMove give the list of parts; Run hands
 * them out through a shared counter, the calling thread being one of the workers. A failure in a
 * worker or in the work beside them is recorded first and then raises the shared Stop, which the
 * workers look at before taking another part. Measure has to come before the transfer, since
 * OpenUnchanged and FileBody compare against such a measurement.
 */
#include "tools/common/transfer.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/strings.h"

namespace velmor::transfer {

namespace {
constexpr std::int64_t kMiB = 1LL << 20;
}  // namespace

std::int64_t Layout::Length(std::int64_t n) const {
    return std::min(partSize, total - Offset(n));
}

std::int64_t PartSize(std::int64_t total, std::int64_t minPart, std::int64_t maxParts) {
    const std::int64_t unit = std::min(kMiB, minPart);
    // For 100 bytes, minPart 10 and maxParts 3, the unit is 10 and need is 34 after rounding up,
    // then 40 in whole units, which beats minPart. Both limits must be above zero, as they divide.
    std::int64_t need = (total + maxParts - 1) / maxParts;
    need = (need + unit - 1) / unit * unit;
    return std::max(minPart, need);
}

Layout LayoutOf(std::int64_t total, std::int64_t minPart, std::int64_t maxParts) {
    Layout l;
    l.total = total;
    l.partSize = PartSize(total, minPart, maxParts);
    l.count = std::max<std::int64_t>(1, (total + l.partSize - 1) / l.partSize);
    return l;
}

Error ChangedError(const std::string& path, const platform::FileIdentity& was,
                   const platform::FileIdentity& now, bool sizeOfRewrite) {
    if (now.size != was.size)
        return Errorf("файл %s изменился во время загрузки: был %d байт, стал %d", path, was.size,
                      now.size)
            .As(ErrorKind::LocalFile);
    if (!sizeOfRewrite)
        return Errorf("файл %s изменился во время загрузки: он перезаписан", path)
            .As(ErrorKind::LocalFile);
    return Errorf("файл %s изменился во время загрузки: он перезаписан при том же размере %d байт",
                  path, was.size)
        .As(ErrorKind::LocalFile);
}

Error CheckUnchanged(const platform::File& file, const std::string& path,
                     const platform::FileIdentity& was, bool sizeOfRewrite) {
    Result<platform::FileIdentity> now = file.Identity();
    if (now.err) return now.err;
    if (!(now.value == was)) return ChangedError(path, was, now.value, sizeOfRewrite);
    return {};
}

Result<platform::FileIdentity> Measure(const std::string& path) {
    Result<platform::File> probe = platform::File::OpenRead(path);
    if (probe.err) return {{}, probe.err};
    Result<platform::FileIdentity> id = probe.value.Identity();
    (void)probe.value.Close();
    return id;
}

Result<platform::File> OpenUnchanged(const std::string& path, const platform::FileIdentity& was,
                                     bool sizeOfRewrite) {
    Result<platform::File> file = platform::File::OpenRead(path);
    if (file.err) return {{}, file.err.As(ErrorKind::LocalFile)};
    // Compared through the open handle rather than the path, so the check holds for the very file
    // that will be read, even if the path is replaced in between.
    if (Error err = CheckUnchanged(file.value, path, was, sizeOfRewrite)) return {{}, err};
    return file;
}

Error InterruptedError() {
    return Errorf("загрузка прервана по сигналу остановки").As(ErrorKind::Interrupted);
}

std::int64_t FileBody::Read(char* buf, size_t size) {
    if (platform::Interrupted()) {
        interrupted_ = true;
        return -1;
    }
    Result<std::int64_t> n = file_.Read(buf, size);
    if (n.err) {
        readErr_ = n.err;
        return -1;
    }
    // The last piece triggers the check before it is counted or shown to seen. With 900 bytes and
    // a 256-byte buffer, three reads reach 768 and the fourth, of 132, is the one compared; on a
    // change it is withheld.
    if (measured != nullptr && n.value > 0 && count_ + n.value >= length_) {
        Result<platform::FileIdentity> now = file_.Identity();
        if (now.err) {
            readErr_ = now.err;
            return -1;
        }
        if (!(now.value == *measured)) {
            changed_ = ChangedError(path, *measured, now.value, sizeOfRewrite);
            return -1;
        }
    }
    if (seen) seen(buf, n.value);
    count_ += n.value;
    return n.value;
}

Error FileBody::Why() const {
    if (interrupted_) return InterruptedError();
    if (changed_) return changed_;
    if (readErr_) return Errorf("ошибка чтения файла: %w", readErr_).As(ErrorKind::LocalFile);
    return {};
}

// ---- Progress ------------------------------------------------------------------

void Progress::SetTell(Tell tell) {
    std::lock_guard<std::mutex> lock(mu_);
    tell_ = std::move(tell);
}

void Progress::Begin(std::int64_t done, std::int64_t total) {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = done;
    total_ = total;
}

void Progress::Add(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    done_ += bytes;
    // tell_ runs with mu_ held, which keeps its calls in order; it must not call back into this
    // object, since std::mutex is not recursive.
    if (tell_) tell_(done_, total_);
}

std::int64_t Progress::Done() const {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
}

void Progress::Between(const std::function<void()>& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    fn();
}

// ---- Stop ------------------------------------------------------------------------

void Stop::Request() {
    std::vector<std::function<void()>> watchers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // exchange lets the first request alone run the watchers. They are called from a copy
        // after the lock is released, so one may use this Stop again without a deadlock.
        if (flag_.exchange(true)) return;
        watchers = watchers_;
    }
    for (const auto& fn : watchers) fn();
}

void Stop::Watch(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The flag is tested under the mutex that Request holds to set it, so fn lands in the list
        // before the copy is taken or runs here at once, and is not lost between the two.
        if (!flag_) {
            watchers_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

// ---- Run -------------------------------------------------------------------------

std::vector<Part> PartsToMove(const Layout& layout, const std::vector<bool>& have) {
    std::vector<Part> parts;
    for (std::int64_t n = 1; n <= layout.count; ++n) {
        const size_t at = static_cast<size_t>(n - 1);
        if (at < have.size() && have[at]) continue;
        parts.push_back({n, layout.Offset(n), layout.Length(n)});
    }
    return parts;
}

Outcome Run(const Job& job, Stop& stop) {
    Outcome out;
    std::mutex mu;
    const auto fail = [&](const Error& e) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!out.err) out.err = e;
            out.failures.push_back(e);
        }
        // Raised after the error is stored and outside mu, because watchers run inside this call.
        stop.Request();
    };
    std::atomic<size_t> next{0};
    // An exception leaving a std::thread's function ends the process, so the job's callbacks have
    // to report trouble through their Error.
    const auto worker = [&](std::size_t index, http::Client* connection) {
        platform::File file;
        Lane lane{index, connection, nullptr};
        if (job.open) {
            Result<platform::File> opened = job.open();
            if (opened.err) return fail(opened.err);
            file = std::move(opened.value);
            lane.file = &file;
        }
        while (!stop.Requested()) {
            if (platform::Interrupted()) return fail(InterruptedError());
            const size_t i = next.fetch_add(1);
            if (i >= job.parts.size()) {
                if (job.finished) {
                    if (Error err = job.finished(lane)) fail(err);
                }
                return;
            }
            if (job.taken) job.taken(i);
            if (Error err = job.move(lane, i, job.parts[i])) return fail(err);
        }
    };

    std::thread beside;
    if (job.alongside) {
        beside = std::thread([&] {
            if (Error err = job.alongside(stop)) fail(err);
        });
    }
    // 16 in flight with 10 parts give 10 workers, 0 in flight counts as 1, and no parts give no
    // worker.
    const size_t workers =
        std::min<size_t>(static_cast<size_t>(std::max(1, job.inFlight)), job.parts.size());
    std::vector<std::unique_ptr<http::Client>> connections;
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers; ++i) {
        http::Client* connection = nullptr;
        if (job.connect) {
            // Lanes hold raw pointers, so the clients stay owned here until the threads are
            // joined; growth of the vector moves the pointers, not the clients.
            connections.push_back(job.connect());
            connection = connections.back().get();
        }
        threads.emplace_back(worker, i, connection);
    }
    if (workers > 0) worker(0, job.connection);
    for (std::thread& t : threads) t.join();
    if (beside.joinable()) beside.join();
    out.stopped = stop.Requested();
    return out;
}

Outcome Run(const Job& job) {
    Stop stop;
    return Run(job, stop);
}

}  // namespace velmor::transfer

/*
 * Computes the MD5 of the parts of one file on a worker thread while other threads report what
 * they have taken and read. The constructor starts run, which walks the parts in groups of lanes_;
 * hashGroup reads a group in rounds of up to one chunk per part and publishes the group's digests
 * together at its end, where Get waits for them. The shared progress lies under mu_, and changed_
 * signals its changes. Taken lets later groups start, Sent moves the limit on reading ahead, and a
 * caller blocked in Get lifts that limit.
 */
#include "tools/s3/part_hashes.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/md5_lanes.h"
#include "base/platform.h"

namespace velmor::s3 {

namespace {

// Bytes read for each part at a time: four of them stay in a core's cache
// until they are hashed.
constexpr std::size_t kChunk = 128 * 1024;

}  // namespace

int PartsSideBySide(int inFlight, std::int64_t partSize) {
    const int lanes = std::clamp(inFlight, 0, platform::Md5Lanes::kLanes);
    // Doubling needs room in the lanes and parts small enough that one for each original lane fits
    // in kLeadBytes, 64 MiB together. Four in flight at 16 MiB or less become 8 if kLanes allows
    // it; at 17 MiB the answer stays 4.
    if (lanes > 0 && 2 * lanes <= platform::Md5Lanes::kLanes &&
        partSize <= PartHashes::kLeadBytes / lanes)
        return 2 * lanes;
    return lanes;
}

PartHashes::PartHashes(std::string path, std::vector<PartRange> parts, int lanes)
    : path_(std::move(path)),
      parts_(std::move(parts)),
      lanes_(static_cast<std::size_t>(
          PartsSideBySide(std::max(lanes, 1), parts_.empty() ? 0 : parts_[0].length))),
      digests_(parts_.size()) {
    // The thread starts in the body, after the members it reads have been built. The lane count
    // was raised to at least 1 above, without which the loop in run would not advance.
    thread_ = std::thread([this] { run(); });
}

PartHashes::~PartHashes() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PartHashes::Taken(std::size_t i) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // max keeps the mark from moving back when parts are reported out of order.
        taken_ = std::max(taken_, i + 1);
    }
    changed_.notify_all();
}

void PartHashes::Sent(std::int64_t bytes) {
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        sent_ += bytes;
        resume = resumeAt_ >= 0 && sent_ >= resumeAt_;
    }
    // Only the hashing waits for the senders' bytes.
    if (resume) changed_.notify_all();
}

Result<platform::Md5Digest> PartHashes::Get(std::size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    // A sender that waits lets the hashing read past its lead: the parts it
    // hashes alongside may not be on their way yet.
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return digests_[i].has_value() || err_ || stop_; });
    --waiting_;
    // The digest is looked at before the error, so a part hashed before a later group failed still
    // gets its MD5.
    if (digests_[i]) return {*digests_[i], {}};
    if (err_) return {{}, err_};
    return {{}, Errorf("MD5 части не посчитан: загрузка остановлена")};
}

void PartHashes::run() {
    Result<platform::File> file = platform::File::OpenRead(path_);
    Error err = file.err ? file.err.As(ErrorKind::LocalFile) : Error{};
    // A group of parts at a time, at most one group past the parts handed
    // to senders.
    for (std::size_t first = 0; !err && first < parts_.size(); first += lanes_) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            // With lanes_ at 4, the group at 0 starts at once, the group at 4 needs taken_ to be
            // at least 1, and the group at 8 needs at least 5.
            changed_.wait(lock, [&] { return stop_ || first < taken_ + lanes_; });
            if (stop_) return;
        }
        err = hashGroup(file.value, first, std::min(lanes_, parts_.size() - first));
    }
    if (err) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) return;
            err_ = Errorf("MD5 частей файла %s: %w", path_, err);
        }
        changed_.notify_all();
    }
}

Error PartHashes::hashGroup(platform::File& file, std::size_t first, std::size_t count) {
    constexpr int kLanes = platform::Md5Lanes::kLanes;
    platform::Md5Lanes lanes;
    std::unique_ptr<char[]> buffer(new char[kLanes * kChunk]);
    std::int64_t done[kLanes] = {};
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            // With hashed_ at 64 MiB and sent_ at 0 the thread stops here, and goes on once sent_
            // is 32 MiB. The test comes before a round, so a round may end up to count chunks past
            // the lead.
            if (!(stop_ || waiting_ > 0 || hashed_ < sent_ + kLeadBytes)) {
                // The lead is full: go on once the senders have read half of it.
                resumeAt_ = hashed_ - kLeadBytes / 2;
                changed_.wait(lock,
                              [&] { return stop_ || waiting_ > 0 || sent_ >= resumeAt_; });
                resumeAt_ = -1;
            }
            if (stop_) return Errorf("остановлено");
        }
        const std::uint8_t* data[kLanes] = {};
        std::size_t size[kLanes] = {};
        bool any = false;
        for (std::size_t i = 0; i < count; ++i) {
            const PartRange& part = parts_[first + i];
            const std::int64_t left = part.length - done[i];
            if (left == 0) continue;
            if (platform::Interrupted())
                return Errorf("прервано по сигналу остановки").As(ErrorKind::Interrupted);
            char* at = buffer.get() + i * kChunk;
            const size_t want = static_cast<size_t>(std::min<std::int64_t>(left, kChunk));
            if (Error err = file.Seek(part.offset + done[i])) return err;
            size_t got = 0;
            while (got < want) {
                Result<std::int64_t> n = file.Read(at + got, want - got);
                if (n.err) return Errorf("ошибка чтения файла: %w", n.err).As(ErrorKind::LocalFile);
                if (n.value == 0)
                    return Errorf("файл изменился во время загрузки: он стал короче, нет байта %d",
                                  part.offset + done[i] + got)
                        .As(ErrorKind::LocalFile);
                got += static_cast<size_t>(n.value);
            }
            data[i] = reinterpret_cast<const std::uint8_t*>(at);
            size[i] = want;
            done[i] += static_cast<std::int64_t>(want);
            any = true;
        }
        if (!any) break;
        lanes.Update(data, size);
        std::int64_t read = 0;
        for (std::size_t i = 0; i < count; ++i) read += static_cast<std::int64_t>(size[i]);
        std::lock_guard<std::mutex> lock(mu_);
        hashed_ += read;
    }
    {
        // The digests of a group appear at once: a short part waits for the longest one, and an
        // empty part, for which nothing was read, gets the MD5 of no bytes.
        std::lock_guard<std::mutex> lock(mu_);
        for (std::size_t i = 0; i < count; ++i) digests_[first + i] = lanes.Final(static_cast<int>(i));
    }
    changed_.notify_all();
    return {};
}

}  // namespace velmor::s3

#include "tools/s3/s3_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include "tools/common/progress.h"
#include "tools/s3/part_hashes.h"
#include "tools/s3/s3_client.h"

namespace velmor::s3 {

namespace {

constexpr std::int64_t kMiB = 1 << 20;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::int64_t PartCount(std::int64_t size, std::int64_t partSize) {
    if (partSize <= 0) return 0;
    return size == 0 ? 1 : (size + partSize - 1) / partSize;
}

std::vector<Layout> CandidateLayouts(std::int64_t size, std::int64_t parts,
                                     const LayoutHints& hints) {
    if (hints.recorded && *hints.recorded > 0)
        return {{*hints.recorded, "размер части из метаданных объекта"}};
    // A store that ignores ?partNumber answers the whole object: no part
    // size, unless the object is one part.
    if (hints.firstPart && *hints.firstPart > 0 && (*hints.firstPart < size || parts == 1))
        return {{*hints.firstPart, "размер первой части по ответу хранилища"}};
    std::vector<Layout> out;
    const Layout rules[] = {
        {PartSize(size), "правило разбиения velmor"},
        {8 * kMiB, "части по 8 MiB"},
        {5 * kMiB, "части по 5 MiB"},
        {16 * kMiB, "части по 16 MiB"},
    };
    for (const Layout& l : rules) {
        if (PartCount(size, l.partSize) != parts) continue;
        if (std::any_of(out.begin(), out.end(),
                        [&](const Layout& o) { return o.partSize == l.partSize; }))
            continue;
        out.push_back(l);
    }
    if (out.size() > static_cast<size_t>(platform::Md5Lanes::kLanes))
        out.resize(platform::Md5Lanes::kLanes);
    return out;
}

ContentCheck::ContentCheck(std::string etag, std::int64_t size,
                           const std::vector<Layout>& layouts)
    : etag_(lower(std::move(etag))), size_(size) {
    if (IsMd5ETag(etag_)) {
        kind_ = Kind::Md5;
        const std::int64_t whole = std::numeric_limits<std::int64_t>::max();
        lanes_.push_back({whole, whole, {}});
    } else if (IsMultipartETag(etag_) && !layouts.empty()) {
        kind_ = Kind::Multipart;
        layouts_ = layouts;
        if (layouts_.size() > static_cast<size_t>(platform::Md5Lanes::kLanes))
            layouts_.resize(platform::Md5Lanes::kLanes);
        for (const Layout& l : layouts_) lanes_.push_back({l.partSize, l.partSize, {}});
    }
}

std::int64_t ContentCheck::KnownPartSize() const {
    return kind_ == Kind::Multipart && layouts_.size() == 1 ? layouts_[0].partSize : 0;
}

void ContentCheck::TakeParts(std::vector<platform::Md5Digest> digests, std::int64_t bytes) {
    if (kind_ != Kind::Multipart || lanes_.size() != 1) return;
    lanes_[0].digests = std::move(digests);
    fed_ = bytes;
    partsTaken_ = true;
}

void ContentCheck::Update(const char* data, std::size_t size) {
    fed_ += static_cast<std::int64_t>(size);
    if (lanes_.empty()) return;
    // Each lane goes through the same bytes, stopping at the end of each of
    // its parts to take the part's digest; between those ends the lanes
    // are hashed together.
    std::size_t at[platform::Md5Lanes::kLanes] = {};
    for (;;) {
        const std::uint8_t* ptr[platform::Md5Lanes::kLanes] = {};
        std::size_t take[platform::Md5Lanes::kLanes] = {};
        bool any = false;
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            take[i] = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(size - at[i]), lanes_[i].left));
            ptr[i] = reinterpret_cast<const std::uint8_t*>(data) + at[i];
            any = any || take[i] > 0;
        }
        if (!any) return;
        md5_.Update(ptr, take);
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            at[i] += take[i];
            lanes_[i].left -= static_cast<std::int64_t>(take[i]);
            if (lanes_[i].left == 0) {
                lanes_[i].digests.push_back(md5_.Final(static_cast<int>(i)));
                lanes_[i].left = lanes_[i].partSize;
            }
        }
    }
}

ContentCheck::Outcome ContentCheck::Finish() {
    Outcome out;
    const bool sizeFits = fed_ == size_;
    if (kind_ == Kind::SizeOnly) {
        out.matches = sizeFits;
        return out;
    }
    out.compared = true;
    std::vector<std::string> computed;
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
        Lane& lane = lanes_[i];
        // The last part, unless it ended on a boundary; an empty object is
        // one empty part.
        if (!partsTaken_ && (lane.left != lane.partSize || lane.digests.empty()))
            lane.digests.push_back(md5_.Final(static_cast<int>(i)));
        const std::string etag = kind_ == Kind::Md5 ? platform::HexDigest(lane.digests[0])
                                                    : MultipartETag(lane.digests);
        if (kind_ == Kind::Multipart && lanes_.size() > 1)
            computed.push_back(etag + " (" + layouts_[i].source + ", " +
                               progress::IECSize(layouts_[i].partSize) + ")");
        else
            computed.push_back(etag);
        if (etag == etag_ && sizeFits && !out.matches) {
            out.matches = true;
            if (kind_ == Kind::Multipart) out.layout = layouts_[i];
        }
    }
    for (std::size_t i = 0; i < computed.size(); ++i)
        out.computed += (i ? ", " : "") + computed[i];
    return out;
}

TrailingCheck::TrailingCheck(std::string path, std::int64_t size, std::int64_t rangeSize,
                             const std::vector<char>& whole, ContentCheck& check, int lanes)
    : path_(std::move(path)),
      size_(size),
      rangeSize_(rangeSize),
      lanes_(size > 0 ? PartsSideBySide(lanes, rangeSize) : 0),
      check_(check),
      reached_(whole.size()) {
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (whole[i]) reached_[i] = rangeLength(i);
    thread_ = std::thread([this] { run(); });
}

TrailingCheck::~TrailingCheck() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::int64_t TrailingCheck::rangeLength(std::size_t i) const {
    return std::min(rangeSize_, size_ - static_cast<std::int64_t>(i) * rangeSize_);
}

void TrailingCheck::Reached(std::size_t i, std::int64_t bytes) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (i >= reached_.size() || bytes <= reached_[i]) return;
        reached_[i] = bytes;
        wake = waitRange_ == i && bytes >= waitBytes_;
    }
    if (wake) changed_.notify_all();
}

bool TrailingCheck::waitFor(std::size_t i, std::int64_t bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_ && reached_[i] < bytes) {
        waitRange_ = i;
        waitBytes_ = bytes;
        changed_.wait(lock);
    }
    waitRange_ = SIZE_MAX;
    return !stop_;
}

namespace {

Error readAt(platform::File& file, std::int64_t offset, char* buf, std::int64_t size) {
    if (Error err = file.Seek(offset)) return err;
    for (std::int64_t got = 0; got < size;) {
        Result<std::int64_t> n = file.Read(buf + got, static_cast<std::size_t>(size - got));
        if (n.err) return n.err;
        if (n.value == 0) return Errorf("временный файл короче записанного в него");
        got += n.value;
    }
    return {};
}

Error stopped() { return Errorf("сверка прервана по сигналу остановки").As(ErrorKind::Interrupted); }

}  // namespace

void TrailingCheck::run() {
    Error err;
    Result<platform::File> file = platform::File::OpenRead(path_);
    if (file.err)
        err = file.err;
    else
        err = lanes_ > 0 ? hashParts(file.value) : hashInOrder(file.value);
    if (err && err.kind() != ErrorKind::Interrupted) err = err.As(ErrorKind::LocalFile);
    {
        std::lock_guard<std::mutex> lock(mu_);
        err_ = err;
        done_ = true;
    }
    changed_.notify_all();
}

Error TrailingCheck::hashParts(platform::File& file) {
    constexpr int kLanes = platform::Md5Lanes::kLanes;
    const std::size_t count = reached_.size();
    std::vector<char> buffers(static_cast<std::size_t>(lanes_ * kPiece));
    platform::Md5Lanes md5;
    digests_.assign(count, {});
    // The parts in flight together are neighbours: they go side by side,
    // each lane as far as the slowest of them allows.
    for (std::size_t first = 0; first < count; first += static_cast<std::size_t>(lanes_)) {
        const int group = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(lanes_), count - first));
        std::array<std::int64_t, kLanes> hashed{};
        for (;;) {
            const std::uint8_t* data[kLanes] = {};
            std::size_t take[kLanes] = {};
            bool any = false;
            for (int g = 0; g < group; ++g) {
                const std::size_t i = first + static_cast<std::size_t>(g);
                const std::int64_t want = std::min(kPiece, rangeLength(i) - hashed[g]);
                if (want == 0) continue;
                if (platform::Interrupted() || !waitFor(i, hashed[g] + want)) return stopped();
                char* buf = buffers.data() + g * kPiece;
                if (Error err = readAt(file, static_cast<std::int64_t>(i) * rangeSize_ + hashed[g],
                                       buf, want))
                    return err;
                data[g] = reinterpret_cast<const std::uint8_t*>(buf);
                take[g] = static_cast<std::size_t>(want);
                hashed[g] += want;
                any = true;
            }
            if (!any) break;
            md5.Update(data, take);
        }
        for (int g = 0; g < group; ++g) digests_[first + static_cast<std::size_t>(g)] = md5.Final(g);
    }
    return {};
}

Error TrailingCheck::hashInOrder(platform::File& file) {
    std::vector<char> buf(static_cast<std::size_t>(kPiece));
    for (std::int64_t fed = 0; fed < size_;) {
        const std::size_t i = static_cast<std::size_t>(fed / rangeSize_);
        const std::int64_t at = fed - static_cast<std::int64_t>(i) * rangeSize_;
        const std::int64_t want = std::min(kPiece, rangeLength(i) - at);
        if (platform::Interrupted() || !waitFor(i, at + want)) return stopped();
        if (Error err = readAt(file, fed, buf.data(), want)) return err;
        check_.Update(buf.data(), static_cast<std::size_t>(want));
        fed += want;
    }
    return {};
}

Result<ContentCheck::Outcome> TrailingCheck::Finish() {
    {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [this] { return done_; });
    }
    thread_.join();
    if (err_) return {{}, err_};
    if (lanes_ > 0) check_.TakeParts(std::move(digests_), size_);
    return {check_.Finish(), {}};
}

}  // namespace velmor::s3

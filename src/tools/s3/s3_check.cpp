#include "tools/s3/s3_check.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "tools/common/progress.h"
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
        if (lane.left != lane.partSize || lane.digests.empty())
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

}  // namespace velmor::s3

// What a HEAD of an object says of its bytes, as a restore reads it: the
// input is lines "<size>", "<ETag>" and then header lines "name: value"
// (the metadata rclone and s3cmd leave, the encryption headers, velmor's
// part size). Whatever the store says, the layouts to try stay within
// kMaxLayouts, each gives the ETag's part count, and a digest found in the
// metadata is 32 lower-case hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "tools/s3/s3_check.h"
#include "tools/s3/s3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor::s3;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto line = [&in]() {
        const size_t nl = in.find('\n');
        const std::string_view out = in.substr(0, nl);
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
        return out;
    };
    std::int64_t objectSize = 0;
    for (char c : line().substr(0, 15))
        if (c >= '0' && c <= '9') objectSize = objectSize * 10 + (c - '0');
    const std::string etag(line());
    velmor::http::Response head;
    head.status = 200;
    head.contentLength = objectSize;
    while (!in.empty()) {
        const std::string_view h = line();
        const size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        head.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
    }
    if (std::optional<MetaDigest> meta = MetadataDigest(head)) {
        if (meta->md5.size() != 32) std::abort();
        for (char c : meta->md5)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    EncryptedETag(head);
    const std::int64_t parts = ETagParts(etag);
    if (parts < 0 || parts > kMaxParts) std::abort();
    LayoutHints hints;
    if (std::optional<std::string> recorded = head.header("x-amz-meta-velmor-part-size")) {
        std::int64_t v = 0;
        for (char c : recorded->substr(0, 15))
            if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
        hints.recorded = v;
    }
    if (parts > 0) {
        const std::vector<Layout> layouts = CandidateLayouts(objectSize, parts, hints);
        if (layouts.size() > kMaxLayouts) std::abort();
        for (const Layout& l : layouts)
            if (PartCount(objectSize, l.partSize) != parts) std::abort();
    }
    return 0;
}

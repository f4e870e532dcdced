// An S3 store's answer to ListObjectsV2: one page of the objects under a
// prefix (key, size, last-modified) and the token of the next page; and the
// last-modified times read back as seconds; each key as a log line shows
// it: no control character left, and the same when shown again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "tools/s3/s3_listing.h"

namespace {

void checkShown(std::string_view text, velmor::LineBreaks breaks) {
    const std::string shown = velmor::ShownText(text, breaks);
    for (unsigned char c : shown) {
        const bool allowed = breaks == velmor::LineBreaks::Keep && (c == '\n' || c == '\t');
        if ((c < 0x20 && !allowed) || c == 0x7f) std::abort();
    }
    if (velmor::ShownText(shown, breaks) != shown) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    velmor::Result<velmor::s3::ObjectsPage> page = velmor::s3::ParseListObjects(text);
    for (const velmor::s3::ListedObject& o : page.value.objects) {
        (void)velmor::s3::UtcSeconds(o.lastModified);
        checkShown(o.key, velmor::LineBreaks::Escape);
    }
    checkShown(text, velmor::LineBreaks::Keep);
    (void)velmor::s3::UtcSeconds(text);
    return 0;
}

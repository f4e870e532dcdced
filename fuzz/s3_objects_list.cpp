// An S3 store's answer to ListObjectsV2: one page of the objects under a
// prefix (key, size, last-modified) and the token of the next page; and the
// last-modified times read back as seconds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/s3/s3_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    velmor::Result<velmor::s3::ObjectsPage> page = velmor::s3::ParseListObjects(text);
    for (const velmor::s3::ListedObject& o : page.value.objects)
        (void)velmor::s3::UtcSeconds(o.lastModified);
    (void)velmor::s3::UtcSeconds(text);
    return 0;
}

// An S3 store's answer to ListMultipartUploads: one page of the open uploads
// of a key's prefix (key, id, initiation time) and where the next page
// starts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/s3/s3_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmor::s3::ParseListUploads(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

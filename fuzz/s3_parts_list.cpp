// An S3 store's answer to ListParts: one page of an open upload's stored
// parts (number, ETag, size) and the part number the next page starts after.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/s3/s3_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmor::s3::ParseListParts(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

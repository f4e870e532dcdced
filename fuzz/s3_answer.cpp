// An S3 store's answers. The input is an answer body, read for what each
// request takes from its answer: an <Error> document's code and message, the
// bucket's location, InitiateMultipartUpload's upload id and
// CompleteMultipartUpload's ETag.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/s3/s3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor::s3;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    ParseError(body);
    tagText(body, "LocationConstraint");
    tagText(body, "UploadId");
    IsMd5ETag(tagText(body, "ETag"));
    return 0;
}

// An S3 store's answers. The input is an answer body, read for what each
// request takes from its answer: an <Error> document's code and message, the
// bucket's location, InitiateMultipartUpload's upload id and
// CompleteMultipartUpload's ETag; as the value of a HEAD answer's ETag
// header, the forms the whole-object check tells apart; and as the value of
// a Retry-After header, the wait a busy store asks for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/strings.h"
#include "http/http_client.h"
#include "tools/s3/s3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor::s3;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    ParseError(body);
    velmor::ElementText(body, "LocationConstraint");
    velmor::ElementText(body, "UploadId");
    const std::string etag = velmor::ElementText(body, "ETag");
    IsMd5ETag(etag);
    IsMultipartETag(etag);
    IsMd5ETag(body);
    IsMultipartETag(body);
    velmor::http::RetryAfterSeconds(body, 1'800'000'000);
    return 0;
}

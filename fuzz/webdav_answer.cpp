// A WebDAV server's answer to PROPFIND. The input is the body of a
// multi-status answer, from which an upload reads the size the server holds
// and the checksums it keeps for the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/nextcloud/chunked_upload.h"
#include "tools/nextcloud/nextcloud.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    velmor::nextcloud::sizeFromPropfind(body);
    velmor::nextcloud::ParseChecksums(body);
    return 0;
}

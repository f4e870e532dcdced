// A WebDAV server's answer to PROPFIND. The input is the body of a
// multi-status answer, from which an upload reads the size the server holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/nextcloud/nextcloud.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmor::nextcloud::sizeFromPropfind(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}

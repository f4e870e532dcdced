#include "base/digest.h"

namespace velmor::platform {

std::string HexOf(const std::uint8_t* bytes, size_t size) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace velmor::platform

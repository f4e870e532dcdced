/*
 * Spells a digest as hex, high half of each byte first, so 0x0A becomes "0a".
 */
#include "base/sha1.h"

namespace velmor::platform {

std::string HexDigest(const Sha1Digest& d) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(40);
    for (std::uint8_t b : d) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace velmor::platform

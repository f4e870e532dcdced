/*
 * Holds what both system halves share: the wording of a digest failure and the hex form of bytes.
 */
#include "base/digest.h"

namespace velmor::platform {

Error DigestFailure(DigestKind kind, std::string_view step, std::string_view reason) {
    return Errorf("Не удалось посчитать контрольную сумму %s (%s): %s",
                  kind == DigestKind::Md5 ? "MD5" : "SHA1", step, reason);
}

std::string HexOf(const std::uint8_t* bytes, size_t size) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first: 0x0A becomes "0a", so each byte gives exactly two digits.
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace velmor::platform

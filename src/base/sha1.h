// SHA1 of a stream of bytes, the checksum that a Nextcloud server keeps with
// a file it was given with one (digest.h does the work).
#pragma once

#include "base/digest.h"

namespace velmor::platform {

using Sha1 = Digester<DigestKind::Sha1, 20>;
using Sha1Digest = Sha1::Digest;

// 40 lower-case hex digits.
inline std::string HexDigest(const Sha1Digest& d) { return HexOf(d.data(), d.size()); }

}  // namespace velmor::platform

// MD5 of a stream of bytes, for checking what an object store says it stored
// (its ETag) against what was sent (digest.h does the work).
#pragma once

#include "base/digest.h"

namespace velmor::platform {

using Md5 = Digester<DigestKind::Md5, 16>;
using Md5Digest = Md5::Digest;

// 32 lower-case hex digits.
inline std::string HexDigest(const Md5Digest& d) { return HexOf(d.data(), d.size()); }

}  // namespace velmor::platform

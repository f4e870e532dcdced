#pragma once
// Small readings of the store's answers, shared by the files of the S3
// client (s3_client.cpp, s3_region.cpp, s3_multipart.cpp).

#include <string>
#include <string_view>

#include "http/http_client.h"

namespace velmor::s3 {

inline bool Is2xx(long status) { return status >= 200 && status < 300; }

// An ETag without the quotes it comes in.
std::string Unquote(std::string s);
// Hex digits compared as the digests print them.
std::string Lower(std::string s);

// Whether a text can be a region of a signature's scope: AWS's names
// (eu-west-1), and the zonegroups and regions other stores name their own.
bool RegionName(std::string_view s);

// The bucket's region as a refusal names it, the ways AWS does: the
// x-amz-bucket-region header (a 301 PermanentRedirect, an answer to HEAD)
// or <Region> of an AuthorizationHeaderMalformed error. Empty when it names
// none.
std::string NamedRegion(const http::Response& r);

// The cause of a refusal in the user's words, for the codes that name it
// (keys refused, no such bucket, a clock far off); empty for the others.
// accessKey is the key the request was signed with (it is no secret: the
// log names it), bucket the one the answer names.
std::string RefusalCause(std::string_view code, const std::string& accessKey,
                         const std::string& bucket);

}  // namespace velmor::s3

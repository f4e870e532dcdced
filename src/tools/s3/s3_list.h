// s-3 list: what the bucket holds under a prefix (by default the folder
// that this server's uploads go to), every page of it, with the multipart
// uploads under it that were begun and never completed.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "tools/common/host.h"
#include "tools/s3/s3_client.h"

namespace velmor::s3 {

// The prefix a listing shows: --prefix when given, nothing with --all, else
// "<DirPrefix>/<Id>/<host>/<DirName>/" as the upload builds it. Empty
// list settings (a settings file without them) take the upload's.
Result<std::string> ListPrefix(const config::S3& s3, const std::string& host);

// The line of a listing that found no object under prefix: which prefix was
// looked at, and how to see the whole bucket.
std::string EmptyListing(const std::string& prefix);

// Writes one line per object (key, size, last modified in local time), the
// count and total, then the open uploads under the prefix. An empty listing
// is no error. The host name of the default prefix comes from host.
Error List(Host& host, config::S3 s3, const config::SecretSource& secrets,
           TransportFactory transport = {});

// How long ago, coarse: "2 д 5 ч", "3 ч 12 мин", "7 мин", "меньше минуты".
std::string AgeText(std::int64_t seconds);

}  // namespace velmor::s3

// One file of the user's WebDAV server over HTTP or HTTPS: its size, its
// name, a download into a local folder and an upload from the local disk,
// with the progress on the standard error stream. Both transfers stream
// between the network and the disk over the user's WebDAV client, which
// attaches the authentication and keeps its connection open from one request
// to the next.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "tools/nextcloud/nextcloud.h"

namespace velmor::nextcloud {

// Whether path can be uploaded: an existing regular file. A folder, a pipe or
// a device is an error (their size says nothing about their content).
Error CheckUploadSource(const std::string& path);

// Every request below is asked again after a network error, a 5xx or a 429
// as dav.retries says, with a line in log before each retry; a refusal (another
// 4xx) is final. Ctrl+C ends a wait at once.

// Why a HEAD for u was answered with status instead of 200: 404 is a file
// that is not there, 401 the login or password refused (the login named),
// any other the server's status alone.
Error HeadRefusal(long status, const std::string& u, const std::string& login);

// The server's answer 200 to a HEAD request for u (its size, ETag and
// checksums); another status is an error.
Result<http::Response> HeadByURL(WebDav& dav, const std::string& u, const logger::Logger& log);

// The Content-Length that the server reports for u on a HEAD request, -1 when
// it sends none. Credentials are sent only when login and password are both
// set.
Result<std::int64_t> GetFileSizeByURL(WebDav& dav, const std::string& u, const logger::Logger& log);

// The last segment of the URL's path, percent-decoded (query and fragment are
// not part of it); empty when the path ends with "/".
Result<std::string> GetFilenameFromURL(const std::string& u);

// Sends the local file path to link with PUT (Content-Length: its size), with
// a progress line; the log shows shownLink when given (the address as built,
// before its pieces were percent-encoded). The file must not change while it
// is read (size, times, identity). Returns only on success (status 200, 201
// or 204) no error; a refusal carries the server's answer. headers go with
// the request. A retried PUT reads the file again from its first byte. sha1,
// when given, receives on success the SHA1 of the body the server accepted,
// hashed as it was read.
Error UploadFileToURL(WebDav& dav, const std::string& path, const std::string& link,
                      const logger::Logger& log, const std::string& shownLink = "",
                      const std::vector<http::Header>& headers = {},
                      std::string* sha1 = nullptr);

}  // namespace velmor::nextcloud

// Backups to and from a Nextcloud server over WebDAV: `nextcloud upload`
// copies named files and the newest file of each listed folder into
// PLAV/Sync/<id>/<host>/<dirname>/ under the user's WebDAV root, creating the
// folder chain level by level first; `nextcloud download` saves one file
// given by its URL into a local folder. Both log under "[Nextcloud]".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "http/http_client.h"
#include "tools/common/host.h"
#include "tools/common/retry.h"

namespace velmor::nextcloud {

extern const char* const logPrefix;

// Makes the transport under the client's HTTP connection (tests give their
// own; the default is libcurl).
using TransportFactory = std::function<std::unique_ptr<http::Transport>()>;

// The user's WebDAV folder on one server, built once from the settings: its
// root as the log shows it (<server>/remote.php/dav/files/<login>) and as it
// is sent (the login percent-encoded), the user's folder of chunked uploads
// as sent (<server>/remote.php/dav/uploads/<login>), and one connection. Every
// request of the user's goes out through Send, which alone holds the
// password and attaches the Basic authentication. A request that is not a
// chunk (MKCOL, the single PUT, the check after the upload, the download) is
// asked again after a network error, a 5xx or a 429 as retries says.
struct WebDav {
    WebDav(const config::Nextcloud& nc, std::unique_ptr<http::Transport> transport);
    // Sends req with the user's authentication over this client's own
    // connection, or over another one of the caller's (a chunk in flight).
    // A HEAD goes without credentials unless both the login and the password
    // are set.
    Result<http::Response> Send(http::Request req);
    Result<http::Response> Send(http::Client& over, http::Request req) const;

    std::string root, wireRoot, uploadsWireRoot;
    std::string login;
    http::Client http;
    retry::Policy retries;

private:
    std::string password_;
};

// The folder under the user's root that upload fills on this host:
// "PLAV/Sync/<Id>/<host>/<Dirname>". nextcloud list shows the same one.
std::string RemoteFolder(const config::NextcloudUpload& upload, const std::string& host);

// The record with the password filled in: the one given, else (UseVault set)
// the one that Vault holds for Nextcloud. Logs the server address and user.
Result<config::Nextcloud> FillSecret(config::Nextcloud nc, const config::SecretSource& from);

// nextcloud upload (UploadBackups), the host name from host; the first
// failure comes back and the files after it are not tried. A file above
// kChunkThreshold goes in chunks (chunked_upload.h) when the server has the
// chunking API, else in one PUT.
Error Upload(Host& host, config::Nextcloud nc, const config::SecretSource& secrets,
             TransportFactory transport = {}, const retry::Policy& retries = {});

// Creates the folders of foldersPath ("a/b/c") under the user's root one
// level at a time with MKCOL, each level's name percent-encoded on the way;
// an existing level (405) is fine. A refused level is an error with the
// server's answer; a level that meets a network error, a 5xx or a 429 is
// asked again as dav.retries says.
Error createFolder(WebDav& dav, const std::string& foldersPath);

// The size that a PROPFIND answer (Depth 0, multi-status) gives for its one
// file: the value of its getcontentlength property, in any namespace prefix.
Result<std::int64_t> sizeFromPropfind(const std::string& body);

// nextcloud download; its HEAD and GET are retried as retries says.
Error Download(config::Nextcloud nc, const config::SecretSource& secrets,
               TransportFactory transport = {}, const retry::Policy& retries = {});

}  // namespace velmor::nextcloud

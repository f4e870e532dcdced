// Backups to and from a Nextcloud server over WebDAV: `nextcloud upload`
// copies named files and the newest file of each listed folder into
// PLAV/Sync/<id>/<host>/<dirname>/ under the user's WebDAV root, creating the
// folder chain level by level first; `nextcloud download` saves one file
// given by its URL into a local folder. Both log under "[Nextcloud]".
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace velmor::nextcloud {

extern const char* const logPrefix;

// The record with the password filled in: the one given, else (UseVault set)
// the one that Vault holds for Nextcloud. Logs the server address and user.
Result<config::GlobalConf> checkConfigs(config::GlobalConf g);

// nextcloud upload; the first failure comes back and the files after it are
// not tried.
Error Upload(config::GlobalConf g);

// Creates the folders of foldersPath ("a/b/c") under the user root one level
// at a time with MKCOL; an existing level (405) is fine. url is the root as
// the log shows it, wireURL the same root as it is sent (its pieces
// percent-encoded); each level's name is encoded on the way. A refused level
// is an error with the server's answer.
Error createFolder(const std::string& url, const std::string& wireURL,
                   const std::string& foldersPath, const std::string& user,
                   const std::string& pass);

// The size that a PROPFIND answer (Depth 0, multi-status) gives for its one
// file: the value of its getcontentlength property, in any namespace prefix.
Result<std::int64_t> sizeFromPropfind(const std::string& body);

// nextcloud download.
Error Download(config::GlobalConf g);

}  // namespace velmor::nextcloud

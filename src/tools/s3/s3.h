// s-3 upload: backup files (named ones and the newest file of each listed
// folder) into a bucket, under <prefix>/<client id>/<HOST>/<folder name>/.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "tools/common/host.h"
#include "tools/s3/s3_client.h"

namespace velmor::s3 {

extern const char* const logPrefix;

// The S3 settings with the keys filled in: as given when a secret key is
// set, otherwise from Vault when the run asks for it. Logs the store's
// address and the access id.
Result<config::S3> FillSecret(config::S3 s3, const config::SecretSource& from);

// Uploads every file the record names, one after another, into the bucket
// (UploadBackups); the first failure comes back and the files after it are
// not tried. The host name comes from host.
Error Upload(Host& host, config::S3 s3, const config::SecretSource& secrets,
             TransportFactory transport = {});

// The remote file name of localPath: its name (without extension) when a
// file list is set, replaced by the name of its folder when a folder list is
// set; then "_" + postfix (when not empty) and the extension.
std::string RemoteFileName(const std::string& localPath, const config::S3Upload& u);

// "<DirPrefix>/<Id>/<host>/<DirName>/<remote file name>".
std::string ObjectName(const config::S3Upload& u, const std::string& host,
                       const std::string& remoteName);

}  // namespace velmor::s3

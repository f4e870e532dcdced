// One night's backup upload, the same for every store: the settings' checks,
// the host's folder, the files that CollectBackups gives, sent one after
// another each under this computer's lock of its destination, and the run's
// verdict. A store (S3, Nextcloud) says only how to connect and how to send
// one file; the tests drive the loop over a store in memory.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "logger/logger.h"
#include "tools/common/backup_sources.h"
#include "tools/common/host.h"

namespace velmor {

// A setting that becomes a piece of every remote path, and the flag that
// sets it (for the error that refuses it), with its key in the settings file.
struct PathPiece {
    std::string flag, value;
    std::string key = {};
};

// The warning for a piece that leaves an empty folder in every remote path
// (a settings file without its key gives "//HOST//name"): the piece empty,
// or a slash at its start or end or doubled inside it. Empty when it has
// none.
std::string EmptyPieceWarning(const PathPiece& piece);

// Where one file goes, as the lock (upload_lock.h) and the log name it.
struct Destination {
    std::string place;  // the store's address and the file's name in it, whole
    std::string shown;  // as the log shows it
};

// An upload target as UploadBackups drives it. The calls come in this order:
// PathPieces, FillSecret, Open, then Locate and Put for each file, and Done
// after the last file of a run that sent them all. Each says its own lines
// under the run's prefix; an error ends the run, and the files after it are
// not tried.
class Store {
public:
    virtual ~Store() = default;

    // The settings that become pieces of every remote path, in the order
    // they are checked.
    virtual std::vector<PathPiece> PathPieces() const = 0;

    // Fills the secret that the settings lack (vault::FillSecretFromVault)
    // and says where the files go.
    virtual Error FillSecret() = 0;

    // Connects for the files of host, the host name as every remote path
    // holds it.
    virtual Error Open(const std::string& host) = 0;

    // Where file goes, said in the log; an error when it cannot go at all.
    virtual Result<Destination> Locate(const RemoteFile& file) = 0;

    // Sends file to where Locate said (its lock held meanwhile) and checks
    // what the store holds afterwards.
    virtual Error Put(const RemoteFile& file, const Destination& to) = 0;

    // After the last file of a run that sent every one.
    virtual void Done() {}
};

// Uploads the files that sources name into store, in this order: refuses a
// path piece of the store's settings that would lead out of its folder
// (CheckRemotePathPiece) and lists that name no source, and warns of a piece
// that leaves an empty folder (EmptyPieceWarning); fills the store's
// secret; says the host name ("Имя сервера: ") and opens the store for it;
// refuses a host name that is no safe path piece; collects every file and
// its remote name (CollectBackups) before the first request; then sends
// them one after another, each with its destination locked. A stop request
// between two files ends the run with an Interrupted error. A folder of the
// lists that held no file fails the run once the other files are sent
// (NothingFound); otherwise the store is told it is Done.
Error UploadBackups(const BackupSources& sources, Store& store, Host& host,
                    const logger::Logger& log);

}  // namespace velmor

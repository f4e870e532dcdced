// The files of one backup upload and the names they get on the server, the
// same for every store: named files from one comma list, the newest file of
// each folder of another, the remote name with its postfix, and the checks
// that keep a remote path inside its folder and one file per remote name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logger/logger.h"

namespace velmor {

// What an upload's settings say about its files.
struct BackupSources {
    std::string files;    // comma-separated local files
    std::string folders;  // comma-separated folders, each giving its newest file
    std::string postfix;  // joined to every remote name with "_"
    // How the user names the two lists (flag and settings-file key), for the
    // error that says none of them gave a file.
    std::string filesSetting = "--file", foldersSetting = "--dir";
};

// One file of a run and the name it gets on the server.
struct RemoteFile {
    std::string local, remote;
};

// What a run is to send: its files in order, and the folders of the list
// that held no file at all (each of them fails the run once the rest is sent).
struct BackupPlan {
    std::vector<RemoteFile> files;
    std::vector<std::string> emptyFolders;
};

// A setting cut at every ","; an empty text gives one empty item.
std::vector<std::string> SplitList(const std::string& list);

// Whether a text is empty or only blanks.
bool IsBlank(std::string_view text);

// The remote name of a local file: its own name without extension when a
// file list is set, replaced by the name of the folder that holds it when a
// folder list is set; then "_" + postfix (when not empty) and the file's
// extension. Both lists blank: an empty name.
std::string RemoteFileName(const std::string& local, const BackupSources& sources);

// Whether the lists name anything: at least one item that is not blank. A
// run without a source would send nothing and still end as a success, and
// a scheduled job would report a backup that never left the server (a
// mistyped key in the settings file leaves both lists empty this way).
Error CheckHasSource(const BackupSources& sources);

// The run's files in order, named files first, then the newest file of each
// folder, blank items skipped, each with its remote name. Each folder's walk
// is logged ("Будем искать самый актуальный файл в папке: ", then "Самый
// актуальный файл: " or the line that the folder holds no file). A folder
// that cannot be walked is an error; so are two different files on one
// remote name and a remote name that is not a safe path piece. Nothing is
// sent before all of this holds. A folder without files is not an error
// here: the files of the other sources still go, and NothingFound fails the
// run afterwards.
Result<BackupPlan> CollectBackups(const BackupSources& sources, const logger::Logger& log);

// The error that ends a run whose folders held no file, naming them; sent is
// the number of files the run did send. No error when no folder was empty.
Error NothingFound(const std::vector<std::string>& emptyFolders, std::size_t sent);

// Why value cannot be a piece of a remote path, or no error; what names the
// piece for the user ("--dir-name", "имя сервера", ...). A piece may hold
// "/" (a folder name foo/bar), but none of its segments may be "." or "..":
// a server or a proxy resolves them, and the backup would land outside the
// folder the path was built for, in another user's folder or bucket. A
// control character has no place in a name either.
Error CheckRemotePathPiece(std::string_view what, const std::string& value);

// Two different local files of one run under one remote name: the second
// would silently replace the first on the server. The error names both files
// and the name.
Error CheckDistinctRemoteNames(const std::vector<RemoteFile>& files);

}  // namespace velmor

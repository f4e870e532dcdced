#include "tools/common/upload_backups.h"

#include "base/platform.h"
#include "tools/common/upload_lock.h"

namespace velmor {

std::string EmptyPieceWarning(const PathPiece& piece) {
    const std::string named =
        piece.key.empty() ? piece.flag : piece.flag + " (ключ " + piece.key + ")";
    if (piece.value.empty())
        return "Параметр " + named +
               " пуст: на его месте в пути на сервере будет пустая папка (два слеша подряд)";
    const std::string& v = piece.value;
    if (v.front() == '/' || v.back() == '/' || v.find("//") != std::string::npos)
        return Sprintf("Параметр %s %q содержит пустую часть пути: в пути на сервере будет "
                       "пустая папка (два слеша подряд)",
                       named, v);
    return {};
}

Error UploadBackups(const BackupSources& sources, Store& store, Host& host,
                    const logger::Logger& log) {
    // A "." or ".." in a folder setting would be resolved on the way and put
    // the backup outside the folder it names, even into another bucket or
    // another user's folder.
    for (const PathPiece& piece : store.PathPieces())
        if (Error err = CheckRemotePathPiece(piece.flag, piece.value)) return err;
    if (Error err = CheckHasSource(sources)) return err;
    for (const PathPiece& piece : store.PathPieces())
        if (const std::string warning = EmptyPieceWarning(piece); !warning.empty())
            log.Info(warning);
    if (Error err = store.FillSecret()) return err;

    const Result<std::string> hostName = host.HostName();
    if (hostName.err) return hostName.err;
    const std::string& hostFolder = hostName.value;
    log.Info("Имя сервера: " + hostFolder);
    if (Error err = store.Open(hostFolder)) return err;

    // Every remote name is known and checked before the first request: two
    // files on one name would leave only the second one on the store.
    if (Error err = CheckRemotePathPiece("имя сервера", hostFolder)) return err;
    Result<BackupPlan> plan = CollectBackups(sources, log);
    if (plan.err) return plan.err;

    for (const RemoteFile& file : plan.value.files) {
        // A stop request between two files ends the run as a failure: the
        // files after this one were not uploaded.
        if (platform::Interrupted())
            return Errorf("Загрузка прервана по сигналу остановки").As(ErrorKind::Interrupted);
        Result<Destination> to = store.Locate(file);
        if (to.err) return to.err;
        // One run at a time per destination on this computer.
        Result<platform::FileLock> lock = LockDestination(
            to.value.place, to.value.shown, [&log](const std::string& line) { log.Info(line); });
        if (lock.err) return lock.err;
        if (Error err = store.Put(file, to.value)) return err;
    }
    if (Error err = NothingFound(plan.value.emptyFolders, plan.value.files.size())) return err;
    store.Done();
    return {};
}

}  // namespace velmor

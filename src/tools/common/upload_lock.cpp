/*
 * Turns a destination into a lock file on this computer and waits a bounded time for whoever holds
 * it. The file's name carries a digest of the destination, so runs with the same destination and
 * folder meet on one lock. A lock taken at once is returned silently; otherwise the wait is
 * announced once and the lock is tried again after each pause.
 */
#include "tools/common/upload_lock.h"

#include <algorithm>
#include <chrono>

#include "base/md5.h"
#include "base/path_rules.h"
#include "base/strings.h"
#include "tools/common/host.h"
#include "tools/common/retry.h"

namespace velmor {

Result<std::string> DestinationLockPath(const std::string& folder, std::string_view destination) {
    platform::Md5 md5;
    md5.Update(destination.data(), destination.size());
    const platform::Md5Digest digest = md5.Final();
    if (md5.err()) return {{}, md5.err()};
    std::string path = folder;
    const PathStyle style = NativeStyle();
    // Adds a separator only where the folder lacks one, so that the folder's name and the file's
    // do not run together.
    if (path.empty() || !IsPathSeparator(path.back(), style)) path += PathSeparator(style);
    return {path + "velmor-upload-" + platform::HexDigest(digest) + ".lock", {}};
}

Result<platform::FileLock> LockDestination(std::string_view destination, const std::string& shown,
                                           const std::function<void(const std::string&)>& say,
                                           const LockWaiting& how) {
    const Result<std::string> lockPath =
        DestinationLockPath(how.folder.empty() ? platform::TempDir() : how.folder, destination);
    if (lockPath.err)
        return {{}, Errorf("Не удалось взять блокировку загрузки %s: %w", shown, lockPath.err)};
    const std::string& path = lockPath.value;
    // The steady clock keeps the length of the wait independent of changes to the system time.
    const auto now = [&how]() -> std::int64_t {
        if (how.nowMs) return how.nowMs();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const auto sleep = [&how](std::int64_t ms) -> Error {
        return how.sleep ? how.sleep(ms) : retry::Wait(ms);
    };

    platform::FileLock lock;
    Result<bool> taken = lock.TryTake(path);
    if (taken.err) return {{}, Errorf("Не удалось взять блокировку загрузки %s: %w", shown, taken.err)};
    if (taken.value) return {std::move(lock), {}};

    // Rounds up to whole seconds for the messages: 1500 ms is shown as 2.
    const std::int64_t seconds = (how.boundMs + 999) / 1000;
    say(Sprintf("Этот же объект загружает другой запуск на этом компьютере, ждём его окончания "
                "(не дольше %d с): %s",
                seconds, shown));
    const std::int64_t start = now();
    for (;;) {
        const std::int64_t left = how.boundMs - (now() - start);
        if (left <= 0)
            return {{}, Errorf("Не загружаем %s: этот же объект загружает другой запуск на этом "
                               "компьютере, и за %d с он не закончил",
                               shown, seconds)};
        // The last pause is cut to the time left, and one more try follows it: a bound of 5000 ms
        // with steps of 2000 pauses for about 2000, 2000 and 1000. An error from the pause ends
        // the wait.
        if (Error stopped = sleep(std::min(how.stepMs, left)))
            return {{}, Errorf("Не загружаем %s: %w", shown, stopped)};
        taken = lock.TryTake(path);
        if (taken.err)
            return {{}, Errorf("Не удалось взять блокировку загрузки %s: %w", shown, taken.err)};
        if (taken.value) {
            say("Другой запуск закончил, продолжаем: " + shown);
            return {std::move(lock), {}};
        }
    }
}

}  // namespace velmor

// Child programs: finding a running process's executable, and running a
// program while collecting everything it prints. Both go through the host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secrets.h"  // kHiddenMask
#include "logger/logger.h"
#include "tools/common/host.h"

namespace velmor {

// The full executable path of the first process in the system's list whose
// image name is processName (letter case aside, as Windows compares them).
// A process that ends while it is looked at is passed over. No such process
// is an error for the caller to word ("процесс <name> не найден среди
// запущенных процессов"). A failure of the system stands alone
// (Error::standsAlone), as
// "При поиске процесса <name> произошла ошибка: <reason>": the list cannot be
// had, or the first such process's executable cannot be read, which for a
// service of another account means that velmor runs without administrator
// rights and says so.
Result<std::string> ProcessPath(Host& host, const std::string& processName);

// Runs execPath (trimmed; a bare name is found through the PATH search) with
// args, standard output and error collected together in the order written,
// empty standard input, no time limit. Logs "Запуск программы <path>"; the
// console line that shows the command masks every non-empty value of
// hiddenValues. A start failure or a non-zero exit status is an error,
// returned with the output collected.
Result<std::string> RunProgram(Host& host, const logger::Logger& log, const std::string& execPath,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& hiddenValues);

}  // namespace velmor

#include "base/run.h"

#include <exception>

#include "base/console.h"
#include "base/platform.h"

namespace velmor {

int RunMain(int argc, char** argv, int (*body)(const std::vector<std::string>& args)) {
    // Before anything opens a file: a closed standard stream would otherwise
    // be taken by the first file opened and receive console text.
    platform::EnsureStandardStreams();
    platform::WatchInterrupts();
    platform::InitConsole();
    try {
        return body(platform::Arguments(argc, argv));
    } catch (const RunEnded& e) {
        return e.status;
    } catch (const std::exception& e) {
        PrintErrLine(std::string("Внутренняя ошибка программы: ") + e.what());
        return 1;
    } catch (...) {
        PrintErrLine("Внутренняя ошибка программы");
        return 1;
    }
}

}  // namespace velmor

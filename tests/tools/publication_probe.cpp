// velmor_publication_probe: a test-only program. On systems other than
// Windows nobody counts as an administrator, so the publication command stops
// at its rights check; this program runs what follows that check, as the
// command handler does, with the IIS configuration at a path of the test's
// choosing:
//
//   velmor_publication_probe detect URL
//       checkWebServer; the kind is printed between the lines "<<<" and ">>>"
//       on the standard output, a returned error as "error: TEXT" on the
//       standard error stream with exit status 3.
//   velmor_publication_probe IIS_CONFIG publication FLAGS...
//       the start line and WindowsPub, with the settings of the command line
//       that follows; a returned error is logged as the handler logs it and
//       ends the run with status 1.
//
// The logs go to ./logs as in a run of the program.
#include <string>
#include <vector>

#include "base/console.h"
#include "base/platform.h"
#include "base/run.h"
#include "config/cli.h"
#include "config/config.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "tools/publication/publication.h"

namespace velmor {
namespace {

int run(const std::vector<std::string>& args) {
    if (args.size() == 3 && args[1] == "detect") {
        logger::initLogFiles();
        http::Client client;
        Result<std::string> kind = publication::checkWebServer(args[2], client);
        if (kind.err) {
            PrintErrLine("error: " + kind.err.text());
            return 3;
        }
        platform::Write(platform::Stream::Out, "<<<\n" + kind.value + "\n>>>\n");
        return 0;
    }
    if (args.size() < 3 || args[2] != "publication") {
        PrintErrLine("usage: velmor_publication_probe detect URL | IIS_CONFIG publication FLAGS...");
        return 2;
    }
    logger::initLogFiles();
    config::ParsedLine line = config::ParseCommandLine(
        std::vector<std::string>(args.begin() + 2, args.end()), "velmor");
    if (line.action != config::ParsedLine::Action::Run) {
        PrintErrLine("error: " + line.text);
        return 2;
    }
    if (Error err = config::loadConf(line.conf)) logger::Fatal(err.text(), "[Загрузка настроек]");
    const char* const prefix = publication::logPrefix;
    logger::LogOutput(line.conf.Publication.Remove ? "Удаляем публикацию базы 1С на Windows"
                                                   : "Публикуем базу 1С на Windows",
                      prefix);
    publication::Places places = publication::SystemPlaces();
    places.iisConfig = args[1];
    http::Client client;
    if (Error err = publication::WindowsPub(line.conf, places, client))
        logger::Fatal(err.text(), prefix);
    return 0;
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) { return velmor::RunMain(argc, argv, velmor::run); }

// velmor: one command per run. The entry point prepares the logs, reads the
// settings, runs the handler of the command path and ends the process with
// status 0, or 1 after a logged error.
#include <exception>
#include <string>
#include <vector>

#include "config/cli.h"
#include "config/config.h"
#include "base/console.h"
#include "base/platform.h"
#include "base/run.h"
#include "tools/common/files_and_folders.h"
#include "tools/logger/logger.h"
#include "tools/s3/s3.h"
#include "tools/vault/get_secrets.h"

namespace velmor {

namespace {

// The run's settings: filled by the command line, possibly replaced by the
// configuration file, read-only afterwards. Handlers pass copies on.
config::GlobalConf CLI;

using Handler = void (*)();

// vault server-secrets: the server's account data from Vault, with the Vault
// settings taken from the top level of the configuration file.
void processVaultServerSecrets() {
    const char* const prefix = "[VAULT]";
    logger::LogOutput("Работаем с VAULT", prefix);
    Result<config::Vault> conf = config::GetVaultConf(CLI.ConfigFile);
    if (conf.err) logger::LogOutput(conf.err.text(), prefix, true);
    Result<vault::VaultServer> server = vault::GetServerSecrets(conf.value);
    if (server.err) logger::LogOutput(server.err.text(), prefix, true);
    PrintLine("server: " + server.value.String());
    logger::LogOutput("Vault работает, секреты сервера были успешно получены и прочитаны", prefix);
}

// s-3 upload: backup files into an S3 bucket.
void processS3Upload() {
    const char* const prefix = "[S3]";
    const config::S3Upload& u = CLI.S3.Upload;
    if (u.DirScan.empty() && u.File.empty()) {
        const bool confFile = !CLI.ConfigFile.empty() && PathExist(CLI.ConfigFile).value;
        if (!confFile) {
            logger::LogOutput("Для загрузки данных в s3, должен быть заполнен один из параметров "
                              "--dir-scan или --file, либо существовать файл настроек",
                              prefix, true);
        }
    }
    logger::LogOutput("Загружаем данные в S3", prefix);
    if (Error err = s3::Upload(CLI)) logger::LogOutput(err.text(), prefix, true);
}

struct Route {
    const char* path;
    Handler handler;
};

// Command paths with a handler. The comparison is exact.
const Route kRoutes[] = {
    {"s-3 upload", processS3Upload},
    {"vault server-secrets", processVaultServerSecrets},
};

int run(const std::vector<std::string>& args) {
    logger::initLogFiles();

    const std::string program = config::ProgramName(args.empty() ? "velmor" : args[0]);
    const std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
    config::ParsedLine line = config::ParseCommandLine(words, program);
    switch (line.action) {
        case config::ParsedLine::Action::Fail:
            PrintErrLine(program + ": error: " + line.text);
            return 1;
        case config::ParsedLine::Action::Help:
            platform::Write(platform::Stream::Out, line.text);
            return 0;
        case config::ParsedLine::Action::Version:
            PrintLine(std::string("Версия программы: ") + VELMOR_VERSION);
            return 0;
        case config::ParsedLine::Action::Run:
            break;
    }
    CLI = line.conf;
    config::loadConf(CLI);

    for (const Route& r : kRoutes) {
        if (r.handler != nullptr && line.path == r.path) {
            r.handler();
            return 0;
        }
    }
    PrintLine("Команда " + line.path + " не найдена");
    return 0;
}

}  // namespace

}  // namespace velmor

int main(int argc, char** argv) { return velmor::RunMain(argc, argv, velmor::run); }

// velmor_vault_probe: a test-only program. It fetches the S3 keys from Vault
// the way the S3 upload's credential check will (the record's own Vault group
// for the login, the record for the paths and keys), for the end-to-end suite
// of tools/vault, until a command does it.
//
//   velmor_vault_probe s3 CONFIG            GetS3Secrets
//
// CONFIG is a configuration file in the whole-record layout. The logs go to
// ./logs as in a run of the program. The values that come back are printed
// one a line between the lines "<<<" and ">>>" on the standard output; a
// returned error is printed as "error: TEXT" on the standard error stream and
// gives exit status 3.
#include <string>
#include <vector>

#include "config/config.h"
#include "base/console.h"
#include "base/platform.h"
#include "base/run.h"
#include "logger/logger.h"
#include "tools/vault/get_secrets.h"

namespace velmor {
namespace {

int run(const std::vector<std::string>& args) {
    if (args.size() != 3 || args[1] != "s3") {
        PrintErrLine("usage: velmor_vault_probe s3 CONFIG");
        return 2;
    }
    logger::InitLogFiles();
    Result<config::GlobalConf> conf = config::GetAllConf(args[2]);
    if (conf.err) {
        PrintErrLine("error: " + conf.err.text());
        return 3;
    }
    const config::GlobalConf& g = conf.value;
    Result<vault::S3Keys> r = vault::GetS3Secrets(g.Vault);
    const std::vector<std::string> values = {r.value.AccessId, r.value.SecretKey};
    const Error err = r.err;
    if (err) {
        PrintErrLine("error: " + err.text());
        return 3;
    }
    std::string out = "<<<\n";
    for (const std::string& v : values) out += v + "\n";
    out += ">>>\n";
    platform::Write(platform::Stream::Out, out);
    return 0;
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) { return velmor::RunMain(argc, argv, velmor::run); }

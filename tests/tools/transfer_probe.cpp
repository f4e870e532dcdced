// velmor_transfer_probe: a test-only program that runs one HTTP file transfer
// helper of tools/common the way a command handler would, for the end-to-end
// suites and bench/transfer.sh.
//
//   velmor_transfer_probe size URL LOGIN PASS
//   velmor_transfer_probe name URL
//   velmor_transfer_probe download URL DEST LOGIN PASS PREFIX
//   velmor_transfer_probe upload PATH LINK USER PASS PREFIX
//
// The logs go to ./logs as in the program; a returned error is logged with the
// error flag under the prefix (exit status 1), as the handlers do.
#include <exception>
#include <string>
#include <vector>

#include "base/console.h"
#include "tools/common/network.h"
#include "base/platform.h"
#include "base/run.h"
#include "tools/logger/logger.h"

namespace {

using namespace velmor;

const char* const kPrefix = "[Probe]";

int usage() {
    PrintErrLine(
        "usage: velmor_transfer_probe size URL LOGIN PASS | name URL | "
        "download URL DEST LOGIN PASS PREFIX | upload PATH LINK USER PASS PREFIX");
    return 2;
}

int run(const std::vector<std::string>& a) {
    if (a.size() < 2) return usage();
    const std::string& what = a[1];
    if (what == "size" && a.size() == 5) {
        logger::initLogFiles();
        Result<std::int64_t> r = GetFileSizeByURL(a[2], a[3], a[4]);
        if (r.err) logger::LogOutput(r.err.text(), kPrefix, true);
        PrintLine("size=" + std::to_string(r.value));
        return 0;
    }
    if (what == "name" && a.size() == 3) {
        logger::initLogFiles();
        Result<std::string> r = GetFilenameFromURL(a[2]);
        if (r.err) logger::LogOutput(r.err.text(), kPrefix, true);
        PrintLine("name=" + r.value);
        return 0;
    }
    if (what == "download" && a.size() == 7) {
        logger::initLogFiles();
        if (Error err = DownloadFileByURL(a[2], a[3], a[4], a[5], a[6]))
            logger::LogOutput(err.text(), a[6], true);
        return 0;
    }
    if (what == "upload" && a.size() == 7) {
        logger::initLogFiles();
        UploadFileToURL(a[2], a[3], a[4], a[5], a[6]);
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) { return velmor::RunMain(argc, argv, run); }

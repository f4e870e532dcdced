// velmor_probe: a test-only program. It calls the file, host and process
// helpers of tools/common from outside, for the end-to-end suites and the
// benchmarks, and it plays a child program with known behaviour for the unit
// tests of the process runner.
//
//   velmor_probe latest FOLDER              newest file of the tree
//   velmor_probe run PROGRAM [--hide V]... [-- ARG...]
//                                           RunProgram under the prefix "[Проба]"
//   velmor_probe process-path NAME          ProcessPath under the prefix "[Проба]"
//   velmor_probe onec-version | onec-folder Get1CVersionWindows, Get1CFolder
//                                           under the prefix "[Проба]"
//   velmor_probe find-after FILE TEXT       FindAfterStringInTextFile
//   velmor_probe exists PATH                PathExist ("true" or "false")
//   velmor_probe size PATH | content PATH   GetFileSize, GetFileContent
//   velmor_probe hostname | is-administrator | temp-dir
//   velmor_probe web-server URL             CheckWebServer of the publication
//   velmor_probe hold-lock DESTINATION MS   takes this computer's upload lock of
//                                           DESTINATION (as an upload names it),
//                                           prints "held" between the markers,
//                                           holds it MS milliseconds, then ends
//
// Results that come back are printed between the lines "<<<" and ">>>" on the
// standard output; a returned error is printed as "error: TEXT" on the
// standard error stream and gives exit status 3. A failure that a command
// handler reports in its own words (the process lookup failing, the running
// platform not found, a file that cannot be opened) ends the run as the
// handler ends it: logged as an error under "[Проба]", exit status 1.
//
// Child behaviours (what a started program does):
//   velmor_probe child-args ARG...          each argument as "[ARG]" on a line
//   velmor_probe child-streams STATUS       "out 1", "err 1", "out 2", "err 2" on
//                                           alternating streams, then exit STATUS
//   velmor_probe child-stdin                how many bytes standard input held
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "http/http_client.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/host.h"
#include "tools/common/onec_install.h"
#include "base/platform.h"
#include "tools/common/processes.h"
#include "tools/common/upload_lock.h"
#include "base/run.h"
#include "logger/logger.h"
#include "tools/publication/publication.h"

namespace velmor {
namespace {

const char* const kPrefix = "[Проба]";

void printResult(const std::string& value) {
    platform::Write(platform::Stream::Out, "<<<\n" + value + "\n>>>\n");
}

// A failure that stands alone ends the run as a handler ends it.
int report(const Result<std::string>& r) {
    if (r.err.standsAlone()) logger::Fatal(r.err.text(), kPrefix);
    if (r.err) {
        if (!r.value.empty()) printResult(r.value);
        PrintErrLine("error: " + r.err.text());
        return 3;
    }
    printResult(r.value);
    return 0;
}

int usage() {
    PrintErrLine("usage: velmor_probe latest|run|process-path|find-after|exists|size|content|"
                 "hostname|is-administrator|temp-dir|onec-version|onec-folder|web-server|hold-lock|"
                 "child-args|child-streams|child-stdin ...");
    return 2;
}

int run(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage();
    const std::string& cmd = args[1];
    const std::vector<std::string> rest(args.begin() + 2, args.end());

    if (cmd == "child-args") {
        std::string out;
        for (const std::string& a : rest) out += "[" + a + "]\n";
        platform::Write(platform::Stream::Out, out);
        return 0;
    }
    if (cmd == "child-streams" && rest.size() == 1) {
        platform::Write(platform::Stream::Out, "out 1\n");
        platform::Write(platform::Stream::Err, "err 1\n");
        platform::Write(platform::Stream::Out, "out 2\n");
        platform::Write(platform::Stream::Err, "err 2\n");
        return std::stoi(rest[0]);
    }
    if (cmd == "child-stdin") {
        size_t total = 0;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) total += n;
        PrintLine("stdin " + std::to_string(total));
        return 0;
    }

    if (cmd == "hold-lock" && rest.size() == 2) {
        Result<platform::FileLock> lock =
            LockDestination(rest[0], rest[0], [](const std::string& line) { PrintLine(line); });
        if (lock.err) return report(Result<std::string>{"", lock.err});
        printResult("held");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(rest[1])));
        return 0;
    }
    if (cmd == "latest" && rest.size() == 1) return report(GetLatestFile(rest[0]));
    if (cmd == "hostname" && rest.empty()) return report(GetHostname());
    if (cmd == "is-administrator" && rest.empty()) {
        printResult(RealHost().IsAdministrator() ? "true" : "false");
        return 0;
    }
    if (cmd == "temp-dir" && rest.empty()) {
        printResult(GetTempDir());
        return 0;
    }
    if (cmd == "exists" && rest.size() == 1) {
        Result<bool> r = PathExist(rest[0]);
        return report(Result<std::string>{r.value ? "true" : "false", r.err});
    }
    if (cmd == "size" && rest.size() == 1) {
        Result<std::int64_t> r = GetFileSize(rest[0]);
        return report(Result<std::string>{std::to_string(r.value), r.err});
    }
    if (cmd == "content" && rest.size() == 1) return report(GetFileContent(rest[0]));

    // The rest log, so they get the log files of a run.
    if (cmd == "find-after" && rest.size() == 2) {
        logger::InitLogFiles();
        Result<std::string> found = FindAfterStringInTextFile(rest[0], rest[1]);
        if (found.err) logger::Fatal(found.err.text(), kPrefix);
        printResult(found.value);
        return 0;
    }
    RealHost host;
    const logger::Logger log(kPrefix);
    if (cmd == "process-path" && rest.size() == 1) {
        logger::InitLogFiles();
        return report(ProcessPath(host, rest[0]));
    }
    if (cmd == "onec-version" && rest.empty()) {
        logger::InitLogFiles();
        return report(Get1CVersionWindows(host, log));
    }
    if (cmd == "onec-folder" && rest.empty()) {
        logger::InitLogFiles();
        return report(Get1CFolder(host, log));
    }
    if (cmd == "web-server" && rest.size() == 1) {
        logger::InitLogFiles();
        http::Client client;
        return report(publication::CheckWebServer(rest[0], client,
                                                  logger::Logger{publication::logPrefix}));
    }
    if (cmd == "run" && !rest.empty()) {
        std::vector<std::string> hidden, programArgs;
        size_t i = 1;
        for (; i < rest.size() && rest[i] != "--"; ++i) {
            if (rest[i] != "--hide" || i + 1 == rest.size()) return usage();
            hidden.push_back(rest[++i]);
        }
        if (i < rest.size()) programArgs.assign(rest.begin() + static_cast<long>(i) + 1, rest.end());
        logger::InitLogFiles();
        return report(RunProgram(host, log, rest[0], programArgs, hidden));
    }
    return usage();
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) { return velmor::RunMain(argc, argv, velmor::run); }

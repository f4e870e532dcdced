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
//   velmor_probe hostname | check-root | temp-dir
//
// Results that come back are printed between the lines "<<<" and ">>>" on the
// standard output; a returned error is printed as "error: TEXT" on the
// standard error stream and gives exit status 3. A run ended by a helper keeps
// the helper's exit status.
//
// Child behaviours (what a started program does):
//   velmor_probe child-args ARG...          each argument as "[ARG]" on a line
//   velmor_probe child-streams STATUS       "out 1", "err 1", "out 2", "err 2" on
//                                           alternating streams, then exit STATUS
//   velmor_probe child-stdin                how many bytes standard input held
#include <cstdio>
#include <string>
#include <vector>

#include "base/console.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/host.h"
#include "tools/common/onec.h"
#include "base/platform.h"
#include "tools/common/processes.h"
#include "base/run.h"
#include "logger/logger.h"

namespace velmor {
namespace {

const char* const kPrefix = "[Проба]";

void printResult(const std::string& value) {
    platform::Write(platform::Stream::Out, "<<<\n" + value + "\n>>>\n");
}

int report(const Result<std::string>& r) {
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
                 "hostname|check-root|temp-dir|onec-version|onec-folder|child-args|"
                 "child-streams|child-stdin ...");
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

    if (cmd == "latest" && rest.size() == 1) return report(GetLatestFile(rest[0]));
    if (cmd == "hostname" && rest.empty()) return report(GetHostname());
    if (cmd == "check-root" && rest.empty()) {
        printResult(СheckRoot() ? "true" : "false");
        return 0;
    }
    if (cmd == "temp-dir" && rest.empty()) {
        printResult(GetTempDir());
        return 0;
    }
    if (cmd == "exists" && rest.size() == 1) {
        Result<bool> r = PathExist(rest[0]);
        return report({r.value ? "true" : "false", r.err});
    }
    if (cmd == "size" && rest.size() == 1) {
        Result<std::int64_t> r = GetFileSize(rest[0]);
        return report({std::to_string(r.value), r.err});
    }
    if (cmd == "content" && rest.size() == 1) return report(GetFileContent(rest[0]));

    // The rest log, so they get the log files of a run.
    if (cmd == "find-after" && rest.size() == 2) {
        logger::initLogFiles();
        printResult(FindAfterStringInTextFile(rest[0], rest[1], kPrefix));
        return 0;
    }
    if (cmd == "process-path" && rest.size() == 1) {
        logger::initLogFiles();
        return report(ProcessPath(rest[0], kPrefix));
    }
    if (cmd == "onec-version" && rest.empty()) {
        logger::initLogFiles();
        printResult(Get1CVersionWindows(kPrefix));
        return 0;
    }
    if (cmd == "onec-folder" && rest.empty()) {
        logger::initLogFiles();
        printResult(Get1CFolder(kPrefix));
        return 0;
    }
    if (cmd == "run" && !rest.empty()) {
        std::vector<std::string> hidden, programArgs;
        size_t i = 1;
        for (; i < rest.size() && rest[i] != "--"; ++i) {
            if (rest[i] != "--hide" || i + 1 == rest.size()) return usage();
            hidden.push_back(rest[++i]);
        }
        if (i < rest.size()) programArgs.assign(rest.begin() + static_cast<long>(i) + 1, rest.end());
        logger::initLogFiles();
        return report(RunProgram(rest[0], programArgs, kPrefix, hidden));
    }
    return usage();
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) { return velmor::RunMain(argc, argv, velmor::run); }

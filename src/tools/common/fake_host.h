// A host for the unit tests only; no program code includes this. It starts
// nothing: it records every program run and answers with scripted outputs,
// and lists the running processes from a table.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/host.h"

namespace velmor {

class FakeHost : public Host {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;
        bool operator==(const Call&) const = default;
    };
    // What a program answers: its output and, for a failure, the error.
    using Answer = std::function<Result<std::string>(const std::vector<std::string>& args)>;

    // The programs run, in order ("net session" included).
    std::vector<Call> calls;
    // Answers by the program as FindProgram gave it; a program without one
    // answers as otherwise does, or prints nothing and succeeds.
    std::map<std::string, Answer> answers;
    Answer otherwise;
    // Bare names found on the PATH, with their paths.
    std::map<std::string, std::string> onPath;

    // A running process: its image name, the path of its executable and, for
    // one whose path cannot be read, why not.
    struct Process {
        std::string image, path;
        platform::ImageFailure failure = platform::ImageFailure::None;
    };
    // The running processes in the order the system lists them; their ids
    // are 4, 8, 12, ... (as Windows numbers them) by their place here.
    std::vector<Process> processes;
    // Set when the list itself cannot be had.
    Error listFailure;

    Result<std::string> hostName = {"HOST01", {}};
    bool administrator = true;
    std::string oneCRoot = "/opt/1cv8";
    std::string iisConfig = kIISConfigPath;
    PathStyle style = NativeStyle();

    // The calls of one program, without the others.
    std::vector<std::vector<std::string>> callsOf(const std::string& program) const {
        std::vector<std::vector<std::string>> out;
        for (const Call& c : calls)
            if (c.program == program) out.push_back(c.args);
        return out;
    }

    Result<std::string> RunChild(const std::string& program, const std::vector<std::string>& args,
                                 platform::ChildOutput) override {
        calls.push_back({program, args});
        if (auto a = answers.find(program); a != answers.end()) return a->second(args);
        if (otherwise) return otherwise(args);
        return {};
    }

    Result<std::string> FindProgram(const std::string& name) override {
        if (name.find_first_of("/\\") != std::string::npos) return {name, {}};
        if (auto p = onPath.find(name); p != onPath.end() && !p->second.empty())
            return {p->second, {}};
        return {{}, Errorf("exec: %q: executable file not found in %%PATH%%", name)};
    }

    Result<std::vector<platform::ProcessEntry>> Processes() override {
        if (listFailure) return {{}, listFailure};
        std::vector<platform::ProcessEntry> list;
        for (size_t i = 0; i < processes.size(); ++i)
            list.push_back({static_cast<std::int64_t>(4 * (i + 1)), processes[i].image});
        return {std::move(list), {}};
    }

    platform::ProcessImage ImagePath(std::int64_t pid) override {
        const Process& p = processes.at(static_cast<size_t>(pid / 4 - 1));
        if (p.failure == platform::ImageFailure::None) return {p.path, p.failure, {}};
        const char* why = p.failure == platform::ImageFailure::Denied ? "Access is denied"
                          : p.failure == platform::ImageFailure::Gone ? "The parameter is incorrect"
                                                                      : "Unspecified error";
        return {{}, p.failure, Errorf("OpenProcess: %s", why)};
    }

    Result<std::string> HostName() override { return hostName; }
    bool IsAdministrator() override { return administrator; }
    std::string OneCInstallRoot() override { return oneCRoot; }
    std::string IISConfigPath() override { return iisConfig; }
    PathStyle Style() const override { return style; }
};

}  // namespace velmor

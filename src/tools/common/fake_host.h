// A host for the unit tests only; no program code includes this. It starts
// nothing: it records every program run and answers with scripted outputs.
// wmic is played from a table of running processes, as the real one answers
// "process where name='<image>' get executablepath".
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

    // The programs run, in order (wmic's lookups and "net session"
    // included).
    std::vector<Call> calls;
    // Answers by the program as FindProgram gave it; a program without one
    // answers as otherwise does, or prints nothing and succeeds.
    std::map<std::string, Answer> answers;
    Answer otherwise;
    // Bare names found on the PATH, with their paths. wmic is there unless a
    // test takes it away.
    std::map<std::string, std::string> onPath = {{"wmic", "C:\\Windows\\System32\\wbem\\WMIC.exe"}};
    // Image name and executable path of each running process, in the order
    // that wmic lists them.
    std::vector<std::pair<std::string, std::string>> processes;

    Result<std::string> hostName = {"HOST01", {}};
    bool administrator = true;
    std::string oneCRoot = "/opt/1cv8";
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
        if (program == onPath["wmic"]) return wmic(args);
        if (otherwise) return otherwise(args);
        return {};
    }

    Result<std::string> FindProgram(const std::string& name) override {
        if (name.find_first_of("/\\") != std::string::npos) return {name, {}};
        if (auto p = onPath.find(name); p != onPath.end() && !p->second.empty())
            return {p->second, {}};
        return {{}, Errorf("exec: %q: executable file not found in %%PATH%%", name)};
    }

    Result<std::string> HostName() override { return hostName; }
    bool IsAdministrator() override { return administrator; }
    std::string OneCInstallRoot() override { return oneCRoot; }
    PathStyle Style() const override { return style; }

private:
    // The header, then one padded line per matching process, as wmic prints
    // them; "No Instance(s) Available." goes to its error stream, which the
    // lookup does not read.
    Result<std::string> wmic(const std::vector<std::string>& args) const {
        if (args.size() != 5 || args[0] != "process" || args[1] != "where" || args[3] != "get" ||
            args[4] != "executablepath")
            return {"Invalid query\r\n", Error::New("exit status 44135")};
        const std::string name = args[2].substr(6, args[2].size() - 7);  // name='...'
        std::string out;
        for (const auto& [image, path] : processes)
            if (image == name) out += path + "  \r\n";
        if (out.empty()) return {};
        return {"ExecutablePath  \r\n" + out + "\r\n", {}};
    }
};

}  // namespace velmor

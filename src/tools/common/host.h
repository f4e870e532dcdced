// The local host as the 1C and publication flows and the uploads reach it:
// child programs, the program search, the running processes, the host name,
// the rights of the running account, the 1C install root, the IIS
// configuration file and the path style. The program uses RealHost; unit
// tests hand the flows a FakeHost (fake_host.h) that answers without
// starting anything.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/path_rules.h"
#include "base/platform.h"

namespace velmor {

// The path style of this system: Windows paths on Windows, POSIX elsewhere.
PathStyle NativeStyle();

// Where IIS keeps its configuration on every Windows machine.
inline constexpr const char* kIISConfigPath =
    "C:\\Windows\\System32\\inetsrv\\config\\applicationHost.config";

class Host {
public:
    virtual ~Host() = default;

    // Starts program (as FindProgram gives it) with args, each one argument,
    // and waits for it. The result is what it printed (per output); the error
    // is set when it could not start or ended with a non-zero status, and
    // then comes with the output collected so far.
    virtual Result<std::string> RunChild(const std::string& program,
                                         const std::vector<std::string>& args,
                                         platform::ChildOutput output) = 0;

    // A bare name through the PATH search, a path as it is.
    virtual Result<std::string> FindProgram(const std::string& name) = 0;

    // The processes running now, in the order the system lists them.
    virtual Result<std::vector<platform::ProcessEntry>> Processes() = 0;

    // The full path of the executable that a listed process runs, or why it
    // cannot be told (see platform::ProcessImagePath).
    virtual platform::ProcessImage ImagePath(std::int64_t pid) = 0;

    // The host name in upper case, or why the system cannot tell it.
    virtual Result<std::string> HostName() = 0;

    // Whether the running account has administrator rights.
    virtual bool IsAdministrator() = 0;

    // The folder under which the 1C:Enterprise platform installs each
    // version in a folder of its own.
    virtual std::string OneCInstallRoot() = 0;

    // The configuration file of IIS (applicationHost.config).
    virtual std::string IISConfigPath() = 0;

    // How this host writes paths.
    virtual PathStyle Style() const = 0;
};

// This machine.
class RealHost : public Host {
public:
    Result<std::string> RunChild(const std::string& program, const std::vector<std::string>& args,
                                 platform::ChildOutput output) override;
    Result<std::string> FindProgram(const std::string& name) override;
    Result<std::vector<platform::ProcessEntry>> Processes() override;
    platform::ProcessImage ImagePath(std::int64_t pid) override;
    Result<std::string> HostName() override;
    // Windows: "net session" succeeds only for an administrator. Elsewhere
    // nobody is one in the sense that the callers ask about.
    bool IsAdministrator() override;
    // Windows: C:\Program Files\1cv8. The POSIX build, which only the test
    // suites run, keeps the same layout under /opt/1cv8.
    std::string OneCInstallRoot() override;
    // kIISConfigPath, whatever the system: only Windows runs IIS.
    std::string IISConfigPath() override { return kIISConfigPath; }
    PathStyle Style() const override { return NativeStyle(); }
};

// The computer's host name in upper case, or why the system cannot tell it.
Result<std::string> GetHostname();

}  // namespace velmor

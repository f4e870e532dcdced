/*
 * Answers the Host questions for this machine, mostly by handing them to the platform layer. The
 * path style, taken from the platform, also decides whether administrator rights are checked and
 * which 1C install root is given.
 */
#include "tools/common/host.h"

#include "base/strings.h"
#include "tools/common/onec_install.h"

namespace velmor {

PathStyle NativeStyle() { return platform::WindowsPaths() ? PathStyle::Windows : PathStyle::Posix; }

Result<std::string> RealHost::RunChild(const std::string& program,
                                       const std::vector<std::string>& args,
                                       platform::ChildOutput output) {
    return platform::RunChild(program, args, output);
}

Result<std::string> RealHost::FindProgram(const std::string& name) {
    return platform::FindProgram(name);
}

Result<std::vector<platform::ProcessEntry>> RealHost::Processes() {
    return platform::ListProcesses();
}

platform::ProcessImage RealHost::ImagePath(std::int64_t pid) {
    return platform::ProcessImagePath(pid);
}

Result<std::string> RealHost::HostName() {
    Result<std::string> name = platform::HostName();
    // An error is passed on unchanged; only a name that was obtained is put in upper case.
    if (name.err) return name;
    return {ToUpper(name.value), {}};
}

bool RealHost::IsAdministrator() {
    // `net session` is a Windows command.
    if (Style() != PathStyle::Windows) return false;
    // Failing to find the command and failing to run it both count as no rights. Only the exit
    // status matters, so the output is discarded.
    Result<std::string> net = FindProgram("net");
    if (net.err) return false;
    return !RunChild(net.value, {"session"}, platform::ChildOutput::Discard).err;
}

std::string RealHost::OneCInstallRoot() {
    return Style() == PathStyle::Windows ? kOneCInstallRoot : kOneCInstallRootPosix;
}

Result<std::string> GetHostname() { return RealHost().HostName(); }

}  // namespace velmor

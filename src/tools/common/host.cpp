#include "tools/common/host.h"

#include "base/platform.h"
#include "base/strings.h"

namespace velmor {

Result<std::string> GetHostname() {
    Result<std::string> name = platform::HostName();
    if (name.err) return name;
    return {ToUpper(name.value), {}};
}

bool СheckRoot() {
    // `net session` is a Windows command; elsewhere nobody is an administrator
    // in the sense that the callers ask about.
    if (!platform::WindowsPaths()) return false;
    Result<std::string> net = platform::FindProgram("net");
    if (net.err) return false;
    return !platform::RunChild(net.value, {"session"}, platform::ChildOutput::Discard).err;
}

}  // namespace velmor

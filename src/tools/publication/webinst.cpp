// The publication tool webinst.exe: where it is, its arguments and the texts
// that the publication forms from the settings for it.
#include <string>
#include <vector>

#include "base/strings.h"
#include "tools/publication/publication.h"

namespace velmor::publication {

// Turns settings passed in as plain values into the strings for one run of webinst.exe, without
// starting it. Each switch and its value are separate elements of the argument vector, with no
// quoting added here. The caller cuts a host out of the site's address first and feeds it to the
// connection string, which then becomes one of the arguments. Path results follow the given
// PathStyle.
std::vector<std::string> WebinstArgs(bool del, const std::string& webServer, const std::string& wsdir,
                                 const std::string& dir, const std::string& connstr,
                                 const std::string& confpath, const std::string& pubTemplate,
                                 bool templateExists) {
    const std::string serverSwitch = "-" + webServer;
    if (del) return {"-delete", serverSwitch, "-wsdir", wsdir, "-dir", dir, "-confpath", confpath};
    std::vector<std::string> args = {"-publish", serverSwitch, "-wsdir", wsdir,
                                     "-dir",     dir,          "-connstr", connstr};
    if (templateExists) {
        args.push_back("-descriptor");
        args.push_back(pubTemplate);
    }
    // When publishing to IIS, confpath is ignored, so its caller may pass an empty string.
    if (webServer != "iis") {
        args.push_back("-confpath");
        args.push_back(confpath);
    }
    return args;
}

// Cuts in a fixed order: scheme, then everything from the path on, then user info, then port.
// Ending at the path first keeps an '@' or ':' inside it from being taken for a delimiter;
// "user@web:8080/app" gives "web".
std::string HostText(std::string_view url) {
    if (url.empty()) return "localhost";
    std::string_view rest = url;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {  // an IPv6 address keeps its brackets
        const size_t close = rest.find(']');
        return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

std::string ConnectionString(const std::string& host, const std::string& clusterPort,
                             const std::string& db) {
    return Sprintf("Srvr=\"%s:%s\";Ref=\"%s\";", host, clusterPort, db);
}

// Scans back from the end to the last separator, never into the volume name. In Windows style
// "C:\a\b" gives "C:\a", "C:\a" gives "C:\" with its separator kept, and a bare "a" gives ".".
std::string ParentFolder(std::string_view path, PathStyle style) {
    std::string p = CleanPath(TrimSpace(path), style);
    const size_t volume = VolumeNameLength(p, style);
    size_t cut = p.size();
    while (cut > volume && !IsPathSeparator(p[cut - 1], style)) --cut;
    if (cut == volume) return volume == 0 ? "." : p.substr(0, volume);
    // Keep the separator of a root ("C:\", "/"), drop any other.
    if (cut - 1 == volume) return p.substr(0, cut);
    return p.substr(0, cut - 1);
}

std::string WebinstPath(const std::string& oneCFolder, PathStyle style) {
    return JoinPath(oneCFolder, "webinst.exe", style);
}

}  // namespace velmor::publication

// Publishing a 1C infobase on the local web server (Apache httpd or IIS)
// through the platform's publication tool webinst.exe, and removing such a
// publication: which web server answers at the configured address, where its
// configuration and its publication folder are, the tool's arguments, and
// the web server's restart afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path_rules.h"
#include "config/config.h"
#include "logger/logger.h"
#include "tools/common/host.h"

namespace velmor::http {
class Client;
}

namespace velmor::publication {

// The prefix of every line this module logs.
inline constexpr const char* logPrefix = "[Публикация]";

// The web server kinds that the publication tool knows.
inline constexpr const char* kSupportedKinds = "apache2, apache22, apache24, iis";

// --- web server detection and restart ----------------------------------------

// The web server kind behind serverUrl, told from the "Server" header of the
// answer to a HEAD request (redirects followed, any status counts):
// "apache24", "apache22", "apache2", "iis", or the header itself when it
// names none of them. No answer, or an answer without a "Server" header, is
// an error. Each step is logged with log.
Result<std::string> CheckWebServer(const std::string& serverUrl, http::Client& client,
                                   const logger::Logger& log);

// The kind that a "Server" header names (the first substring that occurs
// decides), or the header itself.
std::string KindFromServerHeader(std::string_view serverHeader);

// Restarts Apache: the running httpd.exe with "-k restart".
Error RestartApache(Host& host, const std::string& httpdPath);

// Restarts IIS: "iisreset /restart" through the program search path.
Error RestartIIS(Host& host);

// --- the publication ---------------------------------------------------------

// Publishes pub.Db, or removes its publication, on the web server of host,
// then restarts the web server; client asks which web server answers. Every
// error is the whole message for the user.
Error WindowsPub(Host& host, const config::Publication& pub);
Error WindowsPub(Host& host, const config::Publication& pub, http::Client& client);

// The webinst.exe arguments. templateExists tells whether the file
// pubTemplate is there; a removal never consults it.
std::vector<std::string> WebinstArgs(bool del, const std::string& webServer, const std::string& wsdir,
                                 const std::string& dir, const std::string& connstr,
                                 const std::string& confpath, const std::string& pubTemplate,
                                 bool templateExists);

// The 1C server host named by the web server's URL: its host name (an IPv6
// address with its brackets), without scheme, user, port or path;
// "localhost" when the URL is empty.
std::string HostText(std::string_view hostURL);

// Srvr="<host>:<port>";Ref="<db>";
std::string ConnectionString(const std::string& host, const std::string& clusterPort,
                             const std::string& db);

// The folder of a path: the path without its last element, cleaned; "." for
// a bare name. Blanks and carriage returns around the path are dropped.
std::string ParentFolder(std::string_view path, PathStyle style);

// The Apache folder: two levels above the running httpd.exe.
std::string ApacheFolder(std::string_view httpdPath, PathStyle style);

// <Apache folder>\conf\httpd.conf
std::string ApacheConfigPath(const std::string& apacheDir, PathStyle style);

// <platform folder>\webinst.exe
std::string WebinstPath(const std::string& oneCFolder, PathStyle style);

// --- the web servers' configuration -----------------------------------------

// One directive of an Apache configuration: its arguments, quotes removed,
// and the same arguments as written.
struct ApacheDirective {
    std::vector<std::string> args;
    std::vector<std::string> written;
};

// The first directive called name in the text of an Apache configuration,
// read as httpd reads it: lines end at LF, a backslash at a line's end joins
// the next line, blanks (spaces, tabs) around the words do not count, a line
// whose first word begins with "#" is a comment, the directive's name is
// matched in any letter case, and an argument is either one word or a text in
// double or single quotes (a backslash before the closing quote keeps it in
// the text). With firstArg, only a directive whose first argument is exactly
// firstArg counts (Define SRVROOT). Lines of any length are read.
std::optional<ApacheDirective> FindApacheDirective(std::string_view conf, std::string_view name,
                                                   std::string_view firstArg = {});

// The physicalPath of the first root virtual directory (a virtualDirectory
// element with path="/") in the text of IIS's applicationHost.config: the
// attribute's value up to its closing quote, XML entities decoded, whatever
// the attributes' order, quotes and line breaks. Comments are passed over.
std::optional<std::string> IISRootPhysicalPath(std::string_view conf);

// The publication folder from the DocumentRoot text of httpd.conf: srvroot
// put in place of every "${SRVROOT}", quotes removed, separators turned to the
// style's own, then a separator and db appended.
std::string ApachePublicDir(std::string documentRoot, const std::string& srvroot,
                            const std::string& db, PathStyle style);

// The publication folder from the physical path of the IIS root virtual
// directory: "\" />" removed, %SystemDrive% turned into C:, then a separator
// and db appended.
std::string IISPublicDir(std::string physicalPath, const std::string& db, PathStyle style);

}  // namespace velmor::publication

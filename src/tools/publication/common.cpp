// Web server detection, the publication tool's arguments and the texts that
// the publication forms from the settings.
#include <string>
#include <vector>

#include "base/strings.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "tools/publication/publication.h"

namespace velmor::publication {

std::string KindFromServerHeader(std::string_view serverHeader) {
    // Rows are tried in this order, so with two markers in one header the earlier row wins:
    // "Microsoft-IIS/8.5 Apache/2.2" gives apache22. A marker matches anywhere in the text, in
    // exact letter case, and leaves the patch number open.
    static const struct {
        const char* marker;
        const char* kind;
    } kKinds[] = {
        {"Apache/2.4", "apache24"},
        {"Apache/2.2", "apache22"},
        {"Apache/2.0", "apache2"},
        {"Microsoft-IIS", "iis"},
    };
    for (const auto& k : kKinds)
        if (serverHeader.find(k.marker) != std::string_view::npos) return k.kind;
    return std::string(serverHeader);
}

Result<std::string> checkWebServer(const std::string& serverUrl, http::Client& client) {
    logger::LogOutput(Sprintf("Используемый адрес сервера %s", serverUrl), logPrefix);
    http::Request req;
    req.method = "HEAD";
    req.url = serverUrl;
    // A site often answers its bare address with a redirect (to https, to a
    // start page); the server that finally answers is the one asked about.
    req.maxRedirects = 10;
    Result<http::Response> resp = client.Send(req);
    logger::LogOutput(Sprintf("Получили ответ сервера %s", serverUrl), logPrefix);
    // Only the client's own error fails here. The status is not looked at, since a 403 or 500 can
    // still carry the header.
    if (resp.err) {
        logger::LogOutput(Sprintf("Ошибка %s", resp.err.text()), logPrefix);
        return {{},
                Errorf("Возможно не найден или не запущен вэб сервер по адресу %s Ошибка: %w",
                       serverUrl, resp.err)};
    }
    std::optional<std::string> server = resp.value.header("Server");
    if (!server)
        return {{},
                Errorf("Не удалось определить веб-сервер по адресу %s: в ответе нет заголовка "
                       "Server. Укажите его параметром --webserver",
                       serverUrl)};
    logger::LogOutput(Sprintf("По адресу %s используется web сервер %s", serverUrl, *server),
                      logPrefix);
    return {KindFromServerHeader(*server), {}};
}

std::vector<std::string> getArgs(bool del, const std::string& webServer, const std::string& wsdir,
                                 const std::string& dir, const std::string& connstr,
                                 const std::string& confpath, const std::string& pubTemplate,
                                 bool templateExists) {
    const std::string serverSwitch = "-" + webServer;
    // A removal needs neither connection string nor template, and it passes -confpath for iis too,
    // followed by an empty argument when confpath is empty.
    if (del) return {"-delete", serverSwitch, "-wsdir", wsdir, "-dir", dir, "-confpath", confpath};
    std::vector<std::string> args = {"-publish", serverSwitch, "-wsdir", wsdir,
                                     "-dir",     dir,          "-connstr", connstr};
    if (templateExists) {
        args.push_back("-descriptor");
        args.push_back(pubTemplate);
    }
    // The comparison is exact, so the kind must arrive in lower case. For iis a given confpath is
    // ignored when publishing.
    if (webServer != "iis") {
        args.push_back("-confpath");
        args.push_back(confpath);
    }
    return args;
}

std::string HostText(std::string_view url) {
    if (url.empty()) return "localhost";
    std::string_view rest = url;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last @ counts, so one inside a password is cut off with it.
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {  // an IPv6 address keeps its brackets
        // The address's own colons would mislead the port cut below, so the bracket ends the host:
        // [fe80::1]:8080 gives [fe80::1].
        const size_t close = rest.find(']');
        return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

std::string ConnectionString(const std::string& host, const std::string& clusterPort,
                             const std::string& db) {
    return Sprintf("Srvr=\"%s:%s\";Ref=\"%s\";", host, clusterPort, db);
}

std::string ParentFolder(std::string_view path, PathStyle style) {
    std::string p = CleanPath(TrimSpace(path), style);
    const size_t volume = VolumeNameLength(p, style);
    // The search never goes into the volume name. For C:\bin\httpd.exe cut stops at 7 and the
    // result is C:\bin; for C:\bin it stops at 3, right after the root's separator, and the result
    // is C:\.
    size_t cut = p.size();
    while (cut > volume && !IsPathSeparator(p[cut - 1], style)) --cut;
    // No separator follows the volume, so the last element is all there is besides a possible
    // drive name.
    if (cut == volume) return volume == 0 ? "." : p.substr(0, volume);
    // Keep the separator of a root ("C:\", "/"), drop any other.
    if (cut - 1 == volume) return p.substr(0, cut);
    return p.substr(0, cut - 1);
}

std::string WebinstPath(const std::string& oneCFolder, PathStyle style) {
    return JoinPath(oneCFolder, "webinst.exe", style);
}

}  // namespace velmor::publication

// Which web server answers at the configured address, told from the
// "Server" header of its answer.
#include <string>

#include "base/strings.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "tools/publication/publication.h"

namespace velmor::publication {

std::string KindFromServerHeader(std::string_view serverHeader) {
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

Result<std::string> CheckWebServer(const std::string& serverUrl, http::Client& client,
                                   const logger::Logger& log) {
    log.Info(Sprintf("Используемый адрес сервера %s", serverUrl));
    http::Request req;
    req.method = "HEAD";
    req.url = serverUrl;
    // A site often answers its bare address with a redirect (to https, to a
    // start page); the server that finally answers is the one asked about.
    req.maxRedirects = 10;
    Result<http::Response> resp = client.Send(req);
    log.Info(Sprintf("Получили ответ сервера %s", serverUrl));
    if (resp.err) {
        log.Info(Sprintf("Ошибка %s", resp.err.text()));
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
    log.Info(Sprintf("По адресу %s используется web сервер %s", serverUrl, *server));
    return {KindFromServerHeader(*server), {}};
}

}  // namespace velmor::publication

// rac.exe: a test-only stand-in for the 1C cluster administration client and
// its command "infobase create", placed by the suites in a platform's bin
// folder (<root>\<version>\bin\rac.exe).
//
// It checks "infobase create", every option against the ones the real client
// knows, the service address host:port as the one positional item and
// "--cluster=" followed by a UUID. A malformed line is refused on the error
// stream with exit status 255. Otherwise it prints "infobase : <uuid>". Each
// call's arguments go to calls.txt as a JSON list.
//
// Settings (rac.cfg, see standin.h):
//   cluster   the cluster UUID the service knows (another one is refused)
//   fail      a message: printed on the error stream, exit status 1
//   nomarker  text printed in place of the "infobase :" line, exit status 0
//   echo      1: print the arguments, one a line
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "standin.h"

namespace {

int refuse(const std::string& why) {
    standin::err("Ошибка разбора параметров командной строки: " + why + "\n");
    return 255;
}

}  // namespace

int main(int argc, char** argv) {
    const auto cfg = standin::readSettings("rac");
    const auto setting = [&cfg](const char* key) { return standin::setting(cfg, key); };
    const std::vector<std::string> args = standin::arguments(argc, argv);
    standin::recordAsJson(args);
    if (setting("echo") == "1") {
        std::string text;
        for (const std::string& a : args) text += a + "\n";
        standin::out(text);
    }

    if (args.size() < 2 || args[0] != "infobase" || args[1] != "create")
        return refuse("ожидалась команда infobase create");
    static const std::map<std::string, std::string> values = {
        {"--license-distribution", "allow|deny"}, {"--locale", "[a-zA-Z_]+"},
        {"--scheduled-jobs-deny", "on|off"}, {"--name", ".+"}, {"--db-server", ".+"},
        {"--db-name", ".+"}, {"--db-user", ".*"}, {"--db-pwd", ".*"},
        {"--dbms", "MSSQLServer|PostgreSQL|IBMDB2|OracleDatabase"}, {"--date-offset", "[0-9]+"},
        {"--cluster", "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"},
        {"--cluster-user", ".+"}, {"--cluster-pwd", ".*"}};
    std::map<std::string, std::string> given;
    int addresses = 0;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!standin::startsWith(a, "--")) {
            if (!std::regex_match(a, std::regex("[^:\\s]+:[0-9]+"))) return refuse("неверный адрес " + a);
            ++addresses;
            continue;
        }
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        if (name == "--create-database" && eq == std::string::npos) {
            given[name] = "";
            continue;
        }
        const auto v = values.find(name);
        if (eq == std::string::npos || v == values.end() ||
            !std::regex_match(a.substr(eq + 1), std::regex(v->second)))
            return refuse("неизвестный или неверный параметр " + a);
        given[name] = a.substr(eq + 1);
    }
    if (addresses != 1) return refuse("ожидался один адрес сервера администрирования");
    for (const char* r : {"--cluster", "--name", "--dbms", "--db-server", "--db-name"})
        if (given.find(r) == given.end()) return refuse(std::string("нет параметра ") + r);
    if (!setting("cluster").empty() && given["--cluster"] != setting("cluster")) {
        standin::err("Кластер с идентификатором " + given["--cluster"] + " не найден\n");
        return 255;
    }
    if (!setting("fail").empty()) {
        standin::err(setting("fail") + "\n");
        return 1;
    }
    if (cfg.count("nomarker")) {
        standin::out(setting("nomarker"));
        return 0;
    }
    standin::out("infobase : " + standin::newUuid() + "\n");
    return 0;
}

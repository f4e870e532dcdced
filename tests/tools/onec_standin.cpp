// 1cv8.exe: a test-only stand-in for the 1C:Enterprise client in its batch
// mode CREATEINFOBASE, placed by the suites where the platform keeps its
// versions (<root>\<version>\bin\1cv8.exe).
//
// It checks what the real client checks before it does anything: the first
// argument is CREATEINFOBASE; the connection-string parts are well-formed
// "Key=value;" items in the platform's order with the required ones present
// (the last, Locale, without the semicolon); the last argument is one item
// "/Out <absolute path>" whose folder exists. A malformed command line is
// refused on the standard output with exit status 1 and no log. Otherwise it
// writes its log (UTF-8) and exits with the configured status. Each call's
// arguments go to calls.txt as a JSON list.
//
// Settings (1cv8.cfg, see standin.h):
//   verdict       success (the log says "успешно завершено"), failure (the
//                 log holds failure_text) or none (no log)
//   delay         milliseconds after its own exit at which a detached copy
//                 of the stand-in writes the log (0: written before exiting)
//   exit          exit status (default 0); output: text printed before exiting
//   echo          1: print the arguments, one a line, as a careless client
//                 would
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "standin.h"

namespace {

const char* const kSuccess = "Создание информационной базы успешно завершено";
const char* const kFailure =
    "Ошибка при выполнении операции с информационной базой\n"
    "Ошибка СУБД: Cannot open database \"buh\" requested by the login.";

int refuse(const std::string& why) {
    standin::out("Неверные параметры командной строки: " + why + "\n");
    return 1;
}

std::string logText(const std::map<std::string, std::string>& cfg) {
    const std::string verdict = standin::setting(cfg, "verdict");
    if (verdict.empty() || verdict == "success") return kSuccess;
    if (verdict == "failure")
        return cfg.count("failure_text") ? standin::setting(cfg, "failure_text") : kFailure;
    return "";
}

void writeLog(const std::string& path, const std::string& text) {
    standin::writeFile(path, text + "\r\n");
}

// Refused, or nothing, when the connection-string parts (all arguments but
// the first and the last) are what the client takes.
std::string checkConnectionParts(const std::vector<std::string>& args) {
    static const std::vector<std::string> order = {"Srvr",    "SUsr",   "SPwd", "SQLYOffs",
                                                   "SchJobDn", "Ref",   "LicDstr", "DBMS",
                                                   "DBSrvr",  "DB",     "DBUID", "DBPwd",
                                                   "CrSQLDB", "Locale"};
    static const std::map<std::string, std::string> checks = {
        {"Srvr", "tcp://[^:;/]+:[0-9]+"}, {"SQLYOffs", "2000"}, {"SchJobDn", "[YN]"},
        {"LicDstr", "Y"}, {"DBMS", "MSSQLServer|PostgreSQL|IBMDB2|OracleDatabase"},
        {"CrSQLDB", "Y"}, {"Locale", "ru_RU"}, {"Ref", ".+"}, {"DB", ".+"}, {"DBSrvr", ".+"}};
    std::vector<std::string> seen;
    int lastIndex = -1;
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        const bool last = i + 2 == args.size();
        std::smatch m;
        if (!std::regex_match(args[i], m,
                              std::regex(last ? "([A-Za-z]+)=([^;]*)" : "([A-Za-z]+)=([^;]*);")))
            return "неверная часть строки соединения " + args[i];
        const std::string key = m[1], value = m[2];
        int index = -1;
        for (size_t k = 0; k < order.size(); ++k)
            if (order[k] == key) index = static_cast<int>(k);
        if (index < 0) return "неверная часть строки соединения " + args[i];
        if (index <= lastIndex) return "часть " + key + " не на своём месте";
        lastIndex = index;
        if (const auto c = checks.find(key);
            c != checks.end() && !std::regex_match(value, std::regex(c->second)))
            return "неверное значение " + key;
        seen.push_back(key);
    }
    for (const std::string& k : order) {
        if (k == "SUsr" || k == "SPwd" || k == "SQLYOffs") continue;
        bool found = false;
        for (const std::string& s : seen) found = found || s == k;
        if (!found) return "нет части " + k;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const auto cfg = standin::readSettings("1cv8");
    const std::vector<std::string> args = standin::arguments(argc, argv);
    if (args.size() == 2 && args[0] == "--write-later") {
        standin::sleepMilliseconds(std::stoi(standin::setting(cfg, "delay")));
        writeLog(args[1], logText(cfg));
        return 0;
    }

    standin::recordAsJson(args);
    if (standin::setting(cfg, "echo") == "1") {
        std::string text;
        for (const std::string& a : args) text += a + "\n";
        standin::out(text);
    }

    if (args.empty() || args[0] != "CREATEINFOBASE") return refuse("ожидался режим CREATEINFOBASE");
    if (args.size() < 2 || !standin::startsWith(args.back(), "/Out ") || args.back().size() == 5)
        return refuse("последним параметром ожидался /Out <файл>");
    const std::string log = args.back().substr(5);
    const std::string folder = standin::folderOf(log);
    if (!standin::isAbsolute(log) || folder.empty() || !standin::folderExists(folder))
        return refuse("недоступен файл " + log);
    if (const std::string why = checkConnectionParts(args); !why.empty()) return refuse(why);

    const std::string text = logText(cfg);
    if (!text.empty()) {
        const std::string delay = standin::setting(cfg, "delay");
        if (delay.empty() || delay == "0") {
            writeLog(log, text);
        } else {
            // The client has ended when its log appears.
            standin::startDetached({"--write-later", log});
        }
    }
    standin::out(standin::setting(cfg, "output"));
    const std::string status = standin::setting(cfg, "exit");
    return status.empty() ? 0 : std::stoi(status);
}

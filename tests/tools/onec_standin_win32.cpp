// 1cv8.exe: a test-only stand-in for the 1C:Enterprise client in its batch
// mode CREATEINFOBASE, placed by the Windows suite at
// C:\Program Files\1cv8\<version>\bin\1cv8.exe inside the test's Wine prefix.
//
// It checks what the real client checks before it does anything: the first
// argument is CREATEINFOBASE; the connection-string parts are well-formed
// "Key=value;" items in the platform's order with the required ones present
// (the last, Locale, without the semicolon); the last argument is one item
// "/Out <absolute path>" whose folder exists. A malformed command line is
// refused on the standard output with exit status 1 and no log. Otherwise it
// writes its log (UTF-8) and exits with the configured status.
//
// Settings (1cv8.cfg, see onec_standin_common_win32.h):
//   verdict       success (the log says "успешно завершено"), failure (the
//                 log holds failure_text) or none (no log)
//   delay         milliseconds after its own exit at which a detached copy
//                 of the stand-in writes the log (0: written before exiting)
//   exit          exit status (default 0); output: text printed before exiting
//   echo          1: print the arguments, one a line, as a careless client
//                 would
#include <regex>
#include <string>
#include <vector>

#include "onec_standin_common_win32.h"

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
    const auto verdict = cfg.find("verdict");
    if (verdict == cfg.end() || verdict->second == "success") return kSuccess;
    if (verdict->second == "failure") {
        const auto text = cfg.find("failure_text");
        return text == cfg.end() ? kFailure : text->second;
    }
    return "";
}

void writeLog(const std::wstring& path, const std::string& text) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    const std::string bytes = text + "\r\n";
    DWORD done = 0;
    ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    ::CloseHandle(h);
}

bool folderExists(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Starts a copy of itself that writes the log later, holding none of this
// process's handles (so the parent's output pipes close when this one ends).
void writeLater(const std::wstring& log) {
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring line = L"\"" + self + L"\" --write-later \"" + log + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE,
                         DETACHED_PROCESS | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
}

}  // namespace

int main() {
    const std::wstring here = standin::ownFolder();
    const auto cfg = standin::readSettings(here + L"1cv8.cfg");
    const auto setting = [&cfg](const char* key) {
        const auto it = cfg.find(key);
        return it == cfg.end() ? std::string() : it->second;
    };

    const std::vector<std::wstring> wargs = standin::arguments();
    if (wargs.size() == 2 && wargs[0] == L"--write-later") {
        ::Sleep(static_cast<DWORD>(std::stoi(setting("delay"))));
        writeLog(wargs[1], logText(cfg));
        return 0;
    }

    const std::vector<std::string> args = standin::recordedArguments();
    if (setting("echo") == "1") {
        std::string text;
        for (const std::string& a : args) text += a + "\n";
        standin::out(text);
    }

    if (args.empty() || args[0] != "CREATEINFOBASE") return refuse("ожидался режим CREATEINFOBASE");
    if (args.size() < 2 || !standin::startsWith(args.back(), "/Out ") || args.back().size() == 5)
        return refuse("последним параметром ожидался /Out <файл>");
    const std::wstring log = standin::wide(args.back().substr(5));
    const size_t cut = log.find_last_of(L"\\/");
    const bool absolute = log.size() > 3 && ((log[1] == L':' && (log[2] == L'\\' || log[2] == L'/')) ||
                                             log.compare(0, 2, L"\\\\") == 0);
    if (!absolute || cut == std::wstring::npos || !folderExists(log.substr(0, cut + 1)))
        return refuse("недоступен файл " + args.back().substr(5));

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
        if (!std::regex_match(args[i], m, std::regex(last ? "([A-Za-z]+)=([^;]*)" : "([A-Za-z]+)=([^;]*);")))
            return refuse("неверная часть строки соединения " + args[i]);
        const std::string key = m[1], value = m[2];
        int index = -1;
        for (size_t k = 0; k < order.size(); ++k)
            if (order[k] == key) index = static_cast<int>(k);
        if (index < 0) return refuse("неверная часть строки соединения " + args[i]);
        if (index <= lastIndex) return refuse("часть " + key + " не на своём месте");
        lastIndex = index;
        if (const auto c = checks.find(key); c != checks.end() && !std::regex_match(value, std::regex(c->second)))
            return refuse("неверное значение " + key);
        seen.push_back(key);
    }
    for (const std::string& k : order) {
        if (k == "SUsr" || k == "SPwd" || k == "SQLYOffs") continue;
        bool found = false;
        for (const std::string& s : seen) found = found || s == k;
        if (!found) return refuse("нет части " + k);
    }

    const std::string text = logText(cfg);
    if (!text.empty()) {
        if (setting("delay").empty() || setting("delay") == "0") {
            writeLog(log, text);
        } else {
            writeLater(log);
        }
    }
    standin::out(setting("output"));
    return setting("exit").empty() ? 0 : std::stoi(setting("exit"));
}

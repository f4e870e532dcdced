// webinst: a test-only stand-in for the 1C publication tool webinst.exe.
// It records its arguments in calls.txt beside it (each in brackets, one call
// a line) and checks them as the tool does:
//
//   -publish|-delete  -apache2|-apache22|-apache24|-iis  -wsdir NAME  -dir FOLDER
//   [-connstr CONNECTION (publication only, required)]
//   [-descriptor FILE (publication only; the file must exist)]
//   [-confpath FILE (Apache: an existing httpd.conf)]
//
// in this order. A publication creates FOLDER (its parent must exist) with a
// default.vrd naming the base and, on Apache, appends an Alias line to the
// configuration; a removal deletes both. Any fault is refused with a message
// on the standard output and status 1; a file "fail" beside the program makes
// every call fail with status 5, its content printed.
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "standin_win32.h"

namespace {

int refuse(const std::string& text) {
    standin::out(text + "\r\n");
    return 1;
}

void writeFile(const std::wstring& path, const std::string& content) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD done = 0;
    ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr);
    ::CloseHandle(h);
}

}  // namespace

int main() {
    const std::vector<std::wstring> args = standin::arguments();
    standin::recordArguments(args);
    if (standin::failOnDemand()) return 5;

    if (args.size() < 2 || (args[0] != L"-publish" && args[0] != L"-delete"))
        return refuse("Не указана операция: -publish или -delete");
    const bool publish = args[0] == L"-publish";
    const std::wstring kind = args[1];
    if (kind != L"-apache2" && kind != L"-apache22" && kind != L"-apache24" && kind != L"-iis")
        return refuse("Неизвестный веб-сервер " + standin::utf8(kind));
    const bool apache = kind != L"-iis";

    std::vector<std::wstring> allowed = {L"-wsdir", L"-dir"};
    if (publish) {
        allowed.push_back(L"-connstr");
        allowed.push_back(L"-descriptor");
    }
    allowed.push_back(L"-confpath");
    std::map<std::wstring, std::wstring> opts;
    size_t next = 0;  // options come in the order of allowed
    for (size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return refuse("Нет значения для " + standin::utf8(args[i]));
        while (next < allowed.size() && allowed[next] != args[i]) ++next;
        if (next == allowed.size()) return refuse("Неверный параметр " + standin::utf8(args[i]));
        opts[args[i]] = args[i + 1];
        ++next;
    }
    std::vector<std::wstring> required = {L"-wsdir", L"-dir"};
    if (publish) required.push_back(L"-connstr");
    for (const std::wstring& r : required)
        if (opts[r].empty()) return refuse("Не указан параметр " + standin::utf8(r));
    const std::string connstr = standin::utf8(opts[L"-connstr"]);
    if (publish && !std::regex_match(connstr, std::regex(R"(Srvr="[^"]+:[0-9]+";Ref="[^"]+";)")))
        return refuse("Неверная строка соединения " + connstr);
    if (opts.count(L"-descriptor") && !standin::fileExists(opts[L"-descriptor"]))
        return refuse("Файл " + standin::utf8(opts[L"-descriptor"]) + " не найден");
    const std::wstring conf = opts[L"-confpath"];
    if (apache && !standin::fileExists(conf))
        return refuse("Не найден файл конфигурации " + standin::utf8(conf));

    const std::wstring folder = opts[L"-dir"];
    const std::wstring vrd = folder + L"\\default.vrd";
    const std::string alias =
        "Alias \"/" + standin::utf8(opts[L"-wsdir"]) + "\" \"" + standin::utf8(folder) + "/\"";
    if (publish) {
        if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            return refuse("Не удалось создать каталог " + standin::utf8(folder));
        writeFile(vrd, "<point base=\"/" + standin::utf8(opts[L"-wsdir"]) + "\" ib=\"" + connstr +
                           "\"/>\n");
        if (apache) standin::appendLine(conf, alias);
        standin::out("Публикация выполнена\r\n");
    } else {
        ::DeleteFileW(vrd.c_str());
        if (apache) {
            std::string text;
            standin::readFile(conf, text);
            const size_t at = text.find(alias + "\n");
            if (at != std::string::npos) text.erase(at, alias.size() + 1);
            writeFile(conf, text);
        }
        standin::out("Публикация удалена\r\n");
    }
    return 0;
}

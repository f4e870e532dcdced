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

#include "standin.h"

namespace {

int refuse(const std::string& text) {
    standin::out(text + "\r\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = standin::arguments(argc, argv);
    standin::recordInBrackets(args);
    if (standin::failOnDemand()) return 5;

    if (args.size() < 2 || (args[0] != "-publish" && args[0] != "-delete"))
        return refuse("Не указана операция: -publish или -delete");
    const bool publish = args[0] == "-publish";
    const std::string kind = args[1];
    if (kind != "-apache2" && kind != "-apache22" && kind != "-apache24" && kind != "-iis")
        return refuse("Неизвестный веб-сервер " + kind);
    const bool apache = kind != "-iis";

    std::vector<std::string> allowed = {"-wsdir", "-dir"};
    if (publish) {
        allowed.push_back("-connstr");
        allowed.push_back("-descriptor");
    }
    allowed.push_back("-confpath");
    std::map<std::string, std::string> opts;
    size_t next = 0;  // options come in the order of allowed
    for (size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return refuse("Нет значения для " + args[i]);
        while (next < allowed.size() && allowed[next] != args[i]) ++next;
        if (next == allowed.size()) return refuse("Неверный параметр " + args[i]);
        opts[args[i]] = args[i + 1];
        ++next;
    }
    std::vector<std::string> required = {"-wsdir", "-dir"};
    if (publish) required.push_back("-connstr");
    for (const std::string& r : required)
        if (opts[r].empty()) return refuse("Не указан параметр " + r);
    const std::string connstr = opts["-connstr"];
    if (publish && !std::regex_match(connstr, std::regex(R"(Srvr="[^"]+:[0-9]+";Ref="[^"]+";)")))
        return refuse("Неверная строка соединения " + connstr);
    if (opts.count("-descriptor") && !standin::fileExists(opts["-descriptor"]))
        return refuse("Файл " + opts["-descriptor"] + " не найден");
    const std::string conf = opts["-confpath"];
    if (apache && !standin::fileExists(conf))
        return refuse("Не найден файл конфигурации " + conf);

    const std::string folder = opts["-dir"];
    const std::string vrd = folder + standin::kSeparator + "default.vrd";
    const std::string alias = "Alias \"/" + opts["-wsdir"] + "\" \"" + folder + "/\"";
    if (publish) {
        if (!standin::makeFolder(folder)) return refuse("Не удалось создать каталог " + folder);
        standin::writeFile(vrd, "<point base=\"/" + opts["-wsdir"] + "\" ib=\"" + connstr + "\"/>\n");
        if (apache) standin::appendLine(conf, alias);
        standin::out("Публикация выполнена\r\n");
    } else {
        standin::removeFile(vrd);
        if (apache) {
            std::string text;
            standin::readFile(conf, text);
            const size_t at = text.find(alias + "\n");
            if (at != std::string::npos) text.erase(at, alias.size() + 1);
            standin::writeFile(conf, text);
        }
        standin::out("Публикация удалена\r\n");
    }
    return 0;
}

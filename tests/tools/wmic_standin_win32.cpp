// wmic: a test-only stand-in for the Windows WMI command-line tool, for the
// one query that velmor makes:
//
//   wmic process where name='NAME' get executablepath
//
// It is copied, as wmic.exe, into a folder of its own that the test puts
// first on the PATH, with these files beside it:
//
//   processes.txt  the process table, one "image name<TAB>executable path" a
//                  line (UTF-8), in the order the system lists processes; a
//                  process whose path cannot be read has an empty path
//   fail           when present, every query fails as on a broken WMI service
//   calls.txt      written by the stand-in: each call's command line, as
//                  GetCommandLineW gives it, one a line (UTF-8)
//
// It answers as the real tool does when its output goes to a pipe:
// - the alias, verbs and property names are taken in any letter case; any
//   other command line is refused: "ERROR:" and a description on the error
//   stream, exit status 1. So is a condition that is not name='TEXT' (a
//   quote inside the text or a backslash would break the WQL string);
// - image names match without regard to letter case;
// - the answer is a header and one row per match, each padded with blanks to
//   the widest value plus two and ending in CR CR LF, then an empty row;
// - no match: "No Instance(s) Available." on the error stream, nothing on the
//   standard output, exit status 0.
#include <algorithm>
#include <string>
#include <vector>

#include "standin_win32.h"

namespace {

int refuse(const std::string& description) {
    standin::err("ERROR:\r\nDescription = " + description + "\r\n");
    return 1;
}

// The text between the quotes of name='TEXT' (the property name in any case,
// blanks allowed around "="), or false.
bool parseCondition(const std::wstring& condition, std::wstring& name) {
    const std::wstring lower = standin::lowerAscii(condition);
    if (lower.compare(0, 4, L"name") != 0) return false;
    size_t i = 4;
    while (i < condition.size() && condition[i] == L' ') ++i;
    if (i == condition.size() || condition[i] != L'=') return false;
    ++i;
    while (i < condition.size() && condition[i] == L' ') ++i;
    if (i == condition.size() || condition[i] != L'\'') return false;
    const size_t close = condition.find(L'\'', i + 1);
    if (close == std::wstring::npos || close != condition.size() - 1) return false;
    name = condition.substr(i + 1, close - i - 1);
    return name.find(L'\\') == std::wstring::npos;
}

struct Process {
    std::string name, path;
};

std::vector<Process> readTable(const std::wstring& file) {
    std::vector<Process> table;
    for (const std::string& line : standin::readLines(file)) {
        if (line.empty()) continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            table.push_back({line, ""});
        } else {
            table.push_back({line.substr(0, tab), line.substr(tab + 1)});
        }
    }
    return table;
}

}  // namespace

int main() {
    const std::wstring here = standin::ownFolder();
    standin::appendLine(here + L"calls.txt", standin::utf8(standin::rawCommandLine()));

    if (standin::fileExists(here + L"fail")) return refuse("RPC server is unavailable.");
    const std::vector<std::wstring> args = standin::arguments();
    if (args.size() != 5 || standin::lowerAscii(args[0]) != L"process" ||
        standin::lowerAscii(args[1]) != L"where" || standin::lowerAscii(args[3]) != L"get" ||
        standin::lowerAscii(args[4]) != L"executablepath")
        return refuse("Invalid query");
    std::wstring wanted;
    if (!parseCondition(args[2], wanted)) return refuse("Invalid query");

    std::vector<std::string> rows;
    for (const Process& p : readTable(here + L"processes.txt")) {
        if (standin::lowerAscii(standin::wide(p.name)) == standin::lowerAscii(wanted))
            rows.push_back(p.path);
    }
    if (rows.empty()) {
        standin::err("No Instance(s) Available.\r\n");
        return 0;
    }
    const std::string header = "ExecutablePath";
    size_t width = standin::wide(header).size();
    for (const std::string& r : rows) width = std::max(width, standin::wide(r).size());
    width += 2;
    auto row = [width](const std::string& value) {
        return value + std::string(width - standin::wide(value).size(), ' ') + "\r\r\n";
    };
    std::string text = row(header);
    for (const std::string& r : rows) text += row(r);
    text += "\r\r\n";
    standin::out(text);
    return 0;
}

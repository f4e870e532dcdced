// wmic: a test-only stand-in for the Windows WMI command-line tool, for the
// one query that velmor makes:
//
//   wmic process where name='NAME' get executablepath
//
// It is copied, as wmic (wmic.exe on Windows), into a folder of its own that the test puts
// first on the PATH, with these files beside it:
//
//   processes.txt  the process table, one "image name<TAB>executable path" a
//                  line (UTF-8), in the order the system lists processes; a
//                  process whose path cannot be read has an empty path
//   fail           when present, every query fails as on a broken WMI service
//   calls.txt      written by the stand-in: each call's command line (see
//                  standin::commandLine), one a line (UTF-8)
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

#include "standin.h"

namespace {

int refuse(const std::string& description) {
    standin::err("ERROR:\r\nDescription = " + description + "\r\n");
    return 1;
}

// The text between the quotes of name='TEXT' (the property name in any case,
// blanks allowed around "="), or false.
bool parseCondition(const std::string& condition, std::string& name) {
    const std::string lower = standin::lowerAscii(condition);
    if (lower.compare(0, 4, "name") != 0) return false;
    size_t i = 4;
    while (i < condition.size() && condition[i] == ' ') ++i;
    if (i == condition.size() || condition[i] != '=') return false;
    ++i;
    while (i < condition.size() && condition[i] == ' ') ++i;
    if (i == condition.size() || condition[i] != '\'') return false;
    const size_t close = condition.find('\'', i + 1);
    if (close == std::string::npos || close != condition.size() - 1) return false;
    name = condition.substr(i + 1, close - i - 1);
    return name.find('\\') == std::string::npos;
}

struct Process {
    std::string name, path;
};

std::vector<Process> readTable(const std::string& file) {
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

int main(int argc, char** argv) {
    const std::string here = standin::ownFolder();
    standin::appendLine(here + "calls.txt", standin::commandLine(argc, argv));

    if (standin::fileExists(here + "fail")) return refuse("RPC server is unavailable.");
    const std::vector<std::string> args = standin::arguments(argc, argv);
    if (args.size() != 5 || standin::lowerAscii(args[0]) != "process" ||
        standin::lowerAscii(args[1]) != "where" || standin::lowerAscii(args[3]) != "get" ||
        standin::lowerAscii(args[4]) != "executablepath")
        return refuse("Invalid query");
    std::string wanted;
    if (!parseCondition(args[2], wanted)) return refuse("Invalid query");

    std::vector<std::string> rows;
    for (const Process& p : readTable(here + "processes.txt")) {
        if (standin::lowerAscii(p.name) == standin::lowerAscii(wanted))
            rows.push_back(p.path);
    }
    if (rows.empty()) {
        standin::err("No Instance(s) Available.\r\n");
        return 0;
    }
    const std::string header = "ExecutablePath";
    size_t width = standin::textWidth(header);
    for (const std::string& r : rows) width = std::max(width, standin::textWidth(r));
    width += 2;
    auto row = [width](const std::string& value) {
        return value + std::string(width - standin::textWidth(value), ' ') + "\r\r\n";
    };
    std::string text = row(header);
    for (const std::string& r : rows) text += row(r);
    text += "\r\r\n";
    standin::out(text);
    return 0;
}

// What the stand-ins of the 1C platform's programs (1cv8.exe, rac.exe) share:
// their settings file and the record of their calls.
//
// Beside the program:
//   <name>.cfg   settings, one "key=value" a line (UTF-8); "\n" in a value
//                stands for a line break
//   calls.txt    written by the stand-in: each call's arguments as a JSON
//                list of texts, one call a line
#pragma once

#include <map>
#include <string>
#include <vector>

#include "standin_win32.h"

namespace standin {

inline std::map<std::string, std::string> readSettings(const std::wstring& file) {
    std::map<std::string, std::string> cfg;
    for (const std::string& line : readLines(file)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        for (size_t at = value.find("\\n"); at != std::string::npos; at = value.find("\\n", at + 1))
            value.replace(at, 2, "\n");
        cfg[line.substr(0, eq)] = value;
    }
    return cfg;
}

inline std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            wsprintfA(buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The arguments as UTF-8 texts, recorded in calls.txt.
inline std::vector<std::string> recordedArguments() {
    std::vector<std::string> args;
    for (const std::wstring& a : arguments()) args.push_back(utf8(a));
    std::string line = "[";
    for (size_t i = 0; i < args.size(); ++i) line += (i ? ", " : "") + jsonText(args[i]);
    appendLine(ownFolder() + L"calls.txt", line + "]");
    return args;
}

inline bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace standin

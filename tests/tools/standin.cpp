#include "standin.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace standin {

// The result keeps its trailing separator, so a file name can be appended directly: "/a/b.txt"
// gives "/a/". A path without a separator gives an empty string.
std::string folderOf(const std::string& path) {
    const size_t cut = kSeparator == '\\' ? path.find_last_of("\\/") : path.rfind('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text;
    // An unreadable file gives the same empty list as an empty one.
    if (!readFile(path, text)) return lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

std::map<std::string, std::string> readSettings(const std::string& name) {
    std::map<std::string, std::string> cfg;
    for (const std::string& line : readLines(ownFolder() + name + ".cfg")) {
        // Only the first '=' splits, so "a=b=c" sets a to "b=c". Lines without one are skipped,
        // and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        for (size_t at = value.find("\\n"); at != std::string::npos; at = value.find("\\n", at + 1))
            value.replace(at, 2, "\n");
        cfg[line.substr(0, eq)] = value;
    }
    return cfg;
}

std::string setting(const std::map<std::string, std::string>& settings, const char* key) {
    const auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

namespace {

std::string jsonText(const std::string& s) {
    std::string text = "\"";
    // The unsigned type keeps UTF-8 bytes from 0x80 up out of the control-character branch, where
    // a negative char would land.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            text += buf;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text + "\"";
}

}  // namespace

void recordAsJson(const std::vector<std::string>& args) {
    std::string line = "[";
    for (size_t i = 0; i < args.size(); ++i) line += (i ? ", " : "") + jsonText(args[i]);
    appendLine(ownFolder() + "calls.txt", line + "]");
}

void recordInBrackets(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += "[" + a + "]";
    appendLine(ownFolder() + "calls.txt", line);
}

bool failOnDemand() {
    std::string text;
    // The file's presence alone decides; an empty one still fails, with the default text.
    if (!readFile(ownFolder() + "fail", text)) return false;
    out((text.empty() ? std::string("failure on demand") : text) + "\r\n");
    return true;
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

void keepRunning() {
    const std::string self = ownPath();
    writeFile(self + ".running", "");
    // Polls for the stop file every 100 ms and gives up after ten minutes of counted waiting, so a
    // forgotten process ends by itself.
    for (int waited = 0; waited < 10 * 60 * 1000 && !fileExists(self + ".stop"); waited += 100)
        sleepMilliseconds(100);
    removeFile(self + ".running");
}

std::string newUuid() {
    std::random_device device;
    std::mt19937_64 random((std::uint64_t{device()} << 32) ^ device());
    unsigned char b[16];
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t v = random();
        for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    std::string id;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += "0123456789abcdef"[b[i] >> 4];
        id += "0123456789abcdef"[b[i] & 15];
    }
    return id;
}

}  // namespace standin

// Reading the web servers' configuration texts as the servers themselves read
// them: Apache directives (httpd's own line and word rules) and the root
// virtual directory of IIS (XML attributes).
#include <cstring>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "tools/publication/publication.h"

namespace velmor::publication {

namespace {

// httpd's white space (apr_isspace).
bool isBlank(char c) { return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0'; }


// The next word of a directive line, as httpd's ap_getword_conf takes it:
// blanks skipped; a word in double or single quotes runs to the matching
// quote (a backslash before that quote makes it part of the word, and only
// that backslash is dropped), any other word to the next blank. Returns
// false at the end of the line.
bool nextWord(std::string_view& line, std::string& word, std::string& written) {
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    line.remove_prefix(i);
    if (line.empty()) return false;
    word.clear();
    size_t end = 0;
    const char quote = line[0];
    if (quote == '"' || quote == '\'') {
        end = 1;
        while (end < line.size() && line[end] != quote) {
            if (line[end] == '\\' && end + 1 < line.size() && line[end + 1] == quote) ++end;
            word += line[end++];
        }
        if (end < line.size()) ++end;  // the closing quote; a missing one ends at the line's end
    } else {
        while (end < line.size() && !isBlank(line[end])) ++end;
        word.assign(line.substr(0, end));
    }
    written.assign(line.substr(0, end));
    line.remove_prefix(end);
    return true;
}

}  // namespace

std::optional<ApacheDirective> FindApacheDirective(std::string_view conf, std::string_view name,
                                                   std::string_view firstArg) {
    if (conf.starts_with("\xEF\xBB\xBF")) conf.remove_prefix(3);  // a UTF-8 byte order mark
    std::string line;
    while (!conf.empty()) {
        // One logical line: physical lines end at LF; blanks at both ends
        // are dropped, and a backslash at the end joins the next line.
        line.clear();
        for (;;) {
            const size_t lf = conf.find('\n');
            std::string_view physical = conf.substr(0, lf);
            conf.remove_prefix(lf == std::string_view::npos ? conf.size() : lf + 1);
            while (!physical.empty() && isBlank(physical.back())) physical.remove_suffix(1);
            if (!physical.empty() && physical.back() == '\\' && !conf.empty()) {
                physical.remove_suffix(1);
                line += physical;
                continue;
            }
            line += physical;
            break;
        }
        std::string_view rest = line;
        std::string word, written;
        if (!nextWord(rest, word, written) || written.starts_with('#')) continue;
        if (!EqualFold(written, name)) continue;
        ApacheDirective d;
        while (nextWord(rest, word, written)) {
            d.args.push_back(word);
            d.written.push_back(written);
        }
        if (!firstArg.empty() && (d.args.empty() || d.args[0] != firstArg)) continue;
        return d;
    }
    return std::nullopt;
}

namespace {

bool isXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::string> IISRootPhysicalPath(std::string_view conf) {
    static constexpr std::string_view kElement = "<virtualDirectory";
    size_t at = 0;
    while ((at = conf.find('<', at)) != std::string_view::npos) {
        if (conf.substr(at).starts_with("<!--")) {  // a comment is passed over whole
            const size_t end = conf.find("-->", at + 4);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
            continue;
        }
        const size_t tag = at++;
        // <virtualDirectoryDefaults> is another element.
        if (!conf.substr(tag).starts_with(kElement) || tag + kElement.size() >= conf.size() ||
            !isXmlBlank(conf[tag + kElement.size()]))
            continue;
        // The attributes: name="value" or name='value', blanks (line ends
        // included) around the equals sign, up to the end of the tag.
        std::optional<std::string> path, physical;
        size_t i = tag + kElement.size();
        for (;;) {
            while (i < conf.size() && isXmlBlank(conf[i])) ++i;
            if (i >= conf.size() || conf[i] == '>' || conf[i] == '/') break;
            const size_t nameStart = i;
            while (i < conf.size() && !isXmlBlank(conf[i]) && conf[i] != '=' && conf[i] != '>')
                ++i;
            const std::string_view attr = conf.substr(nameStart, i - nameStart);
            while (i < conf.size() && isXmlBlank(conf[i])) ++i;
            if (i >= conf.size() || conf[i] != '=') break;
            ++i;
            while (i < conf.size() && isXmlBlank(conf[i])) ++i;
            if (i >= conf.size() || (conf[i] != '"' && conf[i] != '\'')) break;
            const size_t close = conf.find(conf[i], i + 1);
            if (close == std::string_view::npos) break;
            const std::string value = DecodeXmlText(conf.substr(i + 1, close - i - 1));
            i = close + 1;
            if (attr == "path") path = value;
            if (attr == "physicalPath") physical = value;
        }
        if (path == "/" && physical) return physical;
    }
    return std::nullopt;
}

}  // namespace velmor::publication

/*
 * Turns the words of a command line into a ParsedLine: an action, the settings, the command and
 * the flags typed. The parser walks down the grammar's tree of commands from the root, and each
 * command it enters adds its flags to those in scope, so a command's own flags are known only
 * after its name. Values are written straight into a settings object that starts with the
 * defaults. Errors in the words are thrown and become the result's text in one place; help and
 * version are answered before commands and required flags are checked. Separate functions later
 * compare the typed flags with settings loaded from a file and word the warning.
 */
#include "config/cli.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <variant>

#include "config/grammar.h"
#include "base/edit_distance.h"
#include "base/error.h"

namespace velmor::config {

namespace {

// spec points into the grammar, which must outlive the parser and its result, since the same
// pointers are handed out as the flags given.
struct ScopedFlag {
    const FlagSpec* spec;
    std::string name;  // long name without dashes
};

// Carries a message from any depth of the word reading up to run(). It does not derive from
// std::exception, so a handler for that type would miss it.
struct ParseError {
    std::string message;
};

std::string joinQuoted(const std::vector<std::string>& names, const char* sep) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += sep;
        out += Quote(names[i]);
    }
    return out;
}

// ", did you mean ...?" for a word that comes close to known names.
std::string suggestion(std::string_view typed, const std::vector<std::string>& known) {
    const std::vector<std::string> close = CloseNames(typed, known);
    // Empty when nothing is close, so callers can append the result without a check.
    if (close.empty()) return "";
    if (close.size() == 1) return ", did you mean " + Quote(close[0]) + "?";
    return ", did you mean one of " + joinQuoted(close, ", ") + "?";
}

// Case matters and an empty text is no bool: "TRUE" and "" give nullopt, which the callers turn
// into an error.
std::optional<bool> parseBool(std::string_view v) {
    if (v == "true" || v == "1" || v == "yes") return true;
    if (v == "false" || v == "0" || v == "no") return false;
    return std::nullopt;
}

std::optional<std::int64_t> parseInt(std::string_view v) {
    std::string_view digits = v;
    // from_chars takes a leading minus but no plus, so one plus is removed by hand: "+5" gives 5,
    // "++5" is refused.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty() || digits[0] == '+') return std::nullopt;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole text must be used up: "12x" stops early and fails, as does a number beyond 64
    // bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return out;
}

// For one command line only: run() adds to the fields and nothing resets them.
class Parser {
public:
    explicit Parser(std::string_view program) : program_(program) {
        // The defaults go in first so that typed flags overwrite them. Entering the root makes
        // path_ non-empty, which every path_.back() relies on.
        conf_ = Defaults();
        enter(Grammar());
    }

    ParsedLine run(const std::vector<std::string>& words) {
        ParsedLine out;
        try {
            readWords(words);
        } catch (const ParseError& e) {
            out.text = e.message;
            return out;
        }
        // The order of the checks matters: help works on an unfinished command and without
        // required flags, but a wrong word or flag has already ended in an error above.
        if (help_) {
            out.action = ParsedLine::Action::Help;
            out.text = helpText();
            return out;
        }
        if (conf_.Version) {
            out.action = ParsedLine::Action::Version;
            return out;
        }
        // A group of commands cannot run by itself; the message lists what may follow it.
        if (!path_.back()->isLeaf()) {
            out.text = expectedCommands();
            return out;
        }
        if (std::string missing = missingFlags(); !missing.empty()) {
            out.text = "missing flags: " + missing;
            return out;
        }
        out.action = ParsedLine::Action::Run;
        out.conf = conf_;
        out.path = pathText();
        out.command = path_.back()->command;
        out.given = given_;
        if (out.command == Command::SettingsOnly) out.text = settingsOnlyNote();
        return out;
    }

private:
    // The flags of outer commands stay in scope, so a global flag may also be typed after the
    // command.
    void enter(const CommandSpec& cmd) {
        path_.push_back(&cmd);
        for (const FlagSpec& f : cmd.flags) scope_.push_back({&f, f.name()});
    }

    // Starts at 1 to leave out the root, so the text is empty while no command has been entered.
    std::string pathText() const {
        std::string out;
        for (size_t i = 1; i < path_.size(); ++i) {
            if (i > 1) out += ' ';
            out += path_[i]->name();
        }
        return out;
    }

    void readWords(const std::vector<std::string>& words) {
        bool flagsEnded = false;
        // The flag readers get i by reference because a flag may take the next word as its value
        // and move i past it.
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (!flagsEnded && w == "--") {
                flagsEnded = true;
            } else if (!flagsEnded && w.size() > 2 && w.compare(0, 2, "--") == 0) {
                longFlag(w, words, i);
            } else if (!flagsEnded && w.size() > 1 && w[0] == '-') {
                shortFlags(w, words, i);
            } else {
                // A lone "-" also comes here, being too short for a flag.
                command(w, flagsEnded);
            }
        }
    }

    // Goes one level down the tree. After "--" no word is matched with a command, so any word
    // there is an unexpected argument.
    void command(const std::string& w, bool afterDashes) {
        if (!afterDashes) {
            for (const CommandSpec& c : path_.back()->children) {
                if (c.name() == w) {
                    enter(c);
                    return;
                }
            }
        }
        std::vector<std::string> known;
        if (!afterDashes)
            for (const CommandSpec& c : path_.back()->children) known.push_back(c.name());
        throw ParseError{"unexpected argument " + w + suggestion(w, known)};
    }

    // Searches from the root's flags inward, so the outer flag wins if two share a name. The
    // pointer is good only until enter() lets scope_ grow.
    const ScopedFlag* findLong(std::string_view name) const {
        for (const ScopedFlag& f : scope_)
            if (f.name == name) return &f;
        return nullptr;
    }

    const ScopedFlag* findShort(char c) const {
        for (const ScopedFlag& f : scope_)
            if (f.spec->shortName == c) return &f;
        return nullptr;
    }

    [[noreturn]] void unknownFlag(const std::string& typed) const {
        // --help is handled by hand and is not in scope_, so it is added here to be suggested too.
        std::vector<std::string> known{"--help"};
        for (const ScopedFlag& f : scope_) known.push_back("--" + f.name);
        throw ParseError{"unknown flag " + typed + suggestion(typed, known)};
    }

    void longFlag(const std::string& w, const std::vector<std::string>& words, size_t& i) {
        // Only the first "=" separates: "--name=a=b" gives the name "name" and the value "a=b".
        // "--name=" gives an empty value, which differs from no value and does not take the next
        // word.
        const size_t eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> value;
        if (eq != std::string::npos) value = w.substr(eq + 1);
        if (name == "help") {
            if (value) setHelp("--help", *value);
            else help_ = true;
            return;
        }
        const ScopedFlag* f = findLong(name);
        if (f == nullptr) unknownFlag(w.substr(0, eq));
        set(*f, value, words, i);
    }

    void shortFlags(const std::string& w, const std::vector<std::string>& words, size_t& i) {
        // Reads letters that share one dash. With x a bool flag and y one that takes a value,
        // "-xyfile" sets x and gives y the value "file".
        for (size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            std::optional<std::string> rest;
            // rest is set only when letters follow, so it is not empty and its first character can
            // be read. Without it, a flag that needs a value takes the next word.
            if (k + 1 < w.size()) rest = w.substr(k + 1);
            if (c == 'h') {
                if (rest && (*rest)[0] == '=') {
                    setHelp("-h", rest->substr(1));
                    return;
                }
                help_ = true;
                continue;
            }
            const ScopedFlag* f = findShort(c);
            if (f == nullptr) unknownFlag(std::string("-") + c);
            if (f->spec->isBool()) {
                if (rest && (*rest)[0] == '=') {
                    set(*f, rest->substr(1), words, i);
                    return;
                }
                set(*f, std::nullopt, words, i);
                continue;
            }
            // A short flag with a value takes the rest of the word, or the next
            // word; "-c=file" is read as "-c file", not as a file named "=file".
            if (rest && (*rest)[0] == '=') rest->erase(0, 1);
            set(*f, rest, words, i);
            return;
        }
    }

    void setHelp(const std::string& typed, const std::string& value) {
        std::optional<bool> b = parseBool(value);
        if (!b)
            throw ParseError{typed + ": bool value must be true, 1, yes, false, 0 or no but got " +
                             Quote(value)};
        // Help once asked for stays on: a later "--help=false" does not cancel it.
        help_ = help_ || *b;
    }

    void set(const ScopedFlag& f, std::optional<std::string> value,
             const std::vector<std::string>& words, size_t& i) {
        const std::string dashed = "--" + f.name;
        // Points at the flag's field in conf_; the pointer's type decides how the value is read.
        FieldPtr p = f.spec->ref(conf_);
        if (auto b = std::get_if<bool*>(&p)) {
            // A bool flag never takes the next word: in "--flag false" the "false" is read as a
            // command.
            if (!value) {
                **b = true;
            } else if (std::optional<bool> v = parseBool(*value)) {
                **b = *v;
            } else {
                throw ParseError{dashed +
                                 ": bool value must be true, 1, yes, false, 0 or no but got " +
                                 Quote(*value)};
            }
            given_.push_back(f.spec);
            return;
        }
        if (!value) {
            if (i + 1 >= words.size()) throw ParseError{dashed + ": expected a value"};
            // The next word is taken whatever it looks like, even with a leading dash. Moving i
            // keeps readWords from reading it again.
            value = words[++i];
        }
        if (auto s = std::get_if<std::string*>(&p)) {
            **s = *value;
        } else {
            // Whatever is neither bool nor string is taken for a 64-bit integer; a new field type
            // needs a branch of its own before this one, or the get_if below yields null.
            std::optional<std::int64_t> v = parseInt(*value);
            if (!v)
                throw ParseError{dashed + ": expected a valid 64 bit int but got " + Quote(*value)};
            **std::get_if<std::int64_t*>(&p) = *v;
        }
        // Reached only when the value was valid. A repeated flag is recorded each time, and its
        // last value stands.
        given_.push_back(f.spec);
    }

    std::string expectedCommands() const {
        const auto& children = path_.back()->children;
        std::vector<std::string> names;
        // At most five names are shown: with seven commands, five and then "...".
        for (size_t i = 0; i < children.size() && i < 5; ++i) names.push_back(children[i].name());
        std::string list = joinQuoted(names, ",  ");
        if (children.size() > 5) list += ",  ...";
        return (children.size() == 1 ? "expected " : "expected one of ") + list;
    }

    std::string missingFlags() const {
        std::vector<std::string> missing;
        // Covers the whole path, so required flags of outer commands count too. A flag with a
        // default is not missing.
        for (const CommandSpec* cmd : path_) {
            for (const FlagSpec& f : cmd->flags) {
                if (!f.required || f.def != nullptr) continue;
                // Flags are compared by address, so f must be a reference into the grammar; a copy
                // would never be found.
                if (std::find(given_.begin(), given_.end(), &f) != given_.end()) continue;
                missing.push_back("--" + f.name() + "=STRING");
            }
        }
        // Sorted so that the message does not depend on the order of the grammar.
        std::sort(missing.begin(), missing.end());
        std::string out;
        for (size_t i = 0; i < missing.size(); ++i) {
            if (i) out += ", ";
            out += missing[i];
        }
        return out;
    }

    // Defined further down, after the column helpers it uses.
    std::string helpText() const;

    // What a settings-only leaf is for, in place of running it.
    std::string settingsOnlyNote() const {
        const CommandSpec& leaf = *path_.back();
        // The section's place in the settings file: the yamlKey of each command on the path,
        // joined with dots, without the root.
        std::string section;
        for (size_t i = 1; i < path_.size(); ++i)
            section += (i > 1 ? "." : "") + std::string(path_[i]->yamlKey);
        return Sprintf("%s не команда, а раздел настроек (%s): их читают команды %s, когда "
                       "секреты берутся из Vault (--use-vault), из файла настроек, раздел %s. "
                       "Настройки раздела: %s %s --help",
                       pathText(), leaf.help, leaf.readBy ? leaf.readBy : "", section, program_,
                       pathText());
    }

    std::string program_;
    GlobalConf conf_;
    // The commands entered, from the root at index 0 to the current one.
    std::vector<const CommandSpec*> path_;
    std::vector<ScopedFlag> scope_;
    // In the order typed, repeats included.
    std::vector<const FlagSpec*> given_;
    bool help_ = false;
};

// ---- help ---------------------------------------------------------------

std::string flagLabel(const FlagSpec& f) {
    // Four spaces take the room of "-x, ", so long names line up with or without a short one.
    std::string label = f.shortName ? std::string("-") + f.shortName + ", " : "    ";
    label += "--" + f.name();
    if (f.isInt()) label += "=INT";
    else if (!f.isBool()) label += "=STRING";
    return label;
}

std::string flagNote(const FlagSpec& f) {
    // Defaults of bool flags and empty defaults are not shown. A required flag is marked only when
    // it has no default, the same rule as in missingFlags.
    if (f.def != nullptr && !f.isBool() && f.def[0] != '\0')
        return " (по умолчанию: " + std::string(f.def) + ")";
    if (f.required && f.def == nullptr) return " (обязательный)";
    return "";
}

// Widths are counted in characters, since a Cyrillic letter takes two bytes. With labels of 5 and
// 9 characters, 7 and 3 spaces follow, and the second column starts at the same place.
void appendColumns(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, Utf8Length(r.first));
    for (const auto& r : rows) {
        out += "  " + r.first + std::string(width - Utf8Length(r.first) + 3, ' ') + r.second;
        out += '\n';
    }
}

// Lists only commands that can be chosen to the end, each under its full name from the starting
// point; groups give just their part of the name.
void collectLeaves(const CommandSpec& cmd, const std::string& prefix,
                   std::vector<std::pair<std::string, std::string>>& rows) {
    for (const CommandSpec& c : cmd.children) {
        std::string name = prefix.empty() ? c.name() : prefix + " " + c.name();
        if (c.isLeaf()) rows.push_back({name, c.help});
        else collectLeaves(c, name, rows);
    }
}

std::string Parser::helpText() const {
    const CommandSpec& here = *path_.back();
    std::string usage = program_;
    if (!pathText().empty()) usage += " " + pathText();
    std::string out = "Использование: " + usage;
    out += here.isLeaf() ? " [флаги]\n" : " <команда> [флаги]\n";
    if (here.help[0] != '\0') out += "\n" + std::string(here.help) + "\n";

    for (size_t i = 0; i < path_.size(); ++i) {
        const CommandSpec& cmd = *path_[i];
        std::vector<std::pair<std::string, std::string>> rows;
        // The root's table gets the help row by hand, so it is not empty even if the root has no
        // flags.
        if (i == 0) rows.push_back({"-h, --help", kHelpFlagHelp});
        for (const FlagSpec& f : cmd.flags) rows.push_back({flagLabel(f), f.help + flagNote(f)});
        if (rows.empty()) continue;
        out += i == 0 ? "\nФлаги:\n" : "\nФлаги команды «" + [&] {
            std::string p;
            // The heading names the path only as far as this level, the command that owns these
            // flags.
            for (size_t k = 1; k <= i; ++k) p += (k > 1 ? " " : "") + path_[k]->name();
            return p;
        }() + "»:\n";
        appendColumns(out, rows);
    }

    if (!here.isLeaf()) {
        std::vector<std::pair<std::string, std::string>> rows;
        collectLeaves(here, "", rows);
        out += "\nКоманды:\n";
        appendColumns(out, rows);
        out += "\nСправка по команде: " + usage + " <команда> --help\n";
    }
    return out;
}

}  // namespace

// Counts the bytes that do not continue a character (10xxxxxx): "яb" is three bytes and gives 2.
size_t Utf8Length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Cuts at either kind of slash on every platform and keeps an extension: "C:\bin\x.exe" gives
// "x.exe".
std::string ProgramName(std::string_view argv0) {
    size_t cut = argv0.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1));
}

// words must not include the program's own name, as the first word is already read as a command or
// flag.
ParsedLine ParseCommandLine(const std::vector<std::string>& words, std::string_view program) {
    return Parser(program).run(words);
}

std::vector<std::string> DroppedFlags(const ParsedLine& line, const GlobalConf& loaded) {
    // Copies, because ref() hands out pointers to fields that can be written, and both arguments
    // are const.
    GlobalConf typed = line.conf, file = loaded;
    std::vector<std::string> out;
    for (const FlagSpec* f : line.given) {
        const std::string name = "--" + f->name();
        if (std::find(out.begin(), out.end(), name) != out.end()) continue;
        const FieldPtr kept = f->ref(file);
        // Both pointers come from the same flag's ref(), so they have the same type and std::get
        // fits. A flag typed as 5 is left out when the file also says 5.
        const bool differs = std::visit(
            [&kept](auto* value) { return *value != *std::get<decltype(value)>(kept); },
            f->ref(typed));
        if (differs) out.push_back(name);
    }
    return out;
}

// Meant for a non-empty list; an empty one would still give the sentence, with no names in it.
std::string DroppedFlagsWarning(const std::vector<std::string>& flags, const std::string& path) {
    std::string names;
    for (const std::string& f : flags) names += (names.empty() ? "" : ", ") + f;
    return "Флаги командной строки, указанные вместе с файлом настроек, не применены: " + names +
           " (все настройки берутся из файла " + path + ")";
}

}  // namespace velmor::config

// The command-line parser and the help text, both driven by the grammar table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/grammar.h"

namespace velmor::config {

struct ParsedLine {
    enum class Action {
        Run,      // conf and path are filled
        Help,     // text holds the help to print on the standard output
        Version,  // the version was asked for
        Fail,     // text holds the error message (without the program name)
    };
    Action action = Action::Fail;
    GlobalConf conf;
    std::string path;  // command words joined by single blanks
    Command command = Command::None;  // what the leaf runs
    std::string text;
    std::vector<const FlagSpec*> given;  // the flags the line set, in its order
};

// Reads the words that follow the program name. program is the name shown in
// the usage line of the help.
ParsedLine ParseCommandLine(const std::vector<std::string>& words, std::string_view program);

// The flags of the line (each as --name) whose values a configuration file
// replaced: given on the line, and holding another value in loaded.
std::vector<std::string> DroppedFlags(const ParsedLine& line, const GlobalConf& loaded);

// The warning line that names them; path is the configuration file.
std::string DroppedFlagsWarning(const std::vector<std::string>& flags, const std::string& path);

// The last element of the program's path as it was started.
std::string ProgramName(std::string_view argv0);

// Length in characters of a UTF-8 text.
size_t Utf8Length(std::string_view s);

}  // namespace velmor::config

// The one declaration of the settings grammar. The command-line parser, the
// help text and the YAML reader all walk this table; none keeps a list of its
// own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace velmor::config {

// Where a setting lives in the record.
using FieldPtr = std::variant<std::string*, bool*, std::int64_t*>;
using FieldRef = FieldPtr (*)(GlobalConf&);

struct FlagSpec {
    const char* field;    // field name in the record, e.g. "DirScan"
    const char* yamlKey;  // key in the YAML file
    char shortName;       // 0 when the flag has no short form
    const char* def;      // default as text; nullptr when the field starts empty
    bool required;        // must be given on the command line unless it has a default
    const char* help;
    FieldRef ref;

    std::string name() const;  // flag name, from the field name
    bool isBool() const;
    bool isInt() const;
};

// What a command leaf runs. Every leaf of the table names its command, and
// the program runs that command's handler (src/main.cpp names a handler for
// every one, or the build fails). A settings-only leaf declares settings
// that other commands read from the configuration file; run on its own it
// only tells that there is no such command.
enum class Command {
    None,  // not a leaf
    SettingsOnly,
    NextcloudUpload,
    NextcloudList,
    NextcloudDownload,
    S3Upload,
    S3List,
    S3Download,
    Publication,
    RacCreatedb,
    OnecCreatedb,
    SqlExecFile,
    SqlExecQuery,
    VaultServerSecrets,
};

struct CommandSpec {
    const char* field;    // group field in the record, e.g. "S3"; empty for the top level
    const char* yamlKey;  // key of the group's mapping in the YAML file
    const char* help;
    std::vector<FlagSpec> flags;
    std::vector<CommandSpec> children;
    Command command = Command::None;  // a leaf's command
    // A settings-only leaf: the commands that read its settings.
    const char* readBy = nullptr;

    std::string name() const;  // command name, from the field name
    bool isLeaf() const { return children.empty(); }
};

// The top level: its flags are accepted anywhere, its children are the commands.
const CommandSpec& Grammar();

// The help flag has no field in the record.
inline constexpr const char* kHelpFlagHelp = "Show context-sensitive help.";

// Command and flag names from field names: DirScan -> dir-scan,
// NextcloudURL -> nextcloud-url, SQLPassword -> sql-password, S3 -> s-3.
std::string NameFromField(std::string_view field);

// A record with every field at its default.
GlobalConf Defaults();

}  // namespace velmor::config

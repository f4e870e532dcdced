// Reading the YAML configuration file into the settings record.
//
// The file is read into a small tree of nodes with libyaml's event parser
// (so that every node keeps its line and column), and the tree is decoded by
// walking the grammar table: a key that the table lists sets its field or
// descends into its group; other keys are ignored, and named to the caller
// with the known key that they come closest to.
//
// One file may hold two layouts side by side: the whole record, and the Vault
// group at the top level. Each reader passes over the other layout's keys, yet
// still looks into them for mistyped keys, so that either reader finds the
// same unknown keys in a file.
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <unordered_map>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/grammar.h"
#include "base/console.h"
#include "base/edit_distance.h"
#include "base/platform.h"
#include "base/secrets.h"
#include "base/strings.h"

namespace velmor::config {

namespace {

// A configuration file is a few kilobytes; a file larger than this is not
// one. The cap also bounds the memory of the node tree (about a hundred
// bytes per node, at most one node per two bytes of input).
constexpr std::int64_t kMaxConfigBytes = 1LL << 20;
// The record nests three levels deep. Deeper documents are refused early:
// libyaml's scanner slows down quadratically with the nesting depth.
constexpr size_t kMaxDepth = 256;

// One node of the document, kept small: a settings file of the largest size
// allowed may hold half a million of them.
struct Node {
    enum class Kind : std::uint8_t { Scalar, Mapping, Sequence } kind = Kind::Scalar;
    enum class Tag : std::uint8_t { None, Null, Other } tag = Tag::None;  // explicit tag
    bool plain = false;         // a plain (unquoted) scalar
    std::uint32_t line = 0, column = 0;
    std::string value;          // scalars
    std::vector<size_t> items;  // mappings: key, value, key, value...; sequences: items
};

struct DecodeError {
    std::string message;
};

std::string position(size_t line, size_t column) {
    return "строка " + std::to_string(line + 1) + ", столбец " + std::to_string(column + 1);
}

[[noreturn]] void fail(const Node& n, const std::string& what) {
    throw DecodeError{"yaml: " + position(n.line, n.column) + ": " + what};
}

// libyaml's parser and one event, each released by its destructor on every
// path out.
class Parser {
public:
    Parser() {
        if (!yaml_parser_initialize(&p_)) throw DecodeError{"yaml: нет памяти для разбора"};
    }
    ~Parser() { yaml_parser_delete(&p_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    yaml_parser_t* get() { return &p_; }

private:
    yaml_parser_t p_;
};

class Event {
public:
    // The next event of the stream; a syntax error throws.
    explicit Event(Parser& parser) {
        if (!yaml_parser_parse(parser.get(), &ev_)) throw DecodeError{message(*parser.get())};
    }
    ~Event() { yaml_event_delete(&ev_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    const yaml_event_t& operator*() const { return ev_; }
    const yaml_event_t* operator->() const { return &ev_; }

private:
    static std::string message(const yaml_parser_t& p) {
        std::string msg = "yaml: " + position(p.problem_mark.line, p.problem_mark.column) + ": ";
        msg += p.problem ? p.problem : "ошибка разбора";
        if (p.context)
            msg += " (" + std::string(p.context) + ", " +
                   position(p.context_mark.line, p.context_mark.column) + ")";
        return msg;
    }

    yaml_event_t ev_;
};

// The document as a flat list of nodes; children refer to nodes by index, so
// neither building nor dropping a deeply nested document recurses.
class Document {
public:
    // Returns the root's index, or nothing for an empty stream. A key given
    // twice in one mapping is an error in every mapping of the document,
    // whether or not the settings read it.
    std::optional<size_t> parse(const std::string& text) {
        Parser parser;
        yaml_parser_set_input_string(parser.get(),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        std::optional<size_t> root;
        struct Open {
            size_t node;
            KeySet keys;  // mappings: the keys given so far
        };
        std::vector<Open> open;  // mappings and sequences being filled
        std::map<std::string, size_t> anchors;
        for (bool done = false; !done;) {
            Event ev(parser);
            std::optional<size_t> added;
            const yaml_mark_t mark = ev->start_mark;
            switch (ev->type) {
                case YAML_STREAM_END_EVENT:
                case YAML_DOCUMENT_END_EVENT:  // only the first document counts
                    done = true;
                    break;
                case YAML_SCALAR_EVENT: {
                    Node n = at(Node::Kind::Scalar, mark);
                    n.value.assign(reinterpret_cast<const char*>(ev->data.scalar.value),
                                   ev->data.scalar.length);
                    if (const auto* tag = reinterpret_cast<const char*>(ev->data.scalar.tag))
                        n.tag = std::string_view(tag) == "tag:yaml.org,2002:null" ? Node::Tag::Null
                                                                                 : Node::Tag::Other;
                    n.plain = ev->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                    added = add(std::move(n), ev->data.scalar.anchor, anchors);
                    break;
                }
                case YAML_MAPPING_START_EVENT:
                case YAML_SEQUENCE_START_EVENT: {
                    bool map = ev->type == YAML_MAPPING_START_EVENT;
                    Node n = at(map ? Node::Kind::Mapping : Node::Kind::Sequence, mark);
                    yaml_char_t* anchor =
                        map ? ev->data.mapping_start.anchor : ev->data.sequence_start.anchor;
                    added = add(std::move(n), anchor, anchors);
                    break;
                }
                case YAML_MAPPING_END_EVENT:
                case YAML_SEQUENCE_END_EVENT:
                    open.pop_back();
                    break;
                case YAML_ALIAS_EVENT: {
                    auto it = anchors.find(reinterpret_cast<const char*>(ev->data.alias.anchor));
                    if (it == anchors.end())
                        throw DecodeError{"yaml: " + position(mark.line, mark.column) +
                                          ": неизвестная ссылка (alias)"};
                    added = it->second;
                    break;
                }
                default:
                    break;
            }
            if (!added) continue;
            if (open.empty()) {
                root = *added;
            } else {
                Open& parent = open.back();
                Node& p = nodes_[parent.node];
                if (p.kind == Node::Kind::Mapping && p.items.size() % 2 == 0)
                    checkKey(parent.keys, *added, mark);
                p.items.push_back(*added);
            }
            if (ev->type == YAML_MAPPING_START_EVENT || ev->type == YAML_SEQUENCE_START_EVENT)
                open.push_back({*added, keySet()});
            if (open.size() > kMaxDepth)
                throw DecodeError{"yaml: " + position(mark.line, mark.column) +
                                  ": слишком глубокая вложенность"};
        }
        return root;
    }

    const Node& at(size_t i) const { return nodes_[i]; }

private:
    size_t add(Node n, yaml_char_t* anchor, std::map<std::string, size_t>& anchors) {
        nodes_.push_back(std::move(n));
        if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = nodes_.size() - 1;
        return nodes_.size() - 1;
    }

    static Node at(Node::Kind kind, const yaml_mark_t& mark) {
        Node n;
        n.kind = kind;
        n.line = static_cast<std::uint32_t>(mark.line);
        n.column = static_cast<std::uint32_t>(mark.column);
        return n;
    }

    // The scalar keys of one open mapping, compared by their text, each with
    // the line where it was given.
    struct SameText {
        const std::deque<Node>* nodes;
        size_t operator()(size_t i) const { return std::hash<std::string>{}((*nodes)[i].value); }
        bool operator()(size_t a, size_t b) const { return (*nodes)[a].value == (*nodes)[b].value; }
    };
    using KeySet = std::unordered_map<size_t, std::uint32_t, SameText, SameText>;

    KeySet keySet() const { return KeySet(0, SameText{&nodes_}, SameText{&nodes_}); }

    // A scalar key already given in the same mapping is an error, at the
    // place where it is given again.
    void checkKey(KeySet& keys, size_t key, const yaml_mark_t& mark) const {
        const Node& n = nodes_[key];
        if (n.kind != Node::Kind::Scalar) return;
        auto [it, fresh] = keys.emplace(key, static_cast<std::uint32_t>(mark.line));
        if (!fresh)
            throw DecodeError{"yaml: " + position(mark.line, mark.column) + ": ключ " +
                              Quote(n.value) + " уже задан в строке " +
                              std::to_string(it->second + 1)};
    }

    std::deque<Node> nodes_;  // grows without moving what it holds
};

bool isNull(const Node& n) {
    if (n.kind != Node::Kind::Scalar) return false;
    if (n.tag == Node::Tag::Null) return true;
    if (!n.plain || n.tag != Node::Tag::None) return false;
    return n.value.empty() || n.value == "~" || n.value == "null" || n.value == "Null" ||
           n.value == "NULL";
}

const char* kindName(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Mapping: return "словарь";
        case Node::Kind::Sequence: return "список";
        default: return "значение";
    }
}

std::string describe(const Node& n) {
    if (n.kind == Node::Kind::Scalar) return "значение " + Quote(n.value);
    return kindName(n);
}

std::optional<bool> yamlBool(const Node& n) {
    if (!n.plain) return std::nullopt;
    static const char* const yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                      "on",   "On",   "ON",   "y",   "Y"};
    static const char* const no[] = {"false", "False", "FALSE", "no", "No", "NO",
                                     "off",   "Off",   "OFF",   "n",  "N"};
    for (const char* v : yes)
        if (n.value == v) return true;
    for (const char* v : no)
        if (n.value == v) return false;
    return std::nullopt;
}

std::optional<std::int64_t> yamlInt(const Node& n) {
    if (!n.plain) return std::nullopt;
    std::string_view v = n.value;
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
        base = v[1] == 'x' ? 16 : 8;
        v.remove_prefix(2);
    }
    if (v.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative && magnitude > maxPositive) return std::nullopt;
    if (negative && magnitude > maxPositive + 1) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

class Decoder {
public:
    Decoder(const Document& doc, GlobalConf& conf, std::vector<UnknownKey>& unknown)
        : doc_(doc), conf_(conf), unknown_(unknown) {}

    // Decodes the mapping at index into the group cmd. The keys of beside,
    // the other layout's group at the same level, set nothing but are looked
    // into for unknown keys. With set false the mapping is only looked into:
    // nothing is set, and nothing but a repeated key is an error there.
    void group(const CommandSpec& cmd, size_t index, bool set = true,
               const CommandSpec* beside = nullptr) {
        const Node& n = doc_.at(index);
        if (isNull(n)) return;
        if (n.kind != Node::Kind::Mapping) {
            if (!set) return;
            fail(n, "ожидался словарь ключей группы, а получено " + describe(n));
        }
        for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
            const Node& key = doc_.at(n.items[i]);
            if (key.kind != Node::Kind::Scalar) continue;
            const size_t value = n.items[i + 1];
            if (const FlagSpec* f = flagFor(cmd, key.value)) {
                if (set) field(*f, doc_.at(value));
            } else if (const CommandSpec* c = childFor(cmd, key.value)) {
                group(*c, value, set);
            } else if (beside && flagFor(*beside, key.value)) {
                // a setting of the other layout, read by the other reader
            } else if (const CommandSpec* o = beside ? childFor(*beside, key.value) : nullptr) {
                group(*o, value, false);
            } else {
                unknown_.push_back({key.value, key.line + 1, nearest(key.value, cmd, beside)});
            }
        }
    }

private:
    static const FlagSpec* flagFor(const CommandSpec& cmd, const std::string& key) {
        for (const FlagSpec& f : cmd.flags)
            if (key == f.yamlKey) return &f;
        return nullptr;
    }
    static const CommandSpec* childFor(const CommandSpec& cmd, const std::string& key) {
        for (const CommandSpec& c : cmd.children)
            if (key == c.yamlKey) return &c;
        return nullptr;
    }

    // The known key of this level that the unknown one comes closest to. The
    // keys are sorted, so that a tie goes the same way whichever layout reads.
    static std::string nearest(const std::string& key, const CommandSpec& cmd,
                               const CommandSpec* beside) {
        std::vector<std::string> known;
        for (const CommandSpec* g : {&cmd, beside}) {
            if (!g) continue;
            for (const FlagSpec& f : g->flags) known.emplace_back(f.yamlKey);
            for (const CommandSpec& c : g->children) known.emplace_back(c.yamlKey);
        }
        std::sort(known.begin(), known.end());
        return NearestName(key, known);
    }

    void field(const FlagSpec& f, const Node& n) {
        if (isNull(n)) return;
        const std::string key = Quote(f.yamlKey);
        if (n.kind != Node::Kind::Scalar)
            fail(n, "ключ " + key + " ожидает одно значение, а получен " + kindName(n));
        FieldPtr p = f.ref(conf_);
        if (auto s = std::get_if<std::string*>(&p)) {
            **s = n.value;
        } else if (auto b = std::get_if<bool*>(&p)) {
            std::optional<bool> v = yamlBool(n);
            if (!v) fail(n, "ключ " + key + " ожидает true или false, а получено " + Quote(n.value));
            **b = *v;
        } else {
            std::optional<std::int64_t> v = yamlInt(n);
            if (!v) fail(n, "ключ " + key + " ожидает целое число, а получено " + Quote(n.value));
            **std::get_if<std::int64_t*>(&p) = *v;
        }
    }

    const Document& doc_;
    GlobalConf& conf_;
    std::vector<UnknownKey>& unknown_;
};

const CommandSpec& vaultGroup() {
    for (const CommandSpec& c : Grammar().children)
        if (std::string(c.field) == "Vault") return c;
    throw std::logic_error("the grammar has no Vault group");
}

// Reads the file and decodes it from the given group of the grammar, with the
// other layout beside it at the top level.
Result<GlobalConf> decodeFile(const std::string& path, const CommandSpec& top,
                              const CommandSpec& beside, std::vector<UnknownKey>* unknown) {
    Result<std::string> content = platform::ReadFile(path, kMaxConfigBytes);
    if (content.err) return {{}, content.err};
    GlobalConf conf;
    std::vector<UnknownKey> found;
    try {
        Document doc;
        if (std::optional<size_t> root = doc.parse(content.value))
            Decoder(doc, conf, found).group(top, *root, true, &beside);
    } catch (const DecodeError& e) {
        return {{}, Errorf("в файле %q: %w", path, Error::New(e.message))};
    }
    if (unknown) *unknown = std::move(found);
    return {conf, {}};
}

}  // namespace

std::string MissingConfigWarning(const std::string& path) {
    return "Файл настроек " + path + " не найден: работаем с флагами командной строки";
}

std::string UnknownKeyWarning(const UnknownKey& k) {
    std::string text = "Неизвестный ключ " + Quote(k.key) + " в строке " + std::to_string(k.line) +
                       " файла настроек пропущен";
    if (!k.nearest.empty()) text += ", возможно, имелся в виду " + Quote(k.nearest);
    return text;
}

Result<GlobalConf> GetAllConf(const std::string& path, std::vector<UnknownKey>* unknown) {
    return decodeFile(path, Grammar(), vaultGroup(), unknown);
}

Result<Vault> GetVaultConf(const std::string& path, std::vector<UnknownKey>* unknown) {
    Result<GlobalConf> r = decodeFile(path, vaultGroup(), Grammar(), unknown);
    return {r.value.Vault, r.err};
}

void HidePasswords(const GlobalConf& c) {
    for (const std::string* p :
         {&c.Nextcloud.Password, &c.S3.SecretKey, &c.Rac.ClusterPass, &c.Rac.Createdb.DbPass,
          &c.Onec.ClusterPass, &c.Onec.Createdb.DbPass, &c.Sql.SQLPassword, &c.Vault.SecretId})
        HideSecret(*p);
}

Result<LoadedFile> LoadConf(GlobalConf& conf) {
    const std::string path = conf.ConfigFile;
    if (path.empty()) return {};
    if (!platform::Exists(TrimSpace(path)).value) {
        LoadedFile none;
        none.missing = true;
        return {none, {}};
    }
    std::vector<UnknownKey> unknown;
    Result<GlobalConf> loaded = GetAllConf(path, &unknown);
    if (loaded.err) return {{}, loaded.err};
    conf = loaded.value;
    conf.ConfigFile = path;
    return {{true, false, std::move(unknown)}, {}};
}

}  // namespace velmor::config

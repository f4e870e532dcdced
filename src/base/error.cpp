/*
 * Errors are immutable nodes behind shared handles: a null handle means no error, and each node
 * holds its cause as another such handle. Copies share a node, and changing one property builds a
 * new node with the other fields carried over. Format flattens the cause's text into the new text
 * once, while kind and wait are searched for down the causes at each read.
 */
#include "base/error.h"

#include <cstdio>

namespace velmor {

// The initialisers below fill these fields by position, so their order matters.
struct Error::Node {
    std::string text;
    Error cause;
    ErrorKind kind = ErrorKind::Other;
    std::optional<std::int64_t> retryAfter;
    bool alone = false;
};

Error Error::New(std::string text) {
    Error e;
    e.node_ = std::make_shared<const Node>(Node{std::move(text), Error(), ErrorKind::Other, std::nullopt});
    return e;
}

const std::string& Error::text() const {
    // The result is a reference, so the empty case needs a string that outlives the call.
    static const std::string empty;
    return node_ ? node_->text : empty;
}

ErrorKind Error::kind() const {
    // Other counts as unset, so As(ErrorKind::Other) uncovers the cause's kind rather than hiding
    // it.
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get())
        if (n->kind != ErrorKind::Other) return n->kind;
    return ErrorKind::Other;
}

Error Error::As(ErrorKind kind) const {
    if (!node_) return *this;
    Error e;
    // The new node takes over the original's cause, not the original itself, so the chain grows no
    // longer.
    e.node_ = std::make_shared<const Node>(
        Node{node_->text, node_->cause, kind, node_->retryAfter, node_->alone});
    return e;
}

std::optional<std::int64_t> Error::retryAfter() const {
    // Presence decides, not the value: a wait of 0 ends the search too.
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get())
        if (n->retryAfter) return n->retryAfter;
    return std::nullopt;
}

Error Error::WithRetryAfter(std::optional<std::int64_t> seconds) const {
    if (!node_ || !seconds) return *this;
    Error e;
    e.node_ = std::make_shared<const Node>(
        Node{node_->text, node_->cause, node_->kind, seconds, node_->alone});
    return e;
}

bool Error::standsAlone() const { return node_ && node_->alone; }

Error Error::Alone() const {
    if (!node_) return *this;
    Error e;
    e.node_ = std::make_shared<const Node>(
        Node{node_->text, node_->cause, node_->kind, node_->retryAfter, true});
    return e;
}

std::string Quote(std::string_view s) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up pass through instead of comparing as negative and
    // being escaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {
std::string argText(const Error::Arg& a) {
    if (auto s = std::get_if<std::string_view>(&a)) return std::string(*s);
    if (auto i = std::get_if<std::int64_t>(&a)) return std::to_string(*i);
    return std::get<Error>(a).text();
}
}  // namespace

Error Error::Format(std::string_view fmt, const std::vector<Arg>& args) {
    std::string out;
    Error cause;
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        // A percent sign at the very end has no verb and is kept as text.
        if (c != '%' || i + 1 == fmt.size()) {
            out += c;
            continue;
        }
        char verb = fmt[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        // Arguments left over after the last verb are ignored.
        const Arg& a = args[next++];
        switch (verb) {
            case 'q': out += Quote(argText(a)); break;
            case 'w':
                // With several %w the last Error becomes the cause; an argument of another type
                // adds only its text.
                if (auto e = std::get_if<Error>(&a)) cause = *e;
                out += argText(a);
                break;
            default: out += argText(a); break;
        }
    }
    Error e;
    e.node_ = std::make_shared<const Node>(Node{std::move(out), cause, ErrorKind::Other, std::nullopt});
    return e;
}

}  // namespace velmor

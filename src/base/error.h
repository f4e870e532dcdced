// Errors are values: a text, a kind and, optionally, the error it wraps.
//
// Texts are built from Go-style format strings:
//   %s  a text (or an integer, or an error's text)
//   %d  a decimal integer
//   %q  a text in double quotes, backslashes and quotes escaped
//   %w  the wrapped cause's own text; the cause is kept in the chain
//   %%  a percent sign
// A wrapping layer's text already holds its cause's text, so the text that
// finally reaches the error log is the whole chain.
//
// The kind says what failed, for decisions that must not read texts: a
// retry (only the network and a server's passing trouble are worth another
// try), the wording of a failure. A wrapping error has its cause's kind
// unless it is given one of its own; so it has the wait that a server asked
// for before another try.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmor {

enum class ErrorKind {
    Other,          // nothing more is known
    Network,        // no complete answer: connection, TLS, a broken or stalled transfer
    Refused,        // the server answered and said no (a 4xx status)
    ServerTrouble,  // the server's passing trouble (5xx, 429): worth another try
    LocalFile,      // the local file: it cannot be read, or it changed meanwhile
    Interrupted,    // a stop request (Ctrl+C, SIGTERM, the console closing)
};

class Error {
public:
    Error() = default;  // no error

    static Error New(std::string text);

    explicit operator bool() const { return node_ != nullptr; }
    // The whole text, causes included; empty when there is no error.
    const std::string& text() const;
    // The error's own kind, else the nearest one down its chain of causes.
    ErrorKind kind() const;
    // The same error with a kind of its own.
    Error As(ErrorKind kind) const;

    // The wait, in seconds, that the server asked for before another try
    // (its Retry-After): the error's own, else the nearest one down its chain
    // of causes; none when no server named one.
    std::optional<std::int64_t> retryAfter() const;
    // The same error with the server's requested wait; unchanged without one.
    Error WithRetryAfter(std::optional<std::int64_t> seconds) const;

    // Whether the text is the whole message for the user, so that a command
    // handler shows it as it is instead of putting its own sentence before
    // it (a failed lookup on this host is told in the lookup's own words).
    // The error's own mark: an error that wraps such a one has words of its
    // own and does not stand alone unless marked.
    bool standsAlone() const;
    // The same error, standing alone.
    Error Alone() const;

    // Builds an error from a format string (see the file comment).
    using Arg = std::variant<std::string_view, std::int64_t, Error>;
    static Error Format(std::string_view fmt, const std::vector<Arg>& args);

private:
    struct Node;
    std::shared_ptr<const Node> node_;
};

namespace detail {
inline Error::Arg toArg(const Error& e) { return e; }
inline Error::Arg toArg(std::string_view s) { return s; }
inline Error::Arg toArg(const std::string& s) { return std::string_view(s); }
inline Error::Arg toArg(const char* s) { return std::string_view(s); }
template <class T>
    requires std::is_integral_v<T>
Error::Arg toArg(T v) { return static_cast<std::int64_t>(v); }
}  // namespace detail

template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
    return Error::Format(fmt, {detail::toArg(args)...});
}

// Formats like Errorf but returns the text only (%w inserts the error's text).
template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
    return Error::Format(fmt, {detail::toArg(args)...}).text();
}

// A text in double quotes with backslashes, quotes and control characters escaped.
std::string Quote(std::string_view s);

// A result together with an error value.
template <class T>
struct Result {
    T value{};
    Error err;
};

}  // namespace velmor

// Small text helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor {

// The text with white space (ASCII and Unicode) removed at both ends.
std::string TrimSpace(std::string_view s);

// The text in upper case (ASCII letters and Cyrillic).
std::string ToUpper(std::string_view s);

// How much of a foreign text (a server's answer body) a message shows.
inline constexpr size_t kShownTextBytes = 64 * 1024;

// The first bytes of a text that arrives in pieces, and how long it was in
// all: a huge answer body is neither kept whole nor shown whole.
class TextHead {
public:
    explicit TextHead(size_t limit = kShownTextBytes) : limit_(limit) {}
    void Append(std::string_view piece);
    // The kept bytes, ending on a whole UTF-8 character, and when the text
    // was longer a last line that says how much of it is shown.
    std::string Text() const;

private:
    size_t limit_;
    std::string head_;
    std::uint64_t total_ = 0;
};

// The text as TextHead shows it.
std::string CutText(std::string_view text, size_t limit = kShownTextBytes);

}  // namespace velmor

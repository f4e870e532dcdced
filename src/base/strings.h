// Small text helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// The text with white space (ASCII and Unicode) removed at both ends.
std::string TrimSpace(std::string_view s);

// The text in upper case (ASCII letters and Cyrillic).
std::string ToUpper(std::string_view s);

// "2024/05/01 06:00:01": seconds since 1970 (UTC) in local time, as the log
// lines write it. For one thread at a time (localtime's shared buffer).
std::string LocalTimeText(std::int64_t utcSeconds);

// Whether two texts are equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// Replaces every occurrence of from (non-empty) in s with to, left to right.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

// The text cut at every sep; an empty text gives one empty item.
std::vector<std::string> Split(std::string_view s, char sep);

// Appends the code point cp in UTF-8.
void AppendUTF8(std::string& out, char32_t cp);

// The text of an XML element or attribute with XML's five named entities and
// its character references (&#NNN;, &#xHH;) decoded; anything else, an
// unknown entity or a reference to no character included, stays as written.
std::string DecodeXmlText(std::string_view s);

// The text with every "%" followed by two hex digits turned into that byte;
// any other "%" stays as written.
std::string PercentDecode(std::string_view s);

// One element of an XML text as FindElements finds it: what lies between its
// start and end tags as written (entities not decoded), and whether it was
// written as one empty-element tag (<a/>).
struct XmlElement {
    std::string_view inner;
    bool selfClosing = false;
};

// The elements of an XML text whose local name is localName, under any
// namespace prefix or none (<d:href>, <D:href>, <href xmlns="DAV:">), in the
// order they start. An element ends at the first end tag of its own
// qualified name, and the search goes on after it: an element of that name
// inside one found is not found again. The text is read as a server's short
// answers are written, without comments, CDATA sections or a ">" inside an
// attribute's value; a start tag without its end ends the search.
std::vector<XmlElement> FindElements(std::string_view xml, std::string_view localName);

// The text of the first element whose local name is localName (as
// FindElements finds it), entities decoded; empty when there is none.
std::string ElementText(std::string_view xml, std::string_view localName);

// How a text from outside (an object's key, a server's message or answer,
// a header) is shown in a log line or on the console, so that it can never
// pass for lines of our own nor steer the terminal: control characters (C0,
// DEL and C1, the escape character among them), the Unicode line and
// paragraph separators, the marks that turn the direction of the text, and
// bytes that are no UTF-8 are written as escapes: "\n", "\r", "\t", "\x1b",
// "\u009b", "\u2028", "\xff". Everything else stays as it is, the backslash
// too (a Windows path reads as written).
//
// With LineBreaks::Keep, for a text of several lines (a server's answer
// body, a message of ours), a line feed stays a line break (a carriage
// return before it is dropped) and a tab stays a tab. Either way the result
// is left as it is when shown again.
enum class LineBreaks { Escape, Keep };
std::string ShownText(std::string_view text, LineBreaks breaks = LineBreaks::Escape);

// UTF-8 to UTF-16 (the wide text of ODBC and of Win32, two bytes per unit);
// a byte that does not begin a well-formed UTF-8 sequence becomes U+FFFD.
std::u16string ToUTF16(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string FromUTF16(std::u16string_view utf16);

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

/*
 * Converts, trims, cuts, escapes and searches text held as UTF-8 bytes. Ill-formed input is not
 * reported as an error: depending on the function its bytes are kept, escaped or replaced with
 * U+FFFD. TrimSpace, ToUpper and ShownText share one lenient decoder, while ToUTF16 has a stricter
 * one of its own; AppendUTF8 is the common encoder. The XML functions step through the text with
 * nextElement, which hands its position from one call to the next.
 */
#include "base/strings.h"

#include <charconv>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>

namespace velmor {

namespace {

// Decodes the UTF-8 character at s[i]; returns its length (1 for a bad byte).
size_t decode(std::string_view s, size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length; 0 marks a stray continuation byte or an
    // impossible lead. For D0 B6, 0xD0 >> 5 is 6, so the length is 2, and the payload bits 0x10
    // and 0x36 join to U+0436.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        cp = 0xFFFD;
        return 1;
    }
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            // Only the lead byte is given up, so the caller tries again at the next byte and loses
            // no character that starts there.
            cp = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    return len;
}

bool isSpace(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

// Picks the shortest form for cp and does not check it: surrogates and values past U+10FFFF are
// for the caller to exclude. U+0436 takes the two-byte branch and becomes D0 B6.
void AppendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string TrimSpace(std::string_view s) {
    size_t begin = 0, end = s.size();
    while (begin < end) {
        char32_t cp;
        size_t len = decode(s, begin, cp);
        if (!isSpace(cp)) break;
        begin += len;
    }
    while (end > begin) {
        // Walking backwards, the start of the last character is found by skipping continuation
        // bytes (10xxxxxx). The bound at begin keeps the step inside what the first loop left.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        decode(s, start, cp);
        if (!isSpace(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string LocalTimeText(std::int64_t utcSeconds) {
    const std::time_t t = static_cast<std::time_t>(utcSeconds);
    // The zeroed tm gives strftime defined fields even when localtime fails and returns null. The
    // result is copied because localtime returns a pointer to storage that later calls reuse.
    std::tm tm{};
    if (const std::tm* p = std::localtime(&t)) tm = *p;
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

// Changes only a-z and the Cyrillic ranges below; other characters, such as accented Latin
// letters, pass through as they are.
std::string ToUpper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t len = decode(s, i, cp);
        // The length tells a bad byte from a genuine U+FFFD in the text, which is three bytes
        // long.
        if (cp == 0xFFFD && len == 1) {  // not UTF-8: keep the byte as it is
            out += s[i];
            ++i;
            continue;
        }
        // The capitals lie at a fixed distance: U+0430 becomes U+0410 by 32, and U+0451 becomes
        // U+0401 by 80.
        if (cp >= U'a' && cp <= U'z') cp -= 32;
        else if (cp >= 0x430 && cp <= 0x44F) cp -= 32;  // а..я
        else if (cp >= 0x450 && cp <= 0x45F) cp -= 80;  // ѐ..џ, ё among them
        AppendUTF8(out, cp);
        i += len;
    }
    return out;
}

}  // namespace velmor

namespace velmor {

// Counts every byte offered but stores only the first limit_ of them, so memory stays bounded
// while Text can still report the full size.
void TextHead::Append(std::string_view piece) {
    total_ += piece.size();
    if (head_.size() < limit_) head_.append(piece.substr(0, limit_ - head_.size()));
}

// Returns the text unchanged if all of it was stored, otherwise the stored head and a notice with
// both byte counts. The notice comes on top of the limit, so the result can be longer than limit_.
std::string TextHead::Text() const {
    if (total_ <= head_.size()) return head_;
    // Step back over a character that the limit split.
    size_t end = head_.size();
    size_t back = 0;
    // Counts the continuation bytes at the end, at most three, to reach the lead byte of the last
    // character.
    while (back < 3 && back < end && (static_cast<unsigned char>(head_[end - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back < end) {
        const auto lead = static_cast<unsigned char>(head_[end - 1 - back]);
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The character is dropped only if bytes are missing. With a limit of 3 and two 2-byte
        // letters, the head ends in a lone lead byte: need is 2, back is 0, and end becomes 2.
        // With a limit of 2 the letter is complete and stays.
        if (need > back + 1) end -= back + 1;
    }
    std::string out = head_.substr(0, end);
    out += "\n[текст обрезан: показаны первые " + std::to_string(end) + " байт из " +
           std::to_string(total_) + "]";
    return out;
}

std::string CutText(std::string_view text, size_t limit) {
    TextHead head(limit);
    head.Append(text);
    return head.Text();
}

// Ignores case for ASCII letters only; all other bytes, including those of Cyrillic letters, must
// match exactly. That is why a difference in length settles the answer at once.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

namespace {

// Characters that a terminal, an editor or a log viewer takes for something
// else than a character: a line break, a change of writing direction.
bool unsafeMark(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

void appendEscape(std::string& out, const char* format, unsigned value) {
    // Room for the longest escape used here: a backslash, "u", four hex digits and the final NUL
    // make 7. The marks passed with the "u" format end at U+2069, so four digits are enough.
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

}  // namespace

// Makes text fit to show: printable ASCII and well-formed characters are copied, while control
// characters, direction marks and ill-formed bytes become visible escapes. The breaks argument
// affects only newline, tab and carriage return.
std::string ShownText(std::string_view s, LineBreaks breaks) {
    const bool keep = breaks == LineBreaks::Keep;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += s[i++];
            continue;
        }
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '\n': out += keep ? "\n" : "\\n"; break;
                case '\t': out += keep ? "\t" : "\\t"; break;
                case '\r':
                    // When breaks are kept, the CR of a CR LF pair is dropped and the LF ends the
                    // line; a lone CR is still escaped, since a terminal would go back and
                    // overwrite the line.
                    if (keep && i < s.size() && s[i] == '\n') break;
                    out += "\\r";
                    break;
                default: appendEscape(out, "\\x%02x", c);
            }
            continue;
        }
        char32_t cp;
        const size_t len = decode(s, i, cp);
        // decode takes a few ill-formed sequences (overlong forms,
        // surrogates) for characters: only the shortest form of a character
        // that UTF-8 allows stays as it is.
        const size_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if ((cp == 0xFFFD && len == 1) || len != shortest || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp > 0x10FFFF) {
            // One byte is escaped at a time, and the rest of a bad sequence then fails by itself:
            // the overlong C0 80 comes out as "\xc0\x80".
            appendEscape(out, "\\x%02x", c);
            ++i;
            continue;
        }
        if (unsafeMark(cp))
            appendEscape(out, "\\u%04x", static_cast<unsigned>(cp));
        else
            out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, so the loop below would not end.
    if (from.empty()) return;
    // The search goes on behind the inserted text, so a replacement that contains the pattern is
    // not replaced again: "a" to "aa" turns "a" into "aa" and stops.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Gives one piece more than there are separators, empty ones included: "a,,b," yields "a", "",
// "b", "". An empty input yields one empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

// Decodes in a single pass, so output is not decoded again: "&amp;lt;" becomes "&lt;". A reference
// that is unknown or malformed stays as written, since only its "&" is copied here and the rest
// follows as plain text.
std::string DecodeXmlText(std::string_view s) {
    static const std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        bool done = false;
        for (const auto& [entity, ch] : kNamed) {
            if (s.substr(i, entity.size()) == entity) {
                out += ch;
                // One less than the entity's length, because the loop's own increment adds the
                // last step.
                i += entity.size() - 1;
                done = true;
                break;
            }
        }
        if (!done && s.substr(i, 2) == "&#") {
            const size_t semi = s.find(';', i);
            const bool hex = i + 2 < s.size() && (s[i + 2] == 'x' || s[i + 2] == 'X');
            const size_t digits = i + (hex ? 3 : 2);
            std::uint32_t cp = 0;
            // Seven digits are enough for the largest code point in decimal, 1114111, and keep the
            // value well within 32 bits. Longer references, even with leading zeros, are left as
            // text.
            if (semi != std::string_view::npos && semi > digits && semi - digits <= 7) {
                auto [end, ec] = std::from_chars(s.data() + digits, s.data() + semi, cp, hex ? 16 : 10);
                // A character XML allows: no NUL, no surrogate, nothing past U+10FFFF.
                if (ec == std::errc() && end == s.data() + semi && cp > 0 && cp <= 0x10FFFF &&
                    (cp < 0xD800 || cp > 0xDFFF)) {
                    AppendUTF8(out, static_cast<char32_t>(cp));
                    i = semi;
                    done = true;
                }
            }
        }
        if (!done) out += '&';
    }
    return out;
}

namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first element named localName that starts at or after from, and where
// the text after it begins; nothing when there is none.
std::optional<XmlElement> nextElement(std::string_view xml, std::string_view localName,
                                      size_t& from) {
    for (size_t lt = xml.find('<', from); lt != std::string_view::npos;
         lt = xml.find('<', lt + 1)) {
        // The qualified name ends where the attributes, the "/>" or the ">"
        // begin; a "<" cannot be part of it, which keeps a run of "<" linear.
        size_t i = lt + 1;
        while (i < xml.size() && !isXmlSpace(xml[i]) && xml[i] != '/' && xml[i] != '>' &&
               xml[i] != '<')
            ++i;
        const std::string_view qname = xml.substr(lt + 1, i - lt - 1);
        const size_t colon = qname.rfind(':');
        const std::string_view local =
            colon == std::string_view::npos ? qname : qname.substr(colon + 1);
        // A closing tag has an empty qname, because the scan stops at its "/", and is passed over
        // here. The prefix is ignored for the match, so "d:href" is found as "href".
        if (local != localName || qname.empty()) continue;
        const size_t gt = xml.find('>', i);
        if (gt == std::string_view::npos) return std::nullopt;
        // A self-closing element has no closing tag to look for; its content is an empty range
        // just after the ">".
        if (xml[gt - 1] == '/') {
            from = gt + 1;
            return XmlElement{xml.substr(gt + 1, 0), true};
        }
        // </qname, blanks, >
        const std::string close = "</" + std::string(qname);
        for (size_t c = xml.find(close, gt + 1); c != std::string_view::npos;
             c = xml.find(close, c + 1)) {
            size_t k = c + close.size();
            while (k < xml.size() && isXmlSpace(xml[k])) ++k;
            // Anything but blanks before the ">" means a longer name: "</d:hrefs>" does not close
            // "d:href".
            if (k < xml.size() && xml[k] == '>') {
                from = k + 1;
                return XmlElement{xml.substr(gt + 1, c - gt - 1), false};
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Decodes each %XX once into a raw byte, so "%2541" gives "%41". A "%" without two hex digits
// after it is kept, and "+" is not turned into a space.
std::string PercentDecode(std::string_view s) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Each search starts behind the previous closing tag, so elements inside a match are not listed
// separately.
std::vector<XmlElement> FindElements(std::string_view xml, std::string_view localName) {
    std::vector<XmlElement> out;
    size_t from = 0;
    while (std::optional<XmlElement> e = nextElement(xml, localName, from)) out.push_back(*e);
    return out;
}

// Uses the first match only. A missing element and an empty one both give an empty string, and
// markup inside the element is not removed.
std::string ElementText(std::string_view xml, std::string_view localName) {
    size_t from = 0;
    std::optional<XmlElement> e = nextElement(xml, localName, from);
    return e ? DecodeXmlText(e->inner) : std::string();
}

std::u16string ToUTF16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c = kReplacement;
        size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else {
            size_t need = 0;
            char32_t min = 0;
            // Here need counts the continuation bytes, and min is the smallest value that requires
            // this length. C0 80 decodes to 0, below 0x80, so it is refused as overlong.
            if ((b & 0xE0) == 0xC0) need = 1, c = b & 0x1F, min = 0x80;
            else if ((b & 0xF0) == 0xE0) need = 2, c = b & 0x0F, min = 0x800;
            else if ((b & 0xF8) == 0xF0) need = 3, c = b & 0x07, min = 0x10000;
            bool ok = need > 0;
            for (size_t k = 1; ok && k <= need; ++k) {
                if (i + k >= s.size()) { ok = false; break; }
                const unsigned char cb = static_cast<unsigned char>(s[i + k]);
                if ((cb & 0xC0) != 0x80) { ok = false; break; }
                c = (c << 6) | (cb & 0x3F);
            }
            if (ok && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
                len = need + 1;
            } else {
                // With len still 1, decoding resumes at the next byte, so each byte of a broken
                // sequence can yield its own U+FFFD.
                c = kReplacement;
            }
        }
        if (c >= 0x10000) {
            // Splits the 20 bits left after the subtraction into a surrogate pair: U+1F600 leaves
            // 0xF600, which gives D83D and DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += len;
    }
    return out;
}

std::string FromUTF16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            // Joins a high and a low surrogate, the reverse of ToUTF16: D83D DE00 gives U+1F600.
            // The extra increment skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form, and AppendUTF8 would encode
            // it unchecked.
            c = kReplacement;
        }
        AppendUTF8(out, c);
    }
    return out;
}

}  // namespace velmor

/*
 * Turns column values into the text forms shown to the user. The Format functions build text from
 * values already read in binary form, while the Normalize functions take text that a driver wrote
 * and bring it to the same shape. Dates and times thus look alike whichever way they were read,
 * with a T between date and time and no trailing zeros in the fraction. The functions share no
 * state.
 */
#include "tools/sql/text.h"

#include <charconv>
#include <cstdio>

#include "base/strings.h"

namespace velmor::sql {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether s[pos, pos+n) are digits.
bool digitsAt(std::string_view s, size_t pos, size_t n) {
    // The range is checked here, so callers may ask for positions beyond the end of the text.
    if (pos + n > s.size()) return false;
    for (size_t i = pos; i < pos + n; ++i) {
        if (!isDigit(s[i])) return false;
    }
    return true;
}

// A time of day at the start of s: HH:MM:SS with an optional fraction whose
// trailing zeros are dropped. Returns the length read, 0 when s does not
// start with one.
size_t readTime(std::string_view s, std::string& out) {
    // The size check comes before s[2] and s[5] are read. Ranges are not checked, so 99:99:99
    // passes as a time.
    if (!(digitsAt(s, 0, 2) && s.size() >= 8 && s[2] == ':' && digitsAt(s, 3, 2) && s[5] == ':' &&
          digitsAt(s, 6, 2)))
        return 0;
    out.append(s.substr(0, 8));
    size_t pos = 8;
    if (pos < s.size() && s[pos] == '.') {
        size_t end = pos + 1;
        while (end < s.size() && isDigit(s[end])) ++end;
        // "13:05:09.2500000" gives "13:05:09.25", and a fraction of zeros disappears together with
        // its point. The length returned still covers the whole fraction, so the caller goes on
        // after it.
        std::string_view frac = s.substr(pos + 1, end - pos - 1);
        while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
        if (!frac.empty()) {
            out += '.';
            out.append(frac);
        }
        pos = end;
    }
    return pos;
}

}  // namespace

std::string FormatDate(int year, int month, int day) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

std::string FormatTimestamp(int year, int month, int day, int hour, int minute, int second,
                            std::uint32_t nanoseconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                  second);
    std::string out = buf;
    if (nanoseconds != 0) {
        // Padded to nine digits before the zeros at the end are cut: 5000000 becomes "005000000"
        // and then ".005". Without the padding it would read ".5".
        std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(nanoseconds % 1000000000u));
        std::string frac = buf;
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.' + frac;
    }
    // The Z is added without any conversion between time zones.
    out += 'Z';
    return out;
}

// "2024-02-29 13:05:09.2500000 +03:00" becomes "2024-02-29T13:05:09.25+03:00". Text that does not
// match in full comes back unchanged, and the partly built out is dropped.
std::string NormalizeDateTimeText(std::string_view s) {
    std::string out;
    const bool hasDate = digitsAt(s, 0, 4) && s.size() >= 10 && s[4] == '-' && digitsAt(s, 5, 2) &&
                         s[7] == '-' && digitsAt(s, 8, 2);
    size_t pos = 0;
    if (hasDate) {
        out.append(s.substr(0, 10));
        pos = 10;
        if (pos == s.size()) return out;
        if (s[pos] != ' ' && s[pos] != 'T') return std::string(s);
        out += 'T';
        ++pos;
    }
    size_t n = readTime(s.substr(pos), out);
    if (n == 0) return std::string(s);
    pos += n;
    std::string_view rest = s.substr(pos);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) {
        // A date with a time but no offset gets the Z that FormatTimestamp writes too; a time
        // alone stays without one.
        if (hasDate) out += 'Z';
        return out;
    }
    if (rest == "Z") return out + "Z";
    // +HH:MM or -HH:MM
    if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digitsAt(rest, 1, 2) &&
        rest[3] == ':' && digitsAt(rest, 4, 2)) {
        out.append(rest);
        return out;
    }
    return std::string(s);
}

std::string NormalizeDecimalText(std::string_view s) {
    std::string out(s);
    // Drivers may leave out the zero before the point: ".5" becomes "0.5" and "-.5" becomes
    // "-0.5".
    if (!out.empty() && out[0] == '.') out.insert(0, "0");
    else if (out.size() > 1 && (out[0] == '-' || out[0] == '+') && out[1] == '.') out.insert(1, "0");
    return out;
}

namespace {
// Plain digits for magnitudes people write that way, the exponent form
// beyond them.
template <class T>
std::string shortest(T v) {
    char buf[512];
    const T a = v < 0 ? -v : v;
    // Without a format std::to_chars takes the shorter form and would write 100000 as 1e+05. NaN
    // and infinity fail this test and go to the other branch.
    const bool plain = a == 0 || (a >= T(1e-6) && a < T(1e21));
    auto r = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                   : std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}
}  // namespace

std::string FormatDouble(double v) { return shortest(v); }

std::string FormatFloat(float v) { return shortest(v); }

std::string FormatBytes(std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "0x";
    for (char c : bytes) {
        // A plain char may be signed; a byte such as 0xFF would then give a negative index into
        // kHex.
        const unsigned char b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace velmor::sql

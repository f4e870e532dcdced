/*
 * Checks the text helpers against fixed pairs of input and expected output: UTF-8 to UTF-16 and
 * back, dates and times, numbers and bytes. The tests share no state, so each can run alone.
 */
#include "tools/sql/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmor::sql {
namespace {

TEST(UTF16, RoundTrip) {
    for (std::string s : {"", "abc", "Привет, мир", "€ 𝄞 ё", "\t\r\n"}) {
        EXPECT_EQ(FromUTF16(ToUTF16(s)), s) << s;
    }
    // The second character lies above U+FFFF and needs a surrogate pair: 0x1D11E - 0x10000 =
    // 0xD11E, whose upper ten bits (0x34) give 0xD834 and lower ten (0x11E) give 0xDD1E.
    EXPECT_EQ(ToUTF16("Я𝄞"), (std::u16string{u'Я', 0xD834, 0xDD1E}));
}

TEST(UTF16, BrokenInputBecomesReplacement) {
    // The literal is split because a hex escape takes all hex digits after it, and b is one.
    EXPECT_EQ(ToUTF16("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(ToUTF16("\xD0"), u"\uFFFD");              // cut short at the end
    EXPECT_EQ(ToUTF16("\xC0\xAF"), u"\uFFFD\uFFFD");    // overlong
    EXPECT_EQ(FromUTF16(std::u16string{u'a', 0xD800}), "a\xEF\xBF\xBD");
}

TEST(ValueText, DatesAndTimes) {
    EXPECT_EQ(FormatDate(2024, 2, 29), "2024-02-29");
    EXPECT_EQ(FormatTimestamp(2024, 2, 29, 13, 5, 9, 0), "2024-02-29T13:05:09Z");
    EXPECT_EQ(FormatTimestamp(2024, 2, 29, 13, 5, 9, 250000000), "2024-02-29T13:05:09.25Z");
    // 100 ns is .000000100 s: the leading zeros must stay, the two trailing ones go.
    EXPECT_EQ(FormatTimestamp(1, 1, 1, 0, 0, 0, 100), "0001-01-01T00:00:00.0000001Z");
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"10:20:30", "10:20:30"},
        {"10:20:30.1200000", "10:20:30.12"},
        {"10:20:30.0000000", "10:20:30"},
        {"2024-02-29 10:20:30.5000000 +03:00", "2024-02-29T10:20:30.5+03:00"},
        {"2024-02-29 10:20:30 -05:30", "2024-02-29T10:20:30-05:30"},
        {"2024-02-29 10:20:30", "2024-02-29T10:20:30Z"},
        {"2024-02-29", "2024-02-29"},
        {"not a time", "not a time"},
    };
    for (const Case& c : cases) EXPECT_EQ(NormalizeDateTimeText(c.in), c.want) << c.in;
}

TEST(ValueText, Numbers) {
    EXPECT_EQ(NormalizeDecimalText(".50"), "0.50");
    EXPECT_EQ(NormalizeDecimalText("-.5"), "-0.5");
    EXPECT_EQ(NormalizeDecimalText("12.50"), "12.50");
    EXPECT_EQ(NormalizeDecimalText("-3"), "-3");
    EXPECT_EQ(FormatDouble(1.5), "1.5");
    EXPECT_EQ(FormatDouble(0.1), "0.1");
    EXPECT_EQ(FormatDouble(100000000.0), "100000000");
    EXPECT_EQ(FormatDouble(-2.0), "-2");
    EXPECT_EQ(FormatDouble(1e21), "1e+21");
    EXPECT_EQ(FormatDouble(1e-7), "1e-07");
    EXPECT_EQ(FormatFloat(0.1f), "0.1");
    // The explicit length is needed because the first byte is zero and would end a C string at
    // once.
    EXPECT_EQ(FormatBytes(std::string("\x00\xAB\x7F", 3)), "0x00AB7F");
    EXPECT_EQ(FormatBytes(""), "0x");
}

}  // namespace
}  // namespace velmor::sql

#include "base/strings.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(DecodeXmlText, EntitiesAndCharacterReferences) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos;", "a&b <c> \"d\" 'e'"},
        {"&#47;&#x2F;&#X41;", "//A"},
        {"&#1055;&#x443;&#x1F600;", "\u041f\u0443\U0001F600"},
        // unknown, cut, empty, NUL, surrogate, beyond Unicode, not a number
        {"&nbsp; &amp &#; &#0; &#xD800; &#x110000; &#12a; tail&", "&nbsp; &amp &#; &#0; &#xD800; &#x110000; &#12a; tail&"},
        {"&amp;lt;", "&lt;"},  // decoded once
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeXmlText(c.in), c.out) << c.in;
}

TEST(CutText, KeepsTheHeadAndSaysHowMuchWasLeftOut) {
    struct Case {
        std::string text;
        size_t limit;
        std::string want;
    } cases[] = {
        {"короткий", 64, "короткий"},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef\n[текст обрезан: показаны первые 6 байт из 7]"},
        // "я" is two bytes: a limit inside it drops the half character
        {"ая", 3, "а\n[текст обрезан: показаны первые 2 байт из 4]"},
        {"a€b", 3, "a\n[текст обрезан: показаны первые 1 байт из 5]"},
    };
    for (const Case& c : cases) EXPECT_EQ(CutText(c.text, c.limit), c.want) << c.text;
}

TEST(TextHead, PiecesBeyondTheLimitAreCountedNotKept) {
    TextHead head(4);
    for (int i = 0; i < 1000; ++i) head.Append("0123456789");
    EXPECT_EQ(head.Text(), "0123\n[текст обрезан: показаны первые 4 байт из 10000]");
}

}  // namespace
}  // namespace velmor

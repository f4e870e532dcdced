#include "base/strings.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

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

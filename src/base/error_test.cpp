#include "base/error.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(Error, EmptyMeansNoError) {
    Error e;
    EXPECT_FALSE(e);
    EXPECT_EQ(e.text(), "");
    EXPECT_FALSE(e.cause());
}

TEST(Error, FormatVerbs) {
    struct Case {
        Error got;
        const char* want;
    } cases[] = {
        {Errorf("a %s b", "x"), "a x b"},
        {Errorf("%d%%", 42), "42%"},
        {Errorf("%d", -7LL), "-7"},
        {Errorf("в файле %q: x", "C:\\conf \"new\".yaml"), "в файле \"C:\\\\conf \\\"new\\\".yaml\": x"},
        {Errorf("%q", "a\nb"), "\"a\\nb\""},
        {Errorf("missing %s"), "missing %!s(MISSING)"},
        {Errorf("trailing %"), "trailing %"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got.text(), c.want);
}

TEST(Error, WrapKeepsTheChain) {
    Error reason = Error::New("connection refused");
    Error mid = Errorf("Ошибка входа в vault: %w", reason);
    Error top = Errorf("Невозможно установить соединение с vault: %w", mid);
    EXPECT_EQ(top.text(),
              "Невозможно установить соединение с vault: Ошибка входа в vault: connection refused");
    EXPECT_EQ(top.cause().text(), mid.text());
    EXPECT_EQ(top.cause().cause().text(), "connection refused");
    EXPECT_FALSE(top.cause().cause().cause());
}

}  // namespace
}  // namespace velmor

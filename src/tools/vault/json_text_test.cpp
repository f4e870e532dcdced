/*
 * Checks that DecodeJson keeps the order and the numbers of a text, and that broken, too deep or
 * out-of-range texts fail with an exact message that quotes nothing from the input.
 */
#include "tools/vault/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::vault {
namespace {

TEST(DecodeJson, BuildsTheValueInOrder) {
    Result<Json> r = DecodeJson(
        R"({"b":[1,-2,3.5,true,null,"т"],"a":{"x":{}},"b2":18446744073709551615})", "ответ");
    ASSERT_FALSE(r.err) << r.err.text();
    // A map sorted by key would put "a" before "b". The last number is 2^64 - 1, which would lose
    // digits as a double.
    EXPECT_EQ(r.value.dump(),
              R"({"b":[1,-2,3.5,true,null,"т"],"a":{"x":{}},"b2":18446744073709551615})");
    // of a key given twice the later value counts
    EXPECT_EQ(DecodeJson(R"({"k":"1","k":"2"})", "ответ").value.dump(), R"({"k":"2"})");
    EXPECT_EQ(DecodeJson("[[[]],[{}]]", "ответ").value.dump(), "[[[]],[{}]]");
}

TEST(DecodeJson, HostileTextsFailWithThePlaceOnly) {
    auto nest = [](size_t depth, const std::string& inner) {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
        s += inner;
        s += std::string(depth, '}');
        return s;
    };
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {nest(kMaxJsonDepth, "1"), ""},
        {nest(kMaxJsonDepth + 1, "1"), "ответ: вложенность объектов и массивов глубже 64 уровней"},
        // far deeper than any stack allows for a recursive walk
        {std::string(1000000, '['), "ответ: вложенность объектов и массивов глубже 64 уровней"},
        {nest(200000, R"("s3cr")"), "ответ: вложенность объектов и массивов глубже 64 уровней"},
        {R"({"p":31337e999})", "ответ: число вне допустимого диапазона (на байте 14)"},
        {R"([-1e400])", "ответ: число вне допустимого диапазона (на байте 7)"},
        {R"({"p":"s3cr)", "ответ не является JSON (ошибка разбора на байте 11)"},
        {"", "ответ не является JSON (ошибка разбора на байте 1)"},
    };
    // An empty want means success: 64 levels pass, 65 fail. Byte positions count from 1 to the
    // last byte read: in {"p":31337e999} five bytes precede the nine of the number, giving 14. A
    // text cut off after ten bytes fails at 11, the end of input.
    for (const Case& c : cases) {
        Result<Json> r = DecodeJson(c.text, "ответ");
        if (c.want.empty()) {
            EXPECT_FALSE(r.err) << r.err.text();
            continue;
        }
        ASSERT_TRUE(r.err) << c.text.substr(0, 40);
        EXPECT_EQ(r.err.text(), c.want);
    }
}

}  // namespace
}  // namespace velmor::vault

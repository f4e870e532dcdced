#include "base/secrets.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

class Secrets : public testing::Test {
protected:
    void TearDown() override { ForgetSecrets(); }
};

TEST_F(Secrets, EveryRegisteredValueIsMaskedWherever) {
    struct Case {
        std::vector<std::string> secrets;
        std::string text, want;
    } cases[] = {
        {{}, "ничего скрытого", "ничего скрытого"},
        {{"sid-1234"}, "invalid secret id sid-1234; again sid-1234",
         "invalid secret id ********; again ********"},
        // one secret inside another: the longer is hidden whole, in any order
        {{"pass", "hvs.pass-token"}, "token hvs.pass-token, pass", "token ********, ********"},
        {{"hvs.pass-token", "pass"}, "token hvs.pass-token, pass", "token ********, ********"},
        {{"Пароль-1"}, "ошибка: Пароль-1\n", "ошибка: ********\n"},
        {{""}, "пустое не скрывается", "пустое не скрывается"},
        // too short to be told from ordinary text: masking it would garble
        // every message and give the value away
        {{"p", "pw1", "пw"}, "http://pw1.example/upload", "http://pw1.example/upload"},
        {{"pw12"}, "pw12 ok", "******** ok"},
    };
    for (const Case& c : cases) {
        ForgetSecrets();
        for (const std::string& s : c.secrets) HideSecret(s);
        EXPECT_EQ(MaskSecrets(c.text), c.want) << c.text;
    }
}

}  // namespace
}  // namespace velmor

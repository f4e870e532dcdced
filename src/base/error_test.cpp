#include "base/error.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(Error, EmptyMeansNoError) {
    Error e;
    EXPECT_FALSE(e);
    EXPECT_EQ(e.text(), "");
    EXPECT_EQ(e.kind(), ErrorKind::Other);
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
}

// Retries and wordings read the kind: a wrapped error keeps its cause's kind,
// and a layer may say better what it is.
TEST(Error, KindComesUpTheChain) {
    const Error cut = Error::New("connection reset").As(ErrorKind::Network);
    const Error part = Errorf("часть 3: %w", cut);
    EXPECT_EQ(part.kind(), ErrorKind::Network);
    EXPECT_EQ(Errorf("Не удалось загрузить файл: %w", part).kind(), ErrorKind::Network);
    EXPECT_EQ(part.As(ErrorKind::Interrupted).kind(), ErrorKind::Interrupted);
    EXPECT_EQ(part.As(ErrorKind::Interrupted).text(), part.text());
    EXPECT_EQ(Errorf("без причины").kind(), ErrorKind::Other);
    EXPECT_EQ(Errorf("%s", cut.text()).kind(), ErrorKind::Other);  // a text is no cause
    EXPECT_FALSE(Error().As(ErrorKind::Network));
}

// The wait a server asked for travels with the error up its chain, as the
// kind does, through a change of kind too.
TEST(Error, ServersRequestedWaitComesUpTheChain) {
    const Error busy = Error::New("код ответа 503").As(ErrorKind::ServerTrouble).WithRetryAfter(30);
    EXPECT_EQ(busy.retryAfter(), 30);
    EXPECT_EQ(Errorf("часть 3: %w", busy).retryAfter(), 30);
    EXPECT_EQ(Errorf("часть 3: %w", busy).As(ErrorKind::Network).retryAfter(), 30);
    EXPECT_EQ(busy.As(ErrorKind::Refused).retryAfter(), 30);
    EXPECT_EQ(Errorf("x: %w", busy).WithRetryAfter(5).retryAfter(), 5);
    EXPECT_EQ(busy.WithRetryAfter(std::nullopt).retryAfter(), 30);
    EXPECT_FALSE(Error::New("код ответа 500").retryAfter());
    EXPECT_FALSE(Error().WithRetryAfter(30));
}

// Standing alone is the error's own mark: it survives a change of kind or of
// the wait, but an error that wraps it has words of its own.
TEST(Error, StandingAloneIsTheErrorsOwn) {
    const Error lookup = Errorf("При поиске процесса rmngr.exe произошла ошибка: нет прав").Alone();
    EXPECT_TRUE(lookup.standsAlone());
    EXPECT_EQ(lookup.text(), "При поиске процесса rmngr.exe произошла ошибка: нет прав");
    EXPECT_TRUE(lookup.As(ErrorKind::LocalFile).standsAlone());
    EXPECT_TRUE(lookup.WithRetryAfter(5).standsAlone());
    EXPECT_FALSE(Errorf("Ошибка создания базы: %w", lookup).standsAlone());
    EXPECT_FALSE(Errorf("нет прав").standsAlone());
    EXPECT_FALSE(Error().Alone());
}

}  // namespace
}  // namespace velmor

/*
 * Tests how arguments are quoted for a Windows command line and how secret values are masked in
 * text. Quoting is checked from two sides: a table fixes the exact output, and a round trip joins
 * arguments and splits them again with a parser written here, which must give back the same list.
 * The parser shares no code with the quoting, so a mistake in one is not hidden by the other.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

#include "tools/common/processes.h"

namespace velmor {
namespace {

TEST(WindowsQuoting, Table) {
    struct {
        const char* arg;
        const char* want;
    } cases[] = {
        {"", R"("")"},
        {"abc", "abc"},
        {R"(C:\path\)", R"(C:\path\)"},  // bare: backslashes mean nothing without quotes
        {"a b", R"("a b")"},
        {"a\tb", "\"a\tb\""},
        {"a\nb", "\"a\nb\""},
        {R"(a"b)", R"("a\"b")"},
        {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(\")", R"("\\\"")"},
        {R"(a\b c)", R"("a\b c")"},
        {R"(/S:"D:\1C Bases\Base")", R"("/S:\"D:\1C Bases\Base\"")"},
        {"база данных", "\"база данных\""},
    };
    for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.arg), c.want) << c.arg;
}

// Splits a command line as the Microsoft C runtime (2008 and later) and
// CommandLineToArgvW do.
std::vector<std::string> splitWindowsCommandLine(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    std::string program;
    // The program name has simpler rules than the arguments: it runs to the next quote or blank,
    // and backslashes in it escape nothing.
    if (!s.empty() && s[0] == '"') {
        size_t close = s.find('"', 1);
        program = std::string(s.substr(1, close - 1));
        i = close == std::string_view::npos ? s.size() : close + 1;
    } else {
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') program += s[i++];
    }
    out.push_back(program);
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        // Checked after the blanks are skipped, so that trailing blanks do not add an empty
        // argument.
        if (i == s.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '\\') {
                size_t n = 0;
                while (i < s.size() && s[i] == '\\') ++n, ++i;
                if (i < s.size() && s[i] == '"') {
                    // Before a quote, each pair of backslashes stands for one. Five and a quote
                    // give two backslashes and a literal quote; four and a quote give two, and the
                    // quote is left for the next pass, where it opens or closes quoting.
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (c == '"') {
                // Inside quotes a doubled quote is one literal quote and quoting goes on. An
                // argument that is just "" does not get here: its first quote opens, its second
                // closes, and an empty argument is added.
                if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else if ((c == ' ' || c == '\t') && !quoted) {
                break;
            } else {
                arg += c;
                ++i;
            }
        }
        out.push_back(arg);
    }
    return out;
}

TEST(WindowsQuoting, CommandLineReadsBackAsTheSameArguments) {
    const std::vector<std::string> args = {
        "", "plain", "two words", "tab\there", "trailing\\", "trailing space\\",
        "\\\\server\\share\\", "q\"uote", "\"", "\\\"", "a\\\\\"b", "\"\"", " ", "line\nfeed",
        "/P", "Pwd=se cret;\"x\"", "кириллица и пробел", "\\\\\\", "end\\\\"};
    // One program path has a space and must be quoted, the other must stay bare; both have to read
    // back unchanged.
    for (const char* program : {R"(C:\Program Files\1cv8\bin\1cv8.exe)", R"(C:\x\rac.exe)"}) {
        const std::string line = WindowsCommandLine(program, args);
        std::vector<std::string> want = {program};
        want.insert(want.end(), args.begin(), args.end());
        EXPECT_EQ(splitWindowsCommandLine(line), want) << line;
    }
    EXPECT_EQ(WindowsCommandLine(R"(C:\Program Files\x.exe)", {"a b", "c"}),
              R"("C:\Program Files\x.exe" "a b" c)");
    EXPECT_EQ(WindowsCommandLine("iisreset.exe", {}), "iisreset.exe");
}

TEST(MaskHiddenValues, Table) {
    using V = std::vector<std::string>;
    const std::string m = kHiddenMask;
    struct {
        const char* text;
        V hidden;
        std::string want;
    } cases[] = {
        {"1cv8 /P secret /N user", {"secret"}, "1cv8 /P " + m + " /N user"},
        {"rac --pwd=secret", {"secret"}, "rac --pwd=" + m},
        {"Srvr=x;Pwd=secret;", {"secret"}, "Srvr=x;Pwd=" + m + ";"},
        {"a secret, the secret", {"secret"}, "a " + m + ", the " + m},
        {"nothing here", {"", "absent"}, "nothing here"},
        {"empty values hide nothing", {""}, "empty values hide nothing"},
        {"xabcdx", {"abc", "bcd"}, "x" + m + "x"},  // overlapping values: nothing left over
        {"aaa", {"aa"}, m},
        {"pwpw", {"pw"}, m + m},
        {"u1 p1", {"u1", "p1"}, m + " " + m},
    };
    for (const auto& c : cases) {
        const std::string got = MaskHiddenValues(c.text, c.hidden, kHiddenMask);
        EXPECT_EQ(got, c.want) << c.text;
        for (const std::string& h : c.hidden) {
            // An empty string is found in any text, so the check that nothing is left over must
            // pass over it.
            if (!h.empty()) {
                EXPECT_EQ(got.find(h), std::string::npos) << c.text;
            }
        }
    }
}

}  // namespace
}  // namespace velmor

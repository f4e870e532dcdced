// The form in which a Windows path reaches the file calls: checked here with
// a stand-in for GetFullPathNameW, so that the rules hold on every system.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/path_rules.h"

namespace velmor {
namespace {

// A path on drive C: of exactly units UTF-16 units, its last element made of
// the letter (one unit each, whether ASCII or Cyrillic).
std::string driveOf(size_t units, const std::string& letter = "a") {
    std::string p = R"(C:\backups\)";
    for (size_t n = p.size(); n < units; ++n) p += letter;
    return p;
}

// A UNC path of exactly units UTF-16 units.
std::string uncOf(size_t units) {
    std::string p = R"(\\fileserver\share\)";
    for (size_t n = p.size(); n < units; ++n) p += 'b';
    return p;
}

// s with every backslash turned into a forward slash.
std::string slashed(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

const std::string kPrefix = R"(\\?\)";
const size_t kLong = kLongWindowsPath;

struct CallPathCase {
    std::string name;
    std::string in;
    std::optional<std::string> resolverSees;  // nullopt: the resolver is not asked
    std::string resolvesTo;                   // empty: the resolver fails
    std::string want;
};

TEST(WindowsCallPath, Table) {
    const std::string cyrShort = driveOf(kLong - 1, "д");
    const std::string cyrLong = driveOf(kLong, "д");
    // U+1F4BE takes two UTF-16 units: one of them puts the path over the line.
    const std::string emojiLong = driveOf(kLong - 2) + "\xF0\x9F\x92\xBE";
    const std::string emojiShort = driveOf(kLong - 3) + "\xF0\x9F\x92\xBE";
    const std::string longDir = driveOf(kLong + 40);

    const std::vector<CallPathCase> cases = {
        {"short drive path", R"(C:\backups\base.bak)", R"(C:\backups\base.bak)",
         R"(C:\backups\base.bak)", R"(C:\backups\base.bak)"},
        {"forward slashes", "D:/backups/base.bak", R"(D:\backups\base.bak)",
         R"(D:\backups\base.bak)", R"(D:\backups\base.bak)"},
        {"mixed slashes", R"(D:/backups\sub/base.bak)", R"(D:\backups\sub\base.bak)",
         R"(D:\backups\sub\base.bak)", R"(D:\backups\sub\base.bak)"},
        {"relative, short once full", R"(logs\output.log)", R"(logs\output.log)",
         R"(C:\work\logs\output.log)", R"(C:\work\logs\output.log)"},
        {"relative, long once full", "deep/base.bak", R"(deep\base.bak)", longDir + R"(\base.bak)",
         kPrefix + longDir + R"(\base.bak)"},
        {"rooted on the current drive", R"(\backups)", R"(\backups)", R"(C:\backups)",
         R"(C:\backups)"},
        {"dots resolved before the prefix", slashed(longDir) + "/./x/../base.bak",
         longDir + R"(\.\x\..\base.bak)", longDir + R"(\base.bak)",
         kPrefix + longDir + R"(\base.bak)"},
        {"one unit below the line", driveOf(kLong - 1), driveOf(kLong - 1), driveOf(kLong - 1),
         driveOf(kLong - 1)},
        {"exactly on the line", driveOf(kLong), driveOf(kLong), driveOf(kLong),
         kPrefix + driveOf(kLong)},
        {"Cyrillic counted in UTF-16 units, below", cyrShort, cyrShort, cyrShort, cyrShort},
        {"Cyrillic counted in UTF-16 units, on the line", cyrLong, cyrLong, cyrLong,
         kPrefix + cyrLong},
        {"a character beyond U+FFFF counts twice", emojiLong, emojiLong, emojiLong,
         kPrefix + emojiLong},
        {"a character beyond U+FFFF, below", emojiShort, emojiShort, emojiShort, emojiShort},
        {"short UNC path", R"(\\fileserver\share\base.bak)", R"(\\fileserver\share\base.bak)",
         R"(\\fileserver\share\base.bak)", R"(\\fileserver\share\base.bak)"},
        {"long UNC path", uncOf(kLong + 10), uncOf(kLong + 10), uncOf(kLong + 10),
         R"(\\?\UNC\)" + uncOf(kLong + 10).substr(2)},
        {"long UNC path with forward slashes", slashed(uncOf(kLong)), uncOf(kLong), uncOf(kLong),
         R"(\\?\UNC\)" + uncOf(kLong).substr(2)},
        {"extended-length path left alone", R"(\\?\C:\x/y)", std::nullopt, "", R"(\\?\C:\x/y)"},
        {"extended-length UNC left alone", R"(\\?\UNC\srv\share\x)", std::nullopt, "",
         R"(\\?\UNC\srv\share\x)"},
        {"device path left alone", R"(\\.\pipe\velmor/x)", std::nullopt, "",
         R"(\\.\pipe\velmor/x)"},
        {"NT path left alone", R"(\??\C:\x)", std::nullopt, "", R"(\??\C:\x)"},
        {"//?/ resolves to the extended form, not prefixed twice", "//?/" + slashed(longDir),
         kPrefix + longDir, kPrefix + longDir, kPrefix + longDir},
        {"a device name resolves to a device path", R"(C:\backups\CON)", R"(C:\backups\CON)",
         R"(\\.\CON)", R"(\\.\CON)"},
        {"the resolver fails: backslashes only", "C:/bad<name>", R"(C:\bad<name>)", "",
         R"(C:\bad<name>)"},
        {"empty path", "", "", "", ""},
    };
    for (const CallPathCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> seen;
        const std::string got = WindowsCallPath(c.in, [&](const std::string& p) {
            seen = p;
            return c.resolvesTo;
        });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(seen, c.resolverSees);
    }
}

}  // namespace
}  // namespace velmor

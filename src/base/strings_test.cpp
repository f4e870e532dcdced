/*
 * Checks the text helpers on tables of cases: decoding XML entities, searching for elements,
 * cutting long texts and escaping texts for display. Each table pairs an input with the exact
 * result expected, and its loop streams the input or a label so that a failure names the row. The
 * element search returns views into the XML text, so a small helper copies them into strings
 * before they are compared. A few tests build long inputs in loops to show that size alone does no
 * harm.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor {
namespace {

// Decimal 47 and hexadecimal 2F both name "/", and an upper-case X is accepted too, so the second
// row gives "//A". In the row of rejects input and output are identical: what cannot be decoded
// must come through byte for byte.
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

// The elements found, each as its inner text, "/" for one written <a/>.
std::vector<std::string> found(std::string_view xml, std::string_view name) {
    // Each inner view is copied into a string of its own. The "/" keeps <a/> apart from <a></a>,
    // which gives an empty text.
    std::vector<std::string> out;
    for (const XmlElement& e : FindElements(xml, name))
        out.push_back(e.selfClosing ? "/" : std::string(e.inner));
    return out;
}

// In "<a>x<a>y</a></a><a>z</a>" the first element closes at the first </a>, so its inner text is
// "x<a>y"; the search goes on behind that tag, passes the spare </a> and finds "z". In
// "<a>1</a><a>2<a>3</a" the last end tag lacks its ">", so only "1" is found.
TEST(FindElements, ByLocalNameUnderAnyPrefix) {
    const struct {
        const char* what;
        std::string xml;
        const char* name;
        std::vector<std::string> want;
    } cases[] = {
        {"no prefix", "<Key>a</Key><Key>b</Key>", "Key", {"a", "b"}},
        {"DAV prefixes as servers write them",
         "<d:multistatus xmlns:d=\"DAV:\"><d:href>/1</d:href><D:href>/2</D:href>"
         "<lp1:href>/3</lp1:href></d:multistatus>",
         "href", {"/1", "/2", "/3"}},
        {"attributes and blanks in the tags",
         "<getcontentlength xmlns=\"DAV:\" b:dt=\"int\">5</getcontentlength \n>"
         "<x:getcontentlength\ta='1'>6</x:getcontentlength>",
         "getcontentlength", {"5", "6"}},
        {"written empty", "<d:getcontentlength/><d:getcontentlength />x<a></a>",
         "getcontentlength", {"/", "/"}},
        {"empty between its tags", "<a></a>", "a", {""}},
        {"the inner text as written, entities and inner tags kept",
         "<ETag>&quot;abc&quot;</ETag><Upload><Key>k</Key></Upload>", "Upload",
         {"<Key>k</Key>"}},
        {"other names that begin alike are other elements",
         "<UploadId>1</UploadId><Uploads/><Upload>u</Upload><d:Upload2>v</d:Upload2>", "Upload",
         {"u"}},
        {"the name is matched with its case", "<KEY>a</KEY><key>b</key>", "Key", {}},
        {"an end tag is no start", "</Key><Key>a</Key>", "Key", {"a"}},
        {"an element ends at the first end tag of its own qualified name",
         "<d:a>1</D:a>2</d:a><d:a>3</d:a>", "a", {"1</D:a>2", "3"}},
        {"one inside one found is not found again", "<a>x<a>y</a></a><a>z</a>", "a",
         {"x<a>y", "z"}},
        {"a start tag without its end ends the search", "<a>1</a><a>2<a>3</a", "a", {"1"}},
        {"a start tag cut in its name or attributes", "<a>1</a><a x='", "a", {"1"}},
        {"no element at all", "text < and > only", "a", {}},
        {"nothing", "", "a", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.xml, c.name), c.want) << c.what;
}

// An empty result has three causes here: an element written empty, one without its end tag, and
// none of that name. A caller cannot tell them apart by the text.
TEST(ElementText, TheFirstElementDecoded) {
    const struct {
        std::string xml;
        const char* name;
        const char* want;
    } cases[] = {
        {"<Error><Code>NoSuchKey</Code><Message>a &amp; b</Message></Error>", "Message", "a & b"},
        {"<r><ETag>&quot;x&quot;</ETag><ETag>y</ETag></r>", "ETag", "\"x\""},
        {"<s3:UploadId>u1</s3:UploadId>", "UploadId", "u1"},
        {"<LocationConstraint/>", "LocationConstraint", ""},
        {"<Code>open", "Code", ""},
        {"<Other>v</Other>", "Code", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ElementText(c.xml, c.name), c.want) << c.xml;
}

// A hostile answer of many "<" or many start tags is read in linear time: a
// million of them would take hours otherwise.
TEST(FindElements, LongRunsOfTagsStayLinear) {
    // No assertion measures time; a search that rescans the rest of the text for each "<" would
    // show as a test that does not finish.
    EXPECT_TRUE(FindElements(std::string(1 << 20, '<'), "a").empty());
    std::string tags;
    // Here every start tag has a name but no ">" follows anywhere in the 262144 bytes.
    for (int i = 0; i < (1 << 17); ++i) tags += "<a";
    EXPECT_TRUE(FindElements(tags, "a").empty());
    std::string many;
    // The opposite case: 65536 complete elements, all of which must be found.
    for (int i = 0; i < (1 << 16); ++i) many += "<b>1</b>";
    EXPECT_EQ(FindElements(many, "b").size(), size_t{1} << 16);
}

// The note reports the bytes really kept, not the limit: "ая" is four bytes, a limit of 3 would
// split the second letter, so 2 of 4 are shown. A text exactly as long as the limit gets no note.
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
    // 1000 pieces of ten bytes make 10000 in total, while only the first four bytes stay in the
    // head.
    TextHead head(4);
    for (int i = 0; i < 1000; ++i) head.Append("0123456789");
    EXPECT_EQ(head.Text(), "0123\n[текст обрезан: показаны первые 4 байт из 10000]");
}

// What a server may put in a key or a message must not pass for a log line of
// ours, move the cursor or turn the text round: it is shown escaped, the rest
// of the text as it is.
TEST(ShownText, EscapesWhatATerminalOrALogReaderWouldTakeForSomethingElse) {
    // Rows hold the input, then the result with line breaks escaped, then with them kept. The text
    // with a NUL is built with its length, as the literal would otherwise end there; some literals
    // are split so that a following letter is not read as part of the hex escape.
    struct Case {
        const char* what;
        std::string text, oneLine, lines;
    } cases[] = {
        {"plain, Cyrillic, a Windows path", "D:\\Копии\\erp 1.bak", "D:\\Копии\\erp 1.bak",
         "D:\\Копии\\erp 1.bak"},
        {"a forged log line", "a.bak\n[S3][Ошибка]2024/05/07 09:03:01 x",
         "a.bak\\n[S3][Ошибка]2024/05/07 09:03:01 x", "a.bak\n[S3][Ошибка]2024/05/07 09:03:01 x"},
        {"CR LF, a lone CR, a tab", "a\r\nb\rc\td", "a\\r\\nb\\rc\\td", "a\nb\\rc\td"},
        {"the screen cleared", "\x1b[2J\x1b[Hok", "\\x1b[2J\\x1b[Hok", "\\x1b[2J\\x1b[Hok"},
        {"NUL, bell, backspace, DEL", std::string("a\0b\a\b\x7f", 6), "a\\x00b\\x07\\x08\\x7f",
         "a\\x00b\\x07\\x08\\x7f"},
        {"C1: CSI and NEL as characters", "\xc2\x9b" "2J\xc2\x85", "\\u009b2J\\u0085",
         "\\u009b2J\\u0085"},
        {"line separator, right-to-left override", "a\xe2\x80\xa8" "b\xe2\x80\xae" "c",
         "a\\u2028b\\u202ec", "a\\u2028b\\u202ec"},
        {"bytes that are no UTF-8", "\x9b\xff\xc0\xaf\xed\xa0\x80.", "\\x9b\\xff\\xc0\\xaf\\xed\\xa0\\x80.",
         "\\x9b\\xff\\xc0\\xaf\\xed\\xa0\\x80."},
        {"a cut character at the end", "я\xd1", "я\\xd1", "я\\xd1"},
        {"four-byte characters and U+FFFD stay", "\xf0\x9f\x98\x80\xef\xbf\xbd",
         "\xf0\x9f\x98\x80\xef\xbf\xbd", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShownText(c.text), c.oneLine) << c.what;
        // Keep changes only line feeds, tabs and the carriage return of a CR LF pair; a lone
        // carriage return is still escaped, as it could overwrite the line on a terminal.
        EXPECT_EQ(ShownText(c.text, LineBreaks::Keep), c.lines) << c.what;
        // shown twice, the same
        EXPECT_EQ(ShownText(c.oneLine), c.oneLine) << c.what;
        // This holds because escapes are plain ASCII and a backslash is not itself escaped.
        EXPECT_EQ(ShownText(c.lines, LineBreaks::Keep), c.lines) << c.what;
    }
}

}  // namespace
}  // namespace velmor

#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The elements found, each as its inner text, "/" for one written <a/>.
std::vector<std::string> found(std::string_view xml, std::string_view name) {
    std::vector<std::string> out;
    for (const XmlElement& e : FindElements(xml, name))
        out.push_back(e.selfClosing ? "/" : std::string(e.inner));
    return out;
}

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
    EXPECT_TRUE(FindElements(std::string(1 << 20, '<'), "a").empty());
    std::string tags;
    for (int i = 0; i < (1 << 17); ++i) tags += "<a";
    EXPECT_TRUE(FindElements(tags, "a").empty());
    std::string many;
    for (int i = 0; i < (1 << 16); ++i) many += "<b>1</b>";
    EXPECT_EQ(FindElements(many, "b").size(), size_t{1} << 16);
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

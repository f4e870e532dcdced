/*
 * Runs the batch cutter and the blank check on literal inputs and compares whole results, so a
 * lost line end or a missing empty batch fails as surely as wrong text.
 */
#include "tools/sql/batches.h"

#include <gtest/gtest.h>

namespace velmor::sql {
namespace {

// For "A\nGO\nGO\nB" the first GO opens a second batch, the next GO opens a third before anything
// is appended, and B goes there: "A\n", "", "B".
TEST(SplitBatches, Separators) {
    // A \x escape swallows every hex digit after it. "\xBFGO" ends at G, but text starting with A
    // to F right after the mark needs a split literal.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"no separator: one batch", "SELECT 1\nSELECT 2\n", {"SELECT 1\nSELECT 2\n"}},
        {"empty text: one empty batch", "", {""}},
        {"two batches", "SELECT 1\nGO\nSELECT 2", {"SELECT 1\n", "SELECT 2"}},
        {"trailing separator and line break: an empty last batch", "SELECT 1\nGO\n",
         {"SELECT 1\n", ""}},
        {"trailing separator without line break", "SELECT 1\nGO", {"SELECT 1\n", ""}},
        {"blanks and tabs around GO", "A\n \tGO\t \nB\n", {"A\n", "B\n"}},
        {"CR LF line ends", "A\r\nGO\r\nB\r\n", {"A\r\n", "B\r\n"}},
        {"CR LF with blanks", "A\r\n  GO \r\nB", {"A\r\n", "B"}},
        {"lower-case go is text", "A\ngo\nB\n", {"A\ngo\nB\n"}},
        {"mixed case is text", "A\nGo\ngO\n", {"A\nGo\ngO\n"}},
        {"GO inside a line is text", "SELECT 'GO'\nGO 5\n-- GO\nGOTO x\n",
         {"SELECT 'GO'\nGO 5\n-- GO\nGOTO x\n"}},
        {"separator first: empty first batch", "GO\nSELECT 1", {"", "SELECT 1"}},
        {"consecutive separators give an empty batch between", "A\nGO\nGO\nB",
         {"A\n", "", "B"}},
        {"blank lines stay in their batch", "\n\nA\n\nGO\n\n", {"\n\nA\n\n", "\n"}},
        {"byte order mark dropped", "\xEF\xBB\xBFGO\nA", {"", "A"}},
        {"byte order mark only at the start", "A\n\xEF\xBB\xBFGO\n", {"A\n\xEF\xBB\xBFGO\n"}},
        {"a lone CR is not a line end", "A\rGO\rB", {"A\rGO\rB"}},
        {"Cyrillic text", "SELECT N'Привет'\nGO\nSELECT N'мир'\n",
         {"SELECT N'Привет'\n", "SELECT N'мир'\n"}},
    };
    for (const Case& c : cases) {
        // EXPECT lets the remaining cases run after a failure; the name tells which one broke.
        EXPECT_EQ(SplitBatches(c.text), c.want) << c.name;
    }
}

TEST(IsBlankBatch, OnlyBlanksTabsAndLineBreaks) {
    EXPECT_TRUE(IsBlankBatch(""));
    EXPECT_TRUE(IsBlankBatch(" \t\r\n\n"));
    EXPECT_FALSE(IsBlankBatch("\n;\n"));
    // A SQL comment counts as content.
    EXPECT_FALSE(IsBlankBatch("-- comment\n"));
}

}  // namespace
}  // namespace velmor::sql

// Cutting a T-SQL text into the batches that are sent to the server one by one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::sql {

// The batches of text, in order. A batch separator is a line that holds the
// capital letters GO and otherwise only blanks or tabs; lines end with LF or
// CR LF. The separator lines themselves (with their line ends) belong to no
// batch; every other line keeps its line end. The text before the first
// separator, between two separators and after the last one is a batch each,
// even when empty, so a text with n separators gives n + 1 batches. A UTF-8
// byte order mark at the start of the text is dropped.
std::vector<std::string> SplitBatches(std::string_view text);

// Whether a batch holds nothing but blanks, tabs and line breaks: such a
// batch is not sent, and gives no rows.
bool IsBlankBatch(std::string_view batch);

}  // namespace velmor::sql

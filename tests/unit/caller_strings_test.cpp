// The splitting shared by the material table string, the assignment string and the selection names
// of texture tags: pieces between separators, a record's number and field, trimmed name lists.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/caller_strings.h"
#include "materials/selection_names.h"

namespace {

using Views = std::vector<std::string_view>;
using Names = std::vector<std::string>;

TEST(CallerStrings, PiecesKeepEmptyOnesAtEitherEnd) {
    // clang-format off
    struct Case { std::string_view text; Views pieces; };
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {";", {"", ""}},
        {"a;;b", {"a", "", "b"}},
        {";a;", {"", "a", ""}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // A heap copy of exactly the text, so that a read past its end is caught by the sanitizer.
        const std::string copy(c.text);
        EXPECT_EQ(vantrel::SplitAtByte(copy, ';'), c.pieces) << '"' << c.text << '"';
        Views visited;
        vantrel::ForEachPiece(copy, ';', [&visited](std::string_view piece) { visited.push_back(piece); });
        EXPECT_EQ(visited, c.pieces) << '"' << c.text << '"';
    }
}

TEST(CallerStrings, ARecordsNumberEndsAtItsFirstFieldSeparator) {
    // clang-format off
    struct Case { std::string_view record; int32_t number; bool hasField; std::string_view field; };
    const Case cases[] = {
        {"", 0, false, ""},
        {"12", 12, false, ""},
        {" 7abc", 7, false, ""},
        {"3\x1f" "Red", 3, true, "Red"},
        {"\x1f" "Red", 0, true, "Red"},
        {"4\x1f", 4, true, ""},
        {"5\x1f" "a\x1f" "b", 5, true, "a\x1f" "b"},  // only the first separator ends the number
        {"-2\x1f" " Top ", -2, true, " Top "},     // the field is kept as it stands
    };
    // clang-format on
    for (const Case& c : cases) {
        const std::string copy(c.record);
        const vantrel::NumberedRecord r = vantrel::ReadNumberedRecord(copy);
        EXPECT_EQ(r.number, c.number) << c.record;
        EXPECT_EQ(r.hasField, c.hasField) << c.record;
        EXPECT_EQ(r.field, c.field) << c.record;
    }
}

TEST(CallerStrings, SelectionNamesAreTrimmedAndEmptyOnesDropped) {
    // clang-format off
    struct Case { std::string_view text; Names names; };
    const Case cases[] = {
        {"", {}},
        {" ;, ", {}},
        {"Top", {"Top"}},
        {"Top, Side;Back", {"Top", "Side", "Back"}},
        {"\tTop \n;;Top", {"Top", "Top"}},      // duplicates kept
        {"Top Side", {"Top Side"}},              // inner white space belongs to the name
        {"\x1f", {"\x1f"}},                      // no other byte separates names
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(vantrel::SplitSelectionNames(c.text), c.names) << '"' << c.text << '"';
}

}  // namespace

// The caller's strings (the material table string and the assignment string): records separated by
// kRecordSeparator, a record's number ending at its first kFieldSeparator. The selection names the
// records and texture tags carry are split by materials/selection_names.h.
//
// Numbers are decimal: leading white space, one optional sign, digits up to the first byte that is
// not one; no digits read as 0; they saturate at the signed 32-bit bounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/vantrel.h"

namespace vantrel {

constexpr char kRecordSeparator = VANTREL_RECORD_SEPARATOR;
constexpr char kFieldSeparator = VANTREL_FIELD_SEPARATOR;

bool IsWhiteSpaceByte(char c);
int32_t ParseSaturatedNumber(std::string_view text);

// Calls visit(piece) for every piece between separators, in order: n separators give n + 1
// pieces, empty ones included. Allocates nothing.
template <class Visit>
void ForEachPiece(std::string_view text, char separator, Visit&& visit) {
    size_t position = 0;
    for (;;) {
        const size_t found = text.find(separator, position);
        if (found == std::string_view::npos) {
            visit(text.substr(position));
            return;
        }
        visit(text.substr(position, found - position));
        position = found + 1;
    }
}

// The pieces of ForEachPiece, as a list.
std::vector<std::string_view> SplitAtByte(std::string_view text, char separator);
std::string_view TrimWhitespace(std::string_view text);

// A record read as "number [kFieldSeparator field]": the number of the text before the first field
// separator (the whole record without one) and, where there is one, everything after it.
struct NumberedRecord {
    int32_t number;
    bool hasField;
    std::string_view field;  // empty without a field separator
};
NumberedRecord ReadNumberedRecord(std::string_view record);

}  // namespace vantrel

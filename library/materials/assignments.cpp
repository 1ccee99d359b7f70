/*
 * Turns the caller's assignment text into an ordered list, one entry per record, with each
 * record's optional field split into selection names.
 */
#include "materials/assignments.h"

#include "core/caller_strings.h"
#include "materials/selection_names.h"

namespace vantrel {

AssignmentList ParseAssignmentString(const char* text) {
    AssignmentList list;
    if (text == nullptr || text[0] == 0) return list;
    for (std::string_view record : SplitAtByte(text, kRecordSeparator)) {
        const NumberedRecord numbered = ReadNumberedRecord(record);
        Assignment entry{numbered.number, {}};
        // Without a field the names stay empty, and the entry covers every polygon.
        if (numbered.hasField) entry.selectionNames = SplitSelectionNames(numbered.field);
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace vantrel

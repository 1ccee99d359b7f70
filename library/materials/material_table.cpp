#include "materials/material_table.h"

#include <string_view>

#include "core/batch_state.h"
#include "core/caller_strings.h"

namespace vantrel {
namespace {

// A record without a field separator (an empty one included) names no material and is skipped.
void AddTableEntry(std::string_view record, Batch& b) {
    const NumberedRecord numbered = ReadNumberedRecord(record);
    if (!numbered.hasField) return;
    b.MaterialTable.push_back({std::string(numbered.field), numbered.number});
}

}  // namespace

void ParseMaterialTable(Batch& b, const char* text) {
    if (text == nullptr || text[0] == 0) return;
    b.MappingActive = true;
    bool first = true;
    ForEachPiece(text, kRecordSeparator, [&](std::string_view record) {
        if (first) {
            b.DefaultMaterialNumber = ParseSaturatedNumber(record);
            first = false;
        } else {
            AddTableEntry(record, b);
        }
    });
}

}  // namespace vantrel

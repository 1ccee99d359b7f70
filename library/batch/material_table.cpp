/*
 * Turns the table string of a new batch into a default material number and a list of name and
 * number entries. The text before the first record separator is the default; each later record is
 * split at its first field separator and appended in order.
 */
#include "batch/material_table.h"

#include <string_view>

#include "core/batch_state.h"
#include "core/caller_strings.h"

namespace vantrel {
namespace {

// Skips an empty record or one without a field separator. "7", 0x1F, "Wood" is stored as Wood with
// number 7.
void AddTableEntry(std::string_view record, Batch& b) {
    if (record.empty()) return;
    const size_t field = record.find(kFieldSeparator);
    if (field == std::string_view::npos) return;
    b.MaterialTable.push_back({std::string(record.substr(field + 1)), ParseSaturatedNumber(record.substr(0, field))});
}

}  // namespace

void ParseMaterialTable(Batch& b, const char* text) {
    if (text == nullptr || text[0] == 0) return;
    b.MappingActive = true;
    const std::string_view all(text);
    size_t end = all.find(kRecordSeparator);
    b.DefaultMaterialNumber = ParseSaturatedNumber(all.substr(0, end));
    while (end != std::string_view::npos) {
        const size_t start = end + 1;
        end = all.find(kRecordSeparator, start);
        AddTableEntry(all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), b);
    }
}

}  // namespace vantrel

// The material table string of Vantrel_Begin: record 0 is the default material number, every further
// record is "number 0x1F name". Records are separated by 0x1E.
#pragma once

#include "core/batch_state.h"

namespace vantrel {

// Fills MappingActive, DefaultMaterialNumber and MaterialTable of the batch (already reset).
// May throw std::bad_alloc; the table then holds the entries read so far.
void ParseMaterialTable(Batch& b, const char* text);

}  // namespace vantrel

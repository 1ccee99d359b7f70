// One material number per polygon of an object, from the default and the assignments in force.
#pragma once

#include <cstdint>

#include "core/batch_state.h"
#include "materials/assignments.h"

namespace vantrel {

// Appends polygonCount numbers to the batch's materialNumbers (or nothing, with the out-of-memory
// bit set) and keeps DefaultMaterialUsed. polygonCount is at least 1.
void AppendMaterialNumbers(Batch& b, void* object, int32_t polygonCount, AssignmentView assignments);

}  // namespace vantrel

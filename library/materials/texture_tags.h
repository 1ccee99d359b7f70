// The scan of one object's texture tags, which adds the materials they name to the list in force.
#pragma once

#include <string_view>

#include "core/batch_state.h"
#include "materials/assignments.h"

namespace vantrel {

// Answers the list in force for the object: `inherited` itself, or `own` once a texture tag with a
// material has made it a copy of `inherited` with the tag entries after it. An unmapped material sets
// the batch's unmapped bit and answers `inherited`; the caller checks the status word.
const AssignmentList& ScanTextureTags(Batch& b, const AssignmentList& inherited, void* object, AssignmentList& own);

// The first entry of the batch's table whose name equals `name` byte for byte, or null.
const MaterialEntry* FindMaterial(const Batch& b, std::string_view name);

}  // namespace vantrel

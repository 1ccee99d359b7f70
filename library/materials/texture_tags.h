// The scan of one object's texture tags, which adds the materials they name to the list in force.
#pragma once

#include <string_view>

#include "core/batch_state.h"
#include "materials/assignments.h"

namespace vantrel {

// Turns `list`, the list in force for the object's parent, into the object's: the entries of its
// texture tags that have a material are appended, in tag order. An unmapped material sets the
// batch's unmapped bit and leaves `list` as it was; the caller checks the status word.
void ScanTextureTags(Batch& b, AssignmentList& list, void* object);

// The first entry of the batch's table whose name equals `name` byte for byte, or null.
const MaterialEntry* FindMaterial(const Batch& b, std::string_view name);

}  // namespace vantrel

// The scan of one object's texture tags, which adds the materials they name to the list in force.
#pragma once

#include "materials/assignments.h"

namespace vantrel {

// Answers the list in force for the object: `inherited` itself, or `own` once a texture tag with a
// material has made it a copy of `inherited` with the tag entries after it. An unmapped material sets
// the batch's unmapped bit and answers `inherited`; the caller checks the status word.
const AssignmentList& ScanTextureTags(const AssignmentList& inherited, void* object, AssignmentList& own);

// The first table entry whose name equals `name` byte for byte, or null.
const struct MaterialEntry* FindMaterial(std::string_view name);

}  // namespace vantrel

// The walk over an object, its caches and its children, depth first, a cache in place of its owner,
// each object's world matrix composed with its parent's on the left.
#pragma once

#include "core/batch_state.h"
#include "core/host_api.h"
#include "materials/assignments.h"

namespace vantrel {

// The visit of the object a caller names: its own local matrix is not applied (world already is its
// world matrix) and its own texture tags are not read. The walk keeps an explicit stack, so neither
// the depth of the hierarchy nor of cache chains is bounded by the thread's stack. May throw
// std::bad_alloc for the stack or the assignment list. `assignments`, the root's list, becomes the
// walk's own: the objects below append their entries to it while they are walked.
void VisitRoot(Batch& b, void* object, const Matrix& world, bool includeChildren, AssignmentList assignments);

}  // namespace vantrel

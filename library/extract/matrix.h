// World matrices: composition (parent on the left), the identity test, and point transformation,
// in 64-bit arithmetic with separate multiplications and additions in the fixed order.
#pragma once

#include "core/host_api.h"

namespace vantrel {

// W = P o L: a point goes through L first, then through P.
Matrix Compose(const Matrix& parent, const Matrix& local);
// All twelve numbers compare equal to the identity's (-0.0 equals 0.0; a NaN never does).
bool IsIdentity(const Matrix& m);
// Writes x, y, z of each point in world space, each rounded once to a 32-bit float.
void TransformPoints(const HostPoint* points, int64_t count, const Matrix& m, bool identity, float* out);

}  // namespace vantrel

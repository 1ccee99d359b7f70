// World matrices: composition (parent on the left) and the identity test, in 64-bit arithmetic with
// separate multiplications and additions in the fixed order. Points go through kernels.h.
#pragma once

#include "core/host_api.h"

namespace vantrel {

// W = P o L: a point goes through L first, then through P.
Matrix Compose(const Matrix& parent, const Matrix& local);
// All twelve numbers compare equal to the identity's (-0.0 equals 0.0; a NaN never does).
bool IsIdentity(const Matrix& m);

}  // namespace vantrel

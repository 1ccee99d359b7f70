// World matrices: composition (parent on the left) and the identity test, in 64-bit arithmetic with
// separate multiplications and additions in the fixed order. Points go through kernels.h.
#pragma once

#include "core/host_api.h"

namespace vantrel {

// W = P o L: a point goes through L first, then through P. Written straight into `world` (which
// may be either argument), where the caller keeps it. At the AVX2 and AVX-512 widths of
// core/dispatch.h AVX for all three coordinates of a row, at SSE2 SSE2 for two of the three.
void Compose(const Matrix& parent, const Matrix& local, Matrix& world);
void ComposeSse2(const Matrix& parent, const Matrix& local, Matrix& world);
void ComposeAvx(const Matrix& parent, const Matrix& local, Matrix& world);  // only where AVX2 is
// The plain scalar form, which every form above matches bit for bit.
void ComposePlain(const Matrix& parent, const Matrix& local, Matrix& world);
// All twelve numbers compare equal to the identity's (-0.0 equals 0.0; a NaN never does).
bool IsIdentity(const Matrix& m);

}  // namespace vantrel

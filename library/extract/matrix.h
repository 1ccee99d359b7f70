// World matrices: composition (parent on the left) and the identity test, in 64-bit arithmetic with
// separate multiplications and additions in the fixed order. Points go through kernels.h.
#pragma once

#include "core/dispatch.h"
#include "core/host_api.h"

namespace vantrel {

// W = P o L: a point goes through L first, then through P. Written straight into `world` (which
// may be either argument), where the caller keeps it. At the AVX2 and AVX-512 widths of
// core/dispatch.h AVX for all three coordinates of a row, at SSE2 SSE2 for two of the three.
void ComposeSse2(const Matrix& parent, const Matrix& local, Matrix& world);
void ComposeAvx(const Matrix& parent, const Matrix& local, Matrix& world);  // only where AVX2 is
// Inline: composed once per object, and a call that only picks the form is one more jump.
inline void Compose(const Matrix& parent, const Matrix& local, Matrix& world) {
    if (KernelWidth() >= VectorWidth::kAvx2) return ComposeAvx(parent, local, world);
    ComposeSse2(parent, local, world);
}
// The plain scalar form, which every form above matches bit for bit.
void ComposePlain(const Matrix& parent, const Matrix& local, Matrix& world);
// All twelve numbers compare equal to the identity's (-0.0 equals 0.0; a NaN never does). Inline:
// asked once per object.
inline bool IsIdentity(const Matrix& m) {
    for (int i = 0; i < 12; ++i) {
        const double expected = (i == 3 || i == 7 || i == 11) ? 1.0 : 0.0;
        if (!(m.v[i] == expected)) return false;
    }
    return true;
}

}  // namespace vantrel

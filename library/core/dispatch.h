// The one place the kernels' vector width is chosen. Every kernel family with forms at several
// widths (the point transform, the corner normals, the matrix composition) asks KernelWidth() and
// runs its form of that width; the texture coordinates, the corners and the colours have one fast
// form (SSE2) at every width.
//
// The width is picked once, at the plug-in's first load or the first kernel call: the widest the
// processor has, narrowed by VANTREL_VECTOR_WIDTH (sse2, avx2 or avx512), never widened past the
// processor. Where the variable is set, its effect is named once on stderr: the width in use, or
// that a value naming no width is ignored. The library runs on one thread at a time.
#pragma once

#include "core/vector_width.h"

namespace vantrel {

namespace dispatch {
extern VectorWidth g_width;  // 0 until picked
VectorWidth PickOnce();
}  // namespace dispatch

inline VectorWidth KernelWidth() {
    return dispatch::g_width == VectorWidth{} ? dispatch::PickOnce() : dispatch::g_width;
}

// Every family at the widest width the processor has up to `widest`, without a note; answers the
// width in use. For tests and fuzzing, which run each width in turn.
VectorWidth UseKernelWidth(VectorWidth widest);

// The families with forms at several widths, and the widest form of each that ran: every wide form
// notes its own width when it runs, so that a test can tell the form that ran from the one asked
// for (they give the same bits by design, so the results cannot tell).
enum class KernelFamily { kTransform, kTransformShort, kTransformCounting, kNormals, kCompose, kCount };
namespace dispatch {
extern VectorWidth g_ran[static_cast<int>(KernelFamily::kCount)];
}
inline void NoteKernelRan(KernelFamily family, VectorWidth width) {
    VectorWidth& ran = dispatch::g_ran[static_cast<int>(family)];
    if (ran < width) ran = width;
}
// VectorWidth{} where no form of the family ran since ForgetKernelRuns.
inline VectorWidth KernelRanAt(KernelFamily family) { return dispatch::g_ran[static_cast<int>(family)]; }
void ForgetKernelRuns();

}  // namespace vantrel

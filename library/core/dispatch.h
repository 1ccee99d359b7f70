// The one place where the kernels' choices per processor are made: the vector width and the line
// stage. Every kernel family with forms at several
// widths (the point transform, the corner normals, the matrix composition, the per-corner colours)
// asks KernelWidth() and runs its form of that width; the texture coordinates, the corners and the
// per-point colours have one fast form (SSE2) at every width.
//
// The width is picked once, at the plug-in's first load or the first kernel call: the widest the
// processor has, narrowed by VANTREL_VECTOR_WIDTH (sse2, avx2 or avx512), never widened past the
// processor. Where the variable is set, its effect is named once on stderr: the width in use, or
// that a value naming no width is ignored. The library runs on one thread at a time.
#pragma once

#include <cstdint>

#include "core/process_state.h"
#include "core/vector_width.h"

namespace vantrel {

namespace dispatch {
VectorWidth PickOnce();
}  // namespace dispatch

inline VectorWidth KernelWidth() {
    return Process().kernels.width == VectorWidth{} ? dispatch::PickOnce() : Process().kernels.width;
}

// Every family at the widest width the processor has up to `widest`, without a note; answers the
// width in use. For tests and fuzzing, which run each width in turn.
VectorWidth UseKernelWidth(VectorWidth widest);

// Whether streaming outputs go on through polygons that break their alignment, through a line
// stage, or stop streaming there (core/vector_width.h). Picked with the width, by the processor's
// rule for the width in use, unless VANTREL_LINE_STAGE (on or off) decides; where the variable is
// set its effect is named once on stderr, like the width's.
inline bool StagesMixedStreams() {
    if (Process().kernels.lineStage == 0) dispatch::PickOnce();
    return Process().kernels.lineStage == 2;
}
// The line stage on or off, without a note. For tests, fuzzing and measurement.
void UseLineStage(bool staged);
// Line stages made since ForgetKernelRuns: a test can tell that the stage asked for is the one
// that ran (it gives the same bits as the plain stores, so the results cannot tell).
inline void NoteLineStageRan() { ++Process().kernels.lineStages; }
inline int64_t LineStagesRan() { return Process().kernels.lineStages; }

// The families with forms at several widths, and the widest form of each that ran: every wide form
// notes its own width when it runs, so that a test can tell the form that ran from the one asked
// for (they give the same bits by design, so the results cannot tell).
// (KernelFamily, with the choices themselves, is in core/process_state.h.)
inline void NoteKernelRan(KernelFamily family, VectorWidth width) {
    VectorWidth& ran = Process().kernels.ran[static_cast<int>(family)];
    if (ran < width) ran = width;
}
// VectorWidth{} where no form of the family ran since ForgetKernelRuns.
inline VectorWidth KernelRanAt(KernelFamily family) { return Process().kernels.ran[static_cast<int>(family)]; }
void ForgetKernelRuns();

}  // namespace vantrel

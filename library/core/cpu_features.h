// The vector widths the kernels run at, and which of them this processor has. The one build runs
// everywhere: wider code is compiled for its width alone and chosen at run time.
#pragma once

namespace vantrel {

enum class VectorWidth { kSse2 = 1, kAvx2, kAvx512 };

// The widest width this processor has, up to `widest`. AVX-512 counts where its F, BW, DQ and VL
// parts are all there.
VectorWidth WidestAvailable(VectorWidth widest);

// Whether the processor has AVX (256-bit double arithmetic).
bool HasAvx();

}  // namespace vantrel

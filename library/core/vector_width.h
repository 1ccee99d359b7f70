// The vector widths the kernels run at, which of them this processor has, and the rule that picks
// the one in use. Header-only and free of library state, so that the stand-in host, the tool and
// the benchmarks can tell which width a plug-in loaded into their process runs at (the plug-in has
// no export for it): the same rule over the same processor and the same environment.
#pragma once

#include <cstring>
#include <initializer_list>

namespace vantrel {

enum class VectorWidth { kSse2 = 1, kAvx2, kAvx512 };

// The environment variable that narrows the width: sse2, avx2 or avx512.
constexpr const char* kVectorWidthVariable = "VANTREL_VECTOR_WIDTH";

inline const char* VectorWidthName(VectorWidth w) {
    switch (w) {
        case VectorWidth::kAvx512: return "avx512";
        case VectorWidth::kAvx2: return "avx2";
        default: return "sse2";
    }
}

// The width a name stands for, or VectorWidth{} for anything else (null included).
inline VectorWidth ParseVectorWidth(const char* name) {
    if (name == nullptr) return VectorWidth{};
    for (VectorWidth w : {VectorWidth::kSse2, VectorWidth::kAvx2, VectorWidth::kAvx512})
        if (std::strcmp(name, VectorWidthName(w)) == 0) return w;
    return VectorWidth{};
}

// The widest width this processor has (and its system saves the registers of). AVX-512 counts
// where its F, BW, DQ and VL parts are all there.
inline VectorWidth ProcessorWidest() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return VectorWidth::kSse2;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl"))
        return VectorWidth::kAvx512;
    return VectorWidth::kAvx2;
}

// The widest width the processor has, up to `widest`.
inline VectorWidth WidestAvailable(VectorWidth widest) {
    const VectorWidth has = ProcessorWidest();
    return widest < has ? widest : has;
}

// What a value of kVectorWidthVariable does: narrows the processor's widest to the width it names,
// never widens it. `asked` null (unset) or empty, or not a width's name (`unknown`): the widest.
struct WidthChoice {
    VectorWidth width;
    bool unknown;
};
inline WidthChoice ChooseVectorWidth(const char* asked) {
    const VectorWidth named = ParseVectorWidth(asked);
    const bool unknown = asked != nullptr && asked[0] != '\0' && named == VectorWidth{};
    return {WidestAvailable(named == VectorWidth{} ? VectorWidth::kAvx512 : named), unknown};
}

}  // namespace vantrel

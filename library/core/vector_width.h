// The vector widths the kernels run at, which of them this processor has, and the rules that pick
// the one in use and whether streaming outputs go through a line stage. Header-only and free of
// library state, so that the stand-in host, the tool and the benchmarks can tell what a plug-in
// loaded into their process runs with (the plug-in has no export for it): the same rules over the
// same processor and the same environment.
#pragma once

#include <cpuid.h>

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

// ---- the line stage ----
// Streaming outputs that lose their alignment at a polygon (a triangle among quadrangles, or
// triangles only) either go on streaming through a line stage (extract/line_stage.h) or stop
// streaming there and go on with plain stores. Which is faster depends on the processor: the rule
// below holds what was measured on each (docs/performance.md), and a processor not measured keeps
// the plain stores.

// The environment variable that overrides the rule: on or off.
constexpr const char* kLineStageVariable = "VANTREL_LINE_STAGE";

// The processor's vendor and family as cpuid gives them (the family with its extension added).
struct ProcessorModel {
    bool amd;
    unsigned family;
};
inline ProcessorModel ThisProcessor() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return {false, 0};
    const bool amd = ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163;  // "AuthenticAMD"
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return {amd, 0};
    const unsigned base = (eax >> 8) & 0xF;
    return {amd, base == 0xF ? base + ((eax >> 20) & 0xFF) : base};
}

// What was measured: the line stage against plain stores after the first triangle, on the grids
// with triangles, per processor family and width (docs/performance.md).
struct LineStageMeasurement {
    ProcessorModel processor;
    VectorWidth width;
    bool pays;
};
constexpr LineStageMeasurement kLineStageMeasurements[] = {
    {{true, 0x17}, VectorWidth::kAvx2, false},    // AMD Zen 1
    {{true, 0x19}, VectorWidth::kAvx2, false},    // AMD Zen 3
    {{true, 0x19}, VectorWidth::kSse2, false},    // AMD Zen 3
    {{true, 0x1A}, VectorWidth::kAvx512, false},  // AMD Zen 5
};

// Whether the line stage pays on this processor at this width: false where it was not measured.
inline bool LineStagePays(ProcessorModel p, VectorWidth width) {
    for (const LineStageMeasurement& m : kLineStageMeasurements)
        if (m.processor.amd == p.amd && m.processor.family == p.family && m.width == width) return m.pays;
    return false;
}

// What a value of kLineStageVariable does: "on" and "off" decide, anything else (`unknown`), like
// no value, leaves the processor's rule.
struct LineStageChoice {
    bool staged;
    bool unknown;
};
inline LineStageChoice ChooseLineStage(const char* asked, VectorWidth width) {
    if (asked != nullptr && std::strcmp(asked, "on") == 0) return {true, false};
    if (asked != nullptr && std::strcmp(asked, "off") == 0) return {false, false};
    return {LineStagePays(ThisProcessor(), width), asked != nullptr && asked[0] != '\0'};
}

}  // namespace vantrel

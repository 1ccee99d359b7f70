/*
 * Asks the processor what it supports and steps down to the widest width that both it and the
 * caller's limit allow.
 */
#include "core/cpu_features.h"

namespace vantrel {
namespace {

bool HasAvx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

}  // namespace

VectorWidth WidestAvailable(VectorWidth widest) {
    __builtin_cpu_init();
    if (widest < VectorWidth::kAvx2 || !__builtin_cpu_supports("avx2")) return VectorWidth::kSse2;
    // With AVX2 but any of the four AVX-512 parts absent, the answer is kAvx2.
    if (widest < VectorWidth::kAvx512 || !HasAvx512()) return VectorWidth::kAvx2;
    return VectorWidth::kAvx512;
}

bool HasAvx() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

}  // namespace vantrel

// The widest vector width this processor has, found by the tests on their own rather than by the
// library's rule (core/vector_width.h), which they check. AVX-512 counts where its F, BW, DQ and
// VL parts are all there, as the library has it.
#pragma once

#include <cstring>

namespace testwidths {

// 1 sse2, 2 avx2, 3 avx512; 0 for any other name.
inline int Rank(const char* name) {
    if (name == nullptr) return 0;
    if (std::strcmp(name, "sse2") == 0) return 1;
    if (std::strcmp(name, "avx2") == 0) return 2;
    if (std::strcmp(name, "avx512") == 0) return 3;
    return 0;
}

inline const char* ProcessorWidest() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return "sse2";
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return avx512 ? "avx512" : "avx2";
}

inline bool ProcessorHas(const char* name) { return Rank(name) != 0 && Rank(name) <= Rank(ProcessorWidest()); }

}  // namespace testwidths

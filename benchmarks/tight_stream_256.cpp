// The tight stream with 32-byte vectors. This file is compiled for AVX2 (see CMakeLists.txt):
// called only where the processor has it.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace bare::tight256 {
namespace {
using Vec = __m256i;
inline Vec LoadVec(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void StoreVec(unsigned char* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline void StreamVec(unsigned char* p, Vec v) { _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v); }
inline Vec XorVec(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
inline Vec ZeroVec() { return _mm256_setzero_si256(); }
inline Vec SplatByte(unsigned char b) { return _mm256_set1_epi8(static_cast<char>(b)); }
inline int FirstByte(Vec v) { return _mm256_cvtsi256_si32(v); }
inline void StorePairs(unsigned char* p, __m128i lo, __m128i hi) { StoreVec(p, _mm256_set_m128i(hi, lo)); }
}  // namespace
}  // namespace bare::tight256

#define TIGHT_NAMESPACE tight256
#include "tight_stream.inc"

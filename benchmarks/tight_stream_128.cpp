// The tight stream with 16-byte vectors, for processors without AVX2.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace bare::tight128 {
namespace {
using Vec = __m128i;
inline Vec LoadVec(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void StoreVec(unsigned char* p, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Needs p on a 16-byte boundary, or the store faults; it is also weakly ordered, unlike StoreVec,
// which takes any address.
inline void StreamVec(unsigned char* p, Vec v) { _mm_stream_si128(reinterpret_cast<__m128i*>(p), v); }
inline Vec XorVec(Vec a, Vec b) { return _mm_xor_si128(a, b); }
inline Vec ZeroVec() { return _mm_setzero_si128(); }
inline Vec SplatByte(unsigned char b) { return _mm_set1_epi8(static_cast<char>(b)); }
// Returns the low four bytes, not one: bytes 01 02 03 04 give 0x04030201, so only the low 8 bits
// are the first byte.
inline int FirstByte(Vec v) { return _mm_cvtsi128_si32(v); }
// Writes 32 bytes, lo first, with no alignment needed.
inline void StorePairs(unsigned char* p, __m128i lo, __m128i hi) {
    StoreVec(p, lo);
    StoreVec(p + 16, hi);
}
}  // namespace
}  // namespace bare::tight128

#define TIGHT_NAMESPACE tight128
#include "tight_stream.inc"

// What the vector kernels of extraction share: the attributes that compile a function for a wider
// processor (chosen at run time, see core/dispatch.h), a prefetch that never reaches past the
// host's data, and the moves between triples stored one after the other (x y z x y z ...) and
// registers of one component each, in both directions.
#pragma once

#include <immintrin.h>

#include <cstdint>

#define VANTREL_AVX2 __attribute__((target("avx2")))
#define VANTREL_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

namespace vantrel::kernels {

// Asks for the cache line kAhead bytes on from `at`, but never for one past `end`.
template <int64_t kAhead>
inline void PrefetchAhead(const void* at, const void* end) {
    const char* p = static_cast<const char*>(at) + kAhead;
    if (p < static_cast<const char*>(end)) _mm_prefetch(p, _MM_HINT_T0);
}

// Four floats at out; kStream: around the cache, out 16-byte aligned.
template <bool kStream>
inline void StoreFour(float* out, __m128 v) {
    if (kStream) {
        _mm_stream_ps(out, v);
    } else {
        _mm_storeu_ps(out, v);
    }
}

struct TwelveFloats {
    __m128 v[3];
};
template <bool kStream>
inline void StoreTwelve(float* out, const TwelveFloats& f) {
    for (int i = 0; i < 3; ++i) StoreFour<kStream>(out + 4 * i, f.v[i]);
}

// Two triples stored one after the other (x0 y0 | z0 x1 | y1 z1) as three pairs per component.
struct Components {
    __m128d x, y, z;
};
inline Components Deinterleave(__m128d a, __m128d b, __m128d c) {
    return {_mm_shuffle_pd(a, b, 2), _mm_shuffle_pd(a, c, 1), _mm_shuffle_pd(b, c, 2)};
}

// Two triples rounded to floats: xy = (X0, Y0, X1, Y1), z = (Z0, Z1, -, -).
struct PairOfTriples {
    __m128 xy, z;
};
inline PairOfTriples Round(__m128d x, __m128d y, __m128d z) {
    return {_mm_unpacklo_ps(_mm_cvtpd_ps(x), _mm_cvtpd_ps(y)), _mm_cvtpd_ps(z)};
}

// Twelve floats from two pairs of triples: out = X0 Y0 Z0 X1 | Y1 Z1 X2 Y2 | Z2 X3 Y3 Z3.
inline TwelveFloats Interleave(PairOfTriples p, PairOfTriples q) {
    const __m128 t = _mm_shuffle_ps(p.z, p.xy, _MM_SHUFFLE(3, 2, 1, 0));  // Z0 Z1 X1 Y1
    const __m128 u = _mm_shuffle_ps(q.z, q.xy, _MM_SHUFFLE(3, 2, 1, 0));  // Z2 Z3 X3 Y3
    return {{_mm_shuffle_ps(p.xy, t, _MM_SHUFFLE(2, 0, 1, 0)), _mm_shuffle_ps(t, q.xy, _MM_SHUFFLE(1, 0, 1, 3)),
             _mm_shuffle_ps(u, u, _MM_SHUFFLE(1, 3, 2, 0))}};
}

// Four triples from one register per component, x0-x3, y0-y3, z0-z3:
// out = x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
inline TwelveFloats Interleave4(__m128 x, __m128 y, __m128 z) {
    const __m128 xy01 = _mm_unpacklo_ps(x, y);                             // x0 y0 x1 y1
    const __m128 xy23 = _mm_unpackhi_ps(x, y);                             // x2 y2 x3 y3
    const __m128 z0x1 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0));     // z0 z0 x1 x1
    const __m128 y1z1 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 1, 1));     // y1 y1 z1 z1
    const __m128 z2x3 = _mm_shuffle_ps(z, xy23, _MM_SHUFFLE(2, 2, 2, 2));  // z2 z2 x3 x3
    const __m128 y3z3 = _mm_shuffle_ps(xy23, z, _MM_SHUFFLE(3, 3, 3, 3));  // y3 y3 z3 z3
    return {{_mm_shuffle_ps(xy01, z0x1, _MM_SHUFFLE(2, 0, 1, 0)), _mm_shuffle_ps(y1z1, xy23, _MM_SHUFFLE(1, 0, 2, 0)),
             _mm_shuffle_ps(z2x3, y3z3, _MM_SHUFFLE(2, 0, 2, 0))}};
}

// x0-x7, y0-y7, z0-z7 as the 24 floats x0 y0 z0 ... z7: the first 16 and the last 8.
struct TwentyFourFloats {
    __m512 first;
    __m256 last;
};
VANTREL_AVX512 inline TwentyFourFloats Interleave24(__m256 x, __m256 y, __m256 z) {
    const __m512 xy = _mm512_insertf32x8(_mm512_insertf32x8(_mm512_setzero_ps(), x, 0), y, 1);  // x 0-7, y 8-15
    const __m512 zz = _mm512_insertf32x8(_mm512_setzero_ps(), z, 0);                            // z in 16-23
    const __m512i first = _mm512_setr_epi32(0, 8, 16, 1, 9, 17, 2, 10, 18, 3, 11, 19, 4, 12, 20, 5);
    const __m512i last = _mm512_setr_epi32(13, 21, 6, 14, 22, 7, 15, 23, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512 tail = _mm512_permutex2var_ps(xy, last, zz);
    return {_mm512_permutex2var_ps(xy, first, zz), _mm512_maskz_extractf32x8_ps(0xFF, tail, 0)};
}

// With kStream out is 32-byte aligned: three 32-byte streaming stores.
template <bool kStream>
VANTREL_AVX512 inline void StoreTwentyFour(float* out, const TwentyFourFloats& f) {
    if (kStream) {
        _mm256_stream_ps(out, _mm512_maskz_extractf32x8_ps(0xFF, f.first, 0));
        _mm256_stream_ps(out + 8, _mm512_maskz_extractf32x8_ps(0xFF, f.first, 1));
        _mm256_stream_ps(out + 16, f.last);
    } else {
        _mm512_storeu_ps(out, f.first);
        _mm256_storeu_ps(out + 16, f.last);
    }
}

}  // namespace vantrel::kernels

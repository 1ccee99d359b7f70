#include "extract/normal_kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/dispatch.h"
#include "extract/kernels.h"
#include "extract/line_stage.h"
#include "extract/simd_layout.h"

namespace vantrel::kernels {
namespace {

constexpr double kNormalScale = 3.125e-5;  // stored normals are fixed point, 1.0 = 32000
constexpr int64_t kNormalBlockBytes = 24;  // 4 corners x 3 signed 16-bit values
constexpr int64_t kPrefetchBytes = 2048;   // far enough ahead to cover the memory latency

inline void Prefetch(const void* at, const void* end) { PrefetchAhead<kPrefetchBytes>(at, end); }

// The SSE2 and AVX2 kernels widen each 16-bit value n to n * 2^16 (the shift that would bring it down is left
// out) and multiply it by the coefficient times 2^-16: both are exact scalings, so each product is
// the same real number as n * C and rounds to the same double. Where a coefficient times 2^-16
// would not be exact (below 2^-1006 in magnitude, but not zero), the values are shifted instead.
constexpr double kUnshifted = 0x1p-16;

// c times scale (a power of two at most 1) is exact where it is still a normal number: where
// |c| >= 2^-1022 / scale, a bound that is itself exact, whatever the rounding mode.
bool ScalesExactly(double c, double scale) {
    return c == 0 || !std::isfinite(c) || std::fabs(c) >= std::numeric_limits<double>::min() / scale;
}

// Rounding toward -infinity, under which x - x is -0.
bool RoundsDown() { return (_mm_getcsr() & 0x6000u) == 0x2000u; }

bool AllScaleExactly(const Cofactors& c, double scale) {
    for (int k = 0; k < 3; ++k)
        if (!ScalesExactly(c.c1[k], scale) || !ScalesExactly(c.c2[k], scale) || !ScalesExactly(c.c3[k], scale))
            return false;
    return true;
}

// The coefficients times `scale`: 2^-16 for unshifted values, 1 for shifted ones.
struct NormalMatrix {
    __m128d c1[3], c2[3], c3[3];
    NormalMatrix(bool identity, const Cofactors& c, double scale) {
        for (int k = 0; k < 3; ++k) {
            c1[k] = _mm_set1_pd((identity ? kNormalScale : c.c1[k]) * scale);
            c2[k] = _mm_set1_pd(c.c2[k] * scale);
            c3[k] = _mm_set1_pd(c.c3[k] * scale);
        }
    }
    // (ny*C2 + nx*C1) + nz*C3 for component k of two corners.
    __m128d Component(const Components& n, int k) const {
        return _mm_add_pd(_mm_add_pd(_mm_mul_pd(n.y, c2[k]), _mm_mul_pd(n.x, c1[k])), _mm_mul_pd(n.z, c3[k]));
    }
};

// Four signed 16-bit values n, each in the high half of a 32-bit lane (n * 2^16), as two pairs of
// doubles: n * 2^16 unshifted, else n.
template <bool kShift>
inline void Widen(__m128i highHalves, __m128d* lo, __m128d* hi) {
    const __m128i wide = kShift ? _mm_srai_epi32(highHalves, 16) : highHalves;
    *lo = _mm_cvtepi32_pd(wide);
    *hi = _mm_cvtepi32_pd(_mm_shuffle_epi32(wide, _MM_SHUFFLE(1, 0, 3, 2)));
}

// x, y and z of a block's corners 0-1 (lo) and 2-3 (hi), as pairs of doubles.
struct Corners2 {
    Components lo, hi;
};

// The block's twelve values as six pairs of doubles in order, n * 2^16 or (kShift) n.
template <bool kShift>
inline void WidenBlock(const unsigned char* block, __m128d (&n)[6]) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));      // values 0-7
    const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 16));  // values 8-11
    const __m128i zero = _mm_setzero_si128();
    Widen<kShift>(_mm_unpacklo_epi16(zero, first), &n[0], &n[1]);
    Widen<kShift>(_mm_unpackhi_epi16(zero, first), &n[2], &n[3]);
    Widen<kShift>(_mm_unpacklo_epi16(zero, last), &n[4], &n[5]);
}

template <bool kShift>
inline Corners2 WidenCorners(const unsigned char* block) {
    __m128d n[6];
    WidenBlock<kShift>(block, n);
    return {Deinterleave(n[0], n[1], n[2]), Deinterleave(n[3], n[4], n[5])};
}

inline Corners2 Transform2(const Corners2& n, const NormalMatrix& m) {
    return {{m.Component(n.lo, 0), m.Component(n.lo, 1), m.Component(n.lo, 2)},
            {m.Component(n.hi, 0), m.Component(n.hi, 1), m.Component(n.hi, 2)}};
}

// All four corners of the block, rounded; the caller keeps 3 or 4 of them.
inline TwelveFloats InOutputOrder(const Corners2& r) {
    return Interleave(Round(r.lo.x, r.lo.y, r.lo.z), Round(r.hi.x, r.hi.y, r.hi.z));
}

// With the identity: the values in order times the scale, rounded.
inline TwelveFloats IdentityNormals(const unsigned char* block, const NormalMatrix& m) {
    __m128d n[6];
    WidenBlock<false>(block, n);
    __m128 f[6];
    for (int k = 0; k < 6; ++k) f[k] = _mm_cvtpd_ps(_mm_mul_pd(n[k], m.c1[0]));
    return {{_mm_movelh_ps(f[0], f[1]), _mm_movelh_ps(f[2], f[3]), _mm_movelh_ps(f[4], f[5])}};
}

// ---- normals, AVX2 ----
// With a matrix, one polygon in components: the x, y and z values of its four corners each become
// four doubles (see Widening), the same products and sums as above run with each coefficient in
// all four lanes, and X, Y and Z, each rounded to four floats, are put in output order. Each value
// is widened once: the form that computed in output order widened each value three times (nine
// conversions of four per polygon, three more to round), and the conversions, one of four per
// cycle on Zen 3, bound it. Here the 15 products and sums go with 3 conversions to round, none or
// 3 to widen, 2 permutes and 6 blends.
//
// The corners sit in the lanes in the order 1 0 3 2, which one byte shuffle per component of the
// block's two 16-byte halves (values 0-7 and 4-11) gives directly, and in which Y is already in
// place for the output. The loop is software-pipelined: each step widens the polygon two ahead,
// runs the arithmetic of the next one and rounds and stores its own, so that no step waits on the
// long chain from load to store of a single polygon.
//
// With the identity, the values times the scale are in output order already: three groups of four,
// each value's 16 bits put in the high half of a 32-bit lane by a byte shuffle.

struct NormalMatrix4 {
    __m256d c1[3], c2[3], c3[3];  // the coefficients of component k in all four lanes
};

// The coefficients times `scale`: 2^-16 for unshifted values, 1 for shifted and biased ones.
VANTREL_AVX2 inline NormalMatrix4 MakeNormalMatrix4(bool identity, const Cofactors& c, double scale) {
    NormalMatrix4 m;
    for (int k = 0; k < 3; ++k) {
        m.c1[k] = _mm256_set1_pd((identity ? kNormalScale : c.c1[k]) * scale);
        m.c2[k] = _mm256_set1_pd(c.c2[k] * scale);
        m.c3[k] = _mm256_set1_pd(c.c3[k] * scale);
    }
    return m;
}

// A byte shuffle that puts the 16-bit values v0-v3 of a 16-byte vector each into the high half of a
// 32-bit lane (the low half zero).
constexpr char kZ = -128;  // a zero byte
#define VANTREL_HIGH_HALF(v) kZ, kZ, static_cast<char>(2 * (v)), static_cast<char>(2 * (v) + 1)
#define VANTREL_PLACE(v0, v1, v2, v3) \
    _mm_setr_epi8(VANTREL_HIGH_HALF(v0), VANTREL_HIGH_HALF(v1), VANTREL_HIGH_HALF(v2), VANTREL_HIGH_HALF(v3))

template <bool kShift>
VANTREL_AVX2 inline __m256d Widen4(__m128i highHalves) {
    return _mm256_cvtepi32_pd(kShift ? _mm_srai_epi32(highHalves, 16) : highHalves);
}

// How a loop widens the 16-bit values: converted in the high halves of 32-bit lanes (n * 2^16,
// against coefficients times 2^-16), converted after a shift (n), or biased: each value's 16 bits
// with the sign bit flipped (n + 2^15, unsigned) as the low bits of the double 2^52, which makes
// the double 2^52 + 2^15 + n, from which a subtraction of 2^52 + 2^15 leaves n exactly, with no
// conversion. A zero comes out as +0 except when rounding toward -infinity (x - x is -0 there),
// where the biased form is not taken.
enum class Widening { kHighHalves, kShifted, kBiased };

// One component of four corners: x, y or z.
struct Corners4 {
    __m256d x, y, z;
};

// A byte shuffle's indices that put value v of a 16-byte half into the low 16 bits of a 64-bit lane.
#define VANTREL_LOW_QWORD(v) static_cast<char>(2 * (v)), static_cast<char>(2 * (v) + 1), kZ, kZ, kZ, kZ, kZ, kZ
// The values that `place` picks, biased (see Widening), less the bias: n exactly.
VANTREL_AVX2 inline __m256d Unbias(__m256i both, __m256i place) {
    const __m256i bits = _mm256_xor_si256(_mm256_shuffle_epi8(both, place), _mm256_set1_epi64x(0x4330000000008000));
    return _mm256_sub_pd(_mm256_castsi256_pd(bits), _mm256_set1_pd(0x1p52 + 0x1p15));
}
// Values 0-7 in the low half and 4-11 in the high one: the corners 1 0 3 2 as n.
VANTREL_AVX2 inline Corners4 BiasedCorners(const unsigned char* block) {
    const __m256i both =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(block + 8), reinterpret_cast<const __m128i*>(block));
    // Low half: corners 1 and 0 (values 3-5, 0-2); high half (value 4 + w in word w): corners 3 and 2.
    return {Unbias(both, _mm256_setr_epi8(VANTREL_LOW_QWORD(3), VANTREL_LOW_QWORD(0), VANTREL_LOW_QWORD(5),
                                          VANTREL_LOW_QWORD(2))),
            Unbias(both, _mm256_setr_epi8(VANTREL_LOW_QWORD(4), VANTREL_LOW_QWORD(1), VANTREL_LOW_QWORD(6),
                                          VANTREL_LOW_QWORD(3))),
            Unbias(both, _mm256_setr_epi8(VANTREL_LOW_QWORD(5), VANTREL_LOW_QWORD(2), VANTREL_LOW_QWORD(7),
                                          VANTREL_LOW_QWORD(4)))};
}

// Four triangles, whose blocks lie one after the other (96 bytes), as three groups of four corners
// in their order (t0's three and t1's first; t1's last two and t2's first two; t2's last and t3's
// three), each group like a quadrangle's corners: in the lanes 1 0 3 2, so that it gives twelve
// floats in output order as a quadrangle does, and the three groups the triangles' 36.
// Corner c of triangle t starts at byte 24t + 6c. Each 16-byte half of a group holds its two
// corners in words 0-2 and 3-5 (one load), or, where they lie more than 16 bytes apart, in words
// 0-2 and 4-6 (two loads and a blend); kLow and kHigh name the word where the second corner starts.
template <int kWord>
VANTREL_AVX2 inline __m128i TriangleHalf(const unsigned char* at) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    if (kWord == 3) return first;
    return _mm_blend_epi32(first, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4)), 0xC);
}
template <int kLow, int kHigh>
VANTREL_AVX2 inline Corners4 BiasedGroup(__m128i low, __m128i high) {
    const __m256i both = _mm256_set_m128i(high, low);
    return {Unbias(both, _mm256_setr_epi8(VANTREL_LOW_QWORD(kLow), VANTREL_LOW_QWORD(0), VANTREL_LOW_QWORD(kHigh),
                                          VANTREL_LOW_QWORD(0))),
            Unbias(both, _mm256_setr_epi8(VANTREL_LOW_QWORD(kLow + 1), VANTREL_LOW_QWORD(1),
                                          VANTREL_LOW_QWORD(kHigh + 1), VANTREL_LOW_QWORD(1))),
            Unbias(both, _mm256_setr_epi8(VANTREL_LOW_QWORD(kLow + 2), VANTREL_LOW_QWORD(2),
                                          VANTREL_LOW_QWORD(kHigh + 2), VANTREL_LOW_QWORD(2)))};
}
template <int kGroup>
VANTREL_AVX2 inline Corners4 BiasedTriangleGroup(const unsigned char* four) {
    if (kGroup == 0) return BiasedGroup<3, 4>(TriangleHalf<3>(four), TriangleHalf<4>(four + 12));  // 0, 6 | 12, 24
    if (kGroup == 1)
        return BiasedGroup<3, 3>(TriangleHalf<3>(four + 30), TriangleHalf<3>(four + 48));  // 30, 36 | 48, 54
    return BiasedGroup<4, 3>(TriangleHalf<4>(four + 60), TriangleHalf<3>(four + 78));      // 60, 72 | 78, 84
}
#undef VANTREL_LOW_QWORD

// The corners 1 0 3 2 of a block. `low` holds values 0-7, `high` values 4-11; each blend takes the
// one value of `high` (two for z) that its component needs into a word of `low` that it does not.
template <Widening kWiden>
VANTREL_AVX2 inline Corners4 WidenCorners4(const unsigned char* block) {
    if (kWiden == Widening::kBiased) return BiasedCorners(block);
    constexpr bool kShift = kWiden == Widening::kShifted;
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8));
    const __m128i x = _mm_blend_epi16(low, high, 0x20);                       // word 5: value 9
    const __m128i y = _mm_blend_epi16(low, high, 0x40);                       // word 6: value 10
    const __m128i z = _mm_blend_epi16(low, high, 0x90);                       // words 4 and 7: values 8 and 11
    return {Widen4<kShift>(_mm_shuffle_epi8(x, VANTREL_PLACE(3, 0, 5, 6))),   // values 3 0 9 6
            Widen4<kShift>(_mm_shuffle_epi8(y, VANTREL_PLACE(4, 1, 6, 7))),   // values 4 1 10 7
            Widen4<kShift>(_mm_shuffle_epi8(z, VANTREL_PLACE(5, 2, 7, 4)))};  // values 5 2 11 8
}

// (ny*C2 + nx*C1) + nz*C3 for component k, X, Y and Z of the same corners.
VANTREL_AVX2 inline __m256d Component4(const Corners4& n, const NormalMatrix4& m, int k) {
    const __m256d s = _mm256_add_pd(_mm256_mul_pd(n.y, m.c2[k]), _mm256_mul_pd(n.x, m.c1[k]));
    return _mm256_add_pd(s, _mm256_mul_pd(n.z, m.c3[k]));
}
VANTREL_AVX2 inline Corners4 Transform4(const Corners4& n, const NormalMatrix4& m) {
    return {Component4(n, m, 0), Component4(n, m, 1), Component4(n, m, 2)};
}

// X, Y and Z of the corners 1 0 3 2, rounded, as X0 Y0 Z0 X1 | Y1 Z1 X2 Y2 | Z2 X3 Y3 Z3: each
// output vector takes one or two lanes of each component, which a permute of X and of Z puts in
// place for it.
VANTREL_AVX2 inline TwelveFloats InOutputOrder4(const Corners4& r) {
    const __m128 x = _mm_permute_ps(_mm256_cvtpd_ps(r.x), _MM_SHUFFLE(0, 3, 2, 1));  // X0 X3 X2 X1
    const __m128 y = _mm256_cvtpd_ps(r.y);                                           // Y1 Y0 Y3 Y2
    const __m128 z = _mm_permute_ps(_mm256_cvtpd_ps(r.z), _MM_SHUFFLE(2, 1, 0, 3));  // Z2 Z1 Z0 Z3
    return {{_mm_blend_ps(_mm_blend_ps(x, y, 0x2), z, 0x4), _mm_blend_ps(_mm_blend_ps(y, x, 0x4), z, 0x2),
             _mm_blend_ps(_mm_blend_ps(z, x, 0x2), y, 0x4)}};
}

// With the identity: group j of the output (values 4j to 4j + 3) times the scale, rounded.
template <int j>
VANTREL_AVX2 inline __m128 IdentityGroup4(const unsigned char* block, const NormalMatrix4& m) {
    const __m128i place = j == 0   ? VANTREL_PLACE(0, 1, 2, 3)
                          : j == 1 ? VANTREL_PLACE(2, 3, 4, 5)
                                   : VANTREL_PLACE(4, 5, 6, 7);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 4 * j));  // values 2j to 2j + 7
    return _mm256_cvtpd_ps(_mm256_mul_pd(Widen4<false>(_mm_shuffle_epi8(v, place)), m.c1[0]));
}
#undef VANTREL_HIGH_HALF
#undef VANTREL_PLACE

VANTREL_AVX2 inline TwelveFloats IdentityNormals4(const unsigned char* block, const NormalMatrix4& m) {
    return {{IdentityGroup4<0>(block, m), IdentityGroup4<1>(block, m), IdentityGroup4<2>(block, m)}};
}

// ---- normals, AVX-512 ----
// Two polygons at a time: their 48 bytes are the eight corners' triples one after the other, so
// corner c's component k is value 3c + k of the pair. A word permute puts each value in the top
// 16 bits of a 64-bit lane, the integer n * 2^48, which converts to a double exactly; the
// coefficients are taken times 2^-48 where that is exact (kShift otherwise shifts the values
// down), so each product is again the same real number as n * C. The x, y and z of the eight
// corners are then eight doubles each, and the same products and sums as above run eight at a time.

constexpr double kUnshifted48 = 0x1p-48;

// Eight doubles rounded to floats. (The unmasked intrinsic of GCC 12 reads an undefined register,
// which its warnings take for an uninitialised one.)
VANTREL_AVX512 inline __m256 Narrow(__m512d v) { return _mm512_maskz_cvtpd_ps(0xFF, v); }

struct NormalMatrix8 {
    __m512d c1[3], c2[3], c3[3];
};

// The coefficients times `scale`: 2^-48 for unshifted values, 1 for shifted ones.
VANTREL_AVX512 inline NormalMatrix8 MakeNormalMatrix8(bool identity, const Cofactors& c, double scale) {
    NormalMatrix8 m;
    for (int k = 0; k < 3; ++k) {
        m.c1[k] = _mm512_set1_pd((identity ? kNormalScale : c.c1[k]) * scale);
        m.c2[k] = _mm512_set1_pd(c.c2[k] * scale);
        m.c3[k] = _mm512_set1_pd(c.c3[k] * scale);
    }
    return m;
}

// Component k of corners 0-7 (values 3c + k) as n * 2^48, or n after an arithmetic shift by 48.
template <int k, bool kShift>
VANTREL_AVX512 inline __m512d Widen8(__m512i values) {
    // Word 4c + 3 of the result (the top of qword c) takes value 3c + k; the other words are zero.
    const __m512i from = _mm512_set_epi16(21 + k, 0, 0, 0, 18 + k, 0, 0, 0, 15 + k, 0, 0, 0, 12 + k, 0, 0, 0,  //
                                          9 + k, 0, 0, 0, 6 + k, 0, 0, 0, 3 + k, 0, 0, 0, 0 + k, 0, 0, 0);
    const __m512i lanes = _mm512_maskz_permutexvar_epi16(0x88888888u, from, values);
    return _mm512_cvtepi64_pd(kShift ? _mm512_maskz_srai_epi64(0xFF, lanes, 48) : lanes);
}

struct Widened8 {
    __m512d x, y, z;
};
template <bool kShift>
VANTREL_AVX512 inline Widened8 WidenPair(__m512i values) {
    return {Widen8<0, kShift>(values), Widen8<1, kShift>(values), Widen8<2, kShift>(values)};
}

// (ny*C2 + nx*C1) + nz*C3 for component k of eight corners.
VANTREL_AVX512 inline __m256 Component8(const Widened8& n, const NormalMatrix8& m, int k) {
    const __m512d s = _mm512_add_pd(_mm512_mul_pd(n.y, m.c2[k]), _mm512_mul_pd(n.x, m.c1[k]));
    return Narrow(_mm512_add_pd(s, _mm512_mul_pd(n.z, m.c3[k])));
}

// The twelve floats of both polygons from x0-x7, y0-y7, z0-z7: x0 y0 z0 x1 ... z3 for the first,
// x4 y4 z4 ... z7 for the second, each followed by four floats of no use.
struct TwoPolygons {
    __m512 first, second;
};
VANTREL_AVX512 inline TwoPolygons Interleave8(__m256 x, __m256 y, __m256 z) {
    const __m512 xy = _mm512_insertf32x8(_mm512_castps256_ps512(x), y, 1);  // x in 0-7, y in 8-15
    const __m512 zz = _mm512_castps256_ps512(z);                            // z in 16-23 of the pair
    const __m512i first = _mm512_setr_epi32(0, 8, 16, 1, 9, 17, 2, 10, 18, 3, 11, 19, 0, 0, 0, 0);
    const __m512i second = _mm512_setr_epi32(4, 12, 20, 5, 13, 21, 6, 14, 22, 7, 15, 23, 0, 0, 0, 0);
    return {_mm512_permutex2var_ps(xy, first, zz), _mm512_permutex2var_ps(xy, second, zz)};
}

// The x, y and z of the pair's eight corners, rounded.
struct EightCorners {
    __m256 x, y, z;
};
template <bool kIdentity, bool kShift>
VANTREL_AVX512 inline EightCorners PairCorners(__m512i values, const NormalMatrix8& m) {
    const Widened8 n = WidenPair<kShift>(values);
    if (kIdentity) {
        return {Narrow(_mm512_mul_pd(n.x, m.c1[0])), Narrow(_mm512_mul_pd(n.y, m.c1[0])),
                Narrow(_mm512_mul_pd(n.z, m.c1[0]))};
    }
    return {Component8(n, m, 0), Component8(n, m, 1), Component8(n, m, 2)};
}

template <bool kIdentity, bool kShift>
VANTREL_AVX512 inline TwoPolygons PairNormals(__m512i values, const NormalMatrix8& m) {
    const EightCorners c = PairCorners<kIdentity, kShift>(values, m);
    return Interleave8(c.x, c.y, c.z);
}

// ---- texture coordinates ----

// Clears the (u, v) pairs of the four corners, the only fields read back: the host may leave
// any of them unwritten, and those read as 0.
inline void ClearPairs(PolygonUvw& uvw) {
    for (int k = 0; k < 4; ++k) _mm_storeu_pd(uvw.v + 3 * k, _mm_setzero_pd());
}

// u and v of one corner as two 8-byte loads: the host has just written the record, and a 16-byte
// load that straddles two of its stores would wait for both. The empty asm keeps the compiler from
// merging the two loads into one.
inline __m128d OnePair(const double* uv) {
    __m128d u = _mm_load_sd(uv);
    asm("" : "+x"(u));
    return _mm_loadh_pd(u, uv + 1);
}

// u and v of corners j and j + 1, each rounded to a 32-bit float.
inline __m128 TwoPairs(const double* uv) {
    return _mm_movelh_ps(_mm_cvtpd_ps(OnePair(uv)), _mm_cvtpd_ps(OnePair(uv + 3)));
}

// One polygon's record as eight floats in place; the caller keeps 2 * counts[i] of them.
template <bool kStream>
inline void PolygonUvs(UvSource uv, int32_t polygon, PolygonUvw& record, float* out) {
    ClearPairs(record);
    uv.fill(uv.tag, polygon, &record);
    StoreFour<kStream>(out, TwoPairs(record.v));
    StoreFour<kStream>(out + 4, TwoPairs(record.v + 6));
}

void PolygonUvsPlain(UvSource uv, int32_t polygon, int corners, float* out) {
    PolygonUvw record{};
    if (uv.fill != nullptr) uv.fill(uv.tag, polygon, &record);
    for (int k = 0; k < corners; ++k) {
        out[2 * k] = static_cast<float>(record.v[3 * k]);
        out[2 * k + 1] = static_cast<float>(record.v[3 * k + 1]);
    }
}

void NormalPlain(const int16_t* n, bool identity, const Cofactors& c, float* out) {
    const double nx = n[0], ny = n[1], nz = n[2];
    if (identity) {
        out[0] = static_cast<float>(nx * kNormalScale);
        out[1] = static_cast<float>(ny * kNormalScale);
        out[2] = static_cast<float>(nz * kNormalScale);
        return;
    }
    out[0] = static_cast<float>((ny * c.c2[0] + nx * c.c1[0]) + nz * c.c3[0]);
    out[1] = static_cast<float>((ny * c.c2[1] + nx * c.c1[1]) + nz * c.c3[1]);
    out[2] = static_cast<float>((ny * c.c2[2] + nx * c.c1[2]) + nz * c.c3[2]);
}

void Cross(const double* a, const double* b, double* out) {
    out[0] = (a[1] * b[2] - a[2] * b[1]) * kNormalScale;
    out[1] = (a[2] * b[0] - a[0] * b[2]) * kNormalScale;
    out[2] = (a[0] * b[1] - a[1] * b[0]) * kNormalScale;
}

// ---- the loops ----
// Every polygon but the last writes all twelve normal floats (all eight texture-coordinate floats)
// and keeps 3 or 4 corners of them: the room that the following polygon's corners take covers the
// rest. The last polygon takes the plain form. Texture coordinates and normals are two passes:
// the host's per-polygon calls in a loop of their own, then the normals' arithmetic, which makes
// no host call (faster than one pass with each polygon's call among the normals).
//
// Streaming loops write around the cache while the polygons are quadrangles, whose corners keep
// the output 16-byte aligned, and stop at the first triangle: plain stores into lines that
// streaming stores have partly written would cost far more than streaming saves. Where the
// processor stages mixed streams (StagesMixedStreams), a staged loop streams the rest through a
// line stage; otherwise the plain-store loop goes on from there.

// The polygons [*i, last) and where the normals are read; *i is advanced past those written.
struct Range {
    const unsigned char* blocks;
    const unsigned char* end;  // the host's data ends here
    const uint8_t* counts;
    int32_t* i;
    int32_t last;
    template <bool kStream>
    bool More() const {
        return *i < last && (!kStream || counts[*i] == 4);
    }
    // Two polygons and another after them; with kStream two quadrangles.
    template <bool kStream>
    bool PairMore() const {
        return *i + 1 < last && (!kStream || (counts[*i] == 4 && counts[*i + 1] == 4));
    }
    // Whether polygons k to k + 3 are triangles, all before the last.
    bool FourTriangles(int32_t k) const {
        if (k + 4 > last) return false;
        uint32_t four;
        std::memcpy(&four, counts + k, sizeof four);
        return four == 0x03030303u;
    }
    // Whether a loop one polygon at a time writes polygon k: kFours leaves four triangles to a step
    // of their own.
    template <bool kStream, bool kFours>
    bool OneAtATime(int32_t k) const {
        return Keeps<kStream>(k) && !(kFours && FourTriangles(k));
    }
    const unsigned char* Block() const { return blocks + kNormalBlockBytes * *i; }
    const unsigned char* BlockOf(int32_t polygon) const { return blocks + kNormalBlockBytes * polygon; }
    // Whether a loop with kStream writes polygon `polygon`: streaming keeps to quadrangles.
    template <bool kStream>
    bool Keeps(int32_t polygon) const {
        return !kStream || counts[polygon] == 4;
    }
};

// Where a loop's twelve floats per polygon go: to the output (kStream: around the cache) or to a
// line stage. Each keeps 3 * corners of them.
template <bool kStream>
struct ToOutput {
    float* out;
    void Put(const TwelveFloats& f, int corners) {
        StoreTwelve<kStream>(out, f);
        out += 3 * corners;
    }
};
struct ToStage {
    LineStage* stage;
    void Put(const TwelveFloats& f, int corners) {
        StoreTwelve<false>(stage->Slot<float>(), f);
        stage->Advance(12 * corners);
    }
};

// The polygons while Keeps<kStream>, software-pipelined as the AVX2 loop below.
template <bool kShift, bool kStream, class Sink>
inline void TransformedNormals(Range r, const NormalMatrix& m, Sink& to) {
    Sink sink = to;
    int32_t i = *r.i;
    if (i + 1 < r.last) {
        Corners2 current = Transform2(WidenCorners<kShift>(r.BlockOf(i)), m);
        for (; i + 1 < r.last && r.Keeps<kStream>(i); ++i) {
            Prefetch(r.BlockOf(i + 1), r.end);
            const Corners2 following = Transform2(WidenCorners<kShift>(r.BlockOf(i + 1)), m);
            sink.Put(InOutputOrder(current), r.counts[i]);
            current = following;
        }
    }
    for (; i < r.last && r.Keeps<kStream>(i); ++i)
        sink.Put(InOutputOrder(Transform2(WidenCorners<kShift>(r.BlockOf(i)), m)), r.counts[i]);
    *r.i = i;
    to = sink;
}

template <bool kIdentity, bool kShift, bool kStream, class Sink>
inline void Normals(Range r, const NormalMatrix& m, Sink& to) {
    if (!kIdentity) return TransformedNormals<kShift, kStream>(r, m, to);
    Sink sink = to;
    int32_t i = *r.i;
    for (; i < r.last && r.Keeps<kStream>(i); ++i) {
        Prefetch(r.BlockOf(i), r.end);
        sink.Put(IdentityNormals(r.BlockOf(i), m), r.counts[i]);
    }
    *r.i = i;
    to = sink;
}

template <bool kIdentity, bool kShift, bool kStream>
void NormalsFast(Range r, const NormalMatrix& m, float*& out) {
    ToOutput<kStream> sink{out};
    Normals<kIdentity, kShift, kStream>(r, m, sink);
    out = sink.out;
}

// Streaming through any mix of triangles and quadrangles by way of the line stage.
template <bool kIdentity, bool kShift>
void NormalsStaged(Range r, const NormalMatrix& m, float*& out) {
    LineStage stage(out);
    ToStage sink{&stage};
    Normals<kIdentity, kShift, false>(r, m, sink);
    out = stage.Finish<float>();
}

// Inlined where the sink is the caller's local copy, which then stays in registers.
#define VANTREL_INLINE inline __attribute__((always_inline))

// Polygons one at a time from i while OneAtATime, software-pipelined (see above); the last two
// that the pipeline cannot reach ahead of come one at a time after it. Answers where it stopped.
template <Widening kWiden, bool kStream, bool kFours, class Sink>
VANTREL_AVX2 VANTREL_INLINE int32_t OneAtATime4(Range r, int32_t i, const NormalMatrix4& m, Sink& sink) {
    if (i + 2 < r.last && r.OneAtATime<kStream, kFours>(i)) {
        Corners4 current = Transform4(WidenCorners4<kWiden>(r.BlockOf(i)), m);
        Corners4 next = WidenCorners4<kWiden>(r.BlockOf(i + 1));
        for (; i + 2 < r.last && r.OneAtATime<kStream, kFours>(i); ++i) {
            Prefetch(r.BlockOf(i + 2), r.end);
            const Corners4 widened = WidenCorners4<kWiden>(r.BlockOf(i + 2));
            const Corners4 transformed = Transform4(next, m);
            sink.Put(InOutputOrder4(current), r.counts[i]);
            current = transformed;
            next = widened;
        }
    }
    for (; i < r.last && r.OneAtATime<kStream, kFours>(i); ++i)
        sink.Put(InOutputOrder4(Transform4(WidenCorners4<kWiden>(r.BlockOf(i)), m)), r.counts[i]);
    return i;
}

// Four triangles at a time from i while they come: three groups of four corners, whose arithmetic
// fills every lane (one triangle at a time leaves a quarter idle), software-pipelined like the
// polygons one at a time: each step widens the group two ahead, transforms the next and rounds and
// stores its own. Answers where it stopped.
template <class Sink>
VANTREL_AVX2 VANTREL_INLINE int32_t FourTriangles4(Range r, int32_t i, const NormalMatrix4& m, Sink& sink) {
    if (!r.FourTriangles(i)) return i;
    const unsigned char* four = r.BlockOf(i);
    Corners4 current = Transform4(BiasedTriangleGroup<0>(four), m);
    Corners4 next = BiasedTriangleGroup<1>(four);
    const auto step = [&](const Corners4& widened) VANTREL_AVX2 {
        const Corners4 transformed = Transform4(next, m);
        sink.Put(InOutputOrder4(current), 4);
        current = transformed;
        next = widened;
    };
    for (;; i += 4, four += 4 * kNormalBlockBytes) {
        Prefetch(four, r.end);
        Prefetch(four + 64, r.end);
        step(BiasedTriangleGroup<2>(four));  // stores group 0
        if (!r.FourTriangles(i + 4)) break;
        step(BiasedTriangleGroup<0>(four + 4 * kNormalBlockBytes));  // group 1
        step(BiasedTriangleGroup<1>(four + 4 * kNormalBlockBytes));  // group 2
    }
    sink.Put(InOutputOrder4(current), 4);
    sink.Put(InOutputOrder4(Transform4(next, m)), 4);
    return i + 4;
}

// The polygons while Keeps<kStream>: with the biased values and plain stores four triangles at a
// time where they come, the others one at a time. (Streaming on through four triangles, which
// keep the output aligned, measured slower than the plain stores on a Zen 3.)
template <Widening kWiden, bool kStream, class Sink>
VANTREL_AVX2 inline void TransformedNormals4(Range r, const NormalMatrix4& m, Sink& to) {
    constexpr bool kFours = kWiden == Widening::kBiased && !kStream;
    Sink sink = to;  // a copy of its own, which the stores cannot touch, stays in registers
    int32_t i = *r.i;
    for (;;) {
        if (kFours) i = FourTriangles4(r, i, m, sink);
        const int32_t from = i;
        i = OneAtATime4<kWiden, kStream, kFours>(r, i, m, sink);
        if (i == from) break;
    }
    *r.i = i;
    to = sink;
}

template <bool kIdentity, Widening kWiden, bool kStream, class Sink>
VANTREL_AVX2 inline void Normals4(Range r, const NormalMatrix4& m, Sink& to) {
    if (!kIdentity) return TransformedNormals4<kWiden, kStream>(r, m, to);
    Sink sink = to;
    int32_t i = *r.i;
    for (; i < r.last && r.Keeps<kStream>(i); ++i) {
        Prefetch(r.BlockOf(i), r.end);
        sink.Put(IdentityNormals4(r.BlockOf(i), m), r.counts[i]);
    }
    *r.i = i;
    to = sink;
}

template <bool kIdentity, Widening kWiden, bool kStream>
VANTREL_AVX2 void NormalsFast4(Range r, const NormalMatrix4& m, float*& out) {
    ToOutput<kStream> sink{out};
    Normals4<kIdentity, kWiden, kStream>(r, m, sink);
    out = sink.out;
    _mm256_zeroupper();
}

// Streaming through any mix of triangles and quadrangles by way of the line stage.
template <bool kIdentity, Widening kWiden>
VANTREL_AVX2 void NormalsStaged4(Range r, const NormalMatrix4& m, float*& out) {
    LineStage stage(out);
    ToStage sink{&stage};
    Normals4<kIdentity, kWiden, false>(r, m, sink);
    out = stage.Finish<float>();
    _mm256_zeroupper();
}

// Pairs of polygons while another polygon follows the pair: each pair's 64-byte load ends within
// that polygon's block, and each polygon's 16 floats end within the room of the polygon after it.
// A single polygon left before the last is loaded under a mask. Streaming takes pairs of
// quadrangles, their 24 floats as three 32-byte stores.
VANTREL_AVX512 inline float* StorePolygon(__m512 normals, int corners, float* out) {
    _mm512_storeu_ps(out, normals);
    return out + 3 * corners;
}

VANTREL_AVX512 inline __m512i LoadPair(const unsigned char* block) { return _mm512_loadu_si512(block); }
VANTREL_AVX512 inline __m512i LoadOne(const unsigned char* block) {
    return _mm512_maskz_loadu_epi16(0xFFFu, block);  // values 0-11; the lanes of a second polygon read as zero
}

template <bool kIdentity, bool kShift, bool kStream>
VANTREL_AVX512 void NormalsFast8(Range r, const NormalMatrix8& m, float*& out) {
    for (; r.PairMore<kStream>(); *r.i += 2) {
        Prefetch(r.Block(), r.end);
        if (kStream) {
            const EightCorners c = PairCorners<kIdentity, kShift>(LoadPair(r.Block()), m);
            StoreTwentyFour<true>(out, Interleave24(c.x, c.y, c.z));
            out += 24;
        } else {
            const TwoPolygons n = PairNormals<kIdentity, kShift>(LoadPair(r.Block()), m);
            out = StorePolygon(n.first, r.counts[*r.i], out);
            out = StorePolygon(n.second, r.counts[*r.i + 1], out);
        }
    }
    if (!kStream && *r.i < r.last) {
        const TwoPolygons n = PairNormals<kIdentity, kShift>(LoadOne(r.Block()), m);
        out = StorePolygon(n.first, r.counts[*r.i], out);
        ++*r.i;
    }
    _mm256_zeroupper();
}

template <bool kStream>
void UvsFast(Range r, float*& out, UvSource uv) {
    PolygonUvw record;
    for (; r.More<kStream>(); ++*r.i) {
        PolygonUvs<kStream>(uv, *r.i, record, out);
        out += 2 * r.counts[*r.i];
    }
}

void UvsStaged(Range r, float*& out, UvSource uv) {
    PolygonUvw record;
    LineStage stage(out);
    for (; *r.i < r.last; ++*r.i) {
        PolygonUvs<false>(uv, *r.i, record, stage.Slot<float>());
        stage.Advance(8 * r.counts[*r.i]);
    }
    out = stage.Finish<float>();
}

// Streaming pays only where the output goes around the cache from its first polygon on: where it
// has the alignment the streaming stores need.
bool Aligned(const float* out, uintptr_t alignment) {
    return (reinterpret_cast<uintptr_t>(out) & (alignment - 1)) == 0;
}

// The streaming loop while it lasts (quadrangles from an aligned start), then where the processor
// stages mixed streams the staged loop, which streams the rest whatever its triangles and
// alignment; then the plain-store loop for what is left.
template <class Loop, class Staged>
void StreamingThenPlain(bool streaming, const float* out, Loop&& loop, Staged&& staged, uintptr_t alignment = 16) {
    if (streaming) {
        if (Aligned(out, alignment)) loop(std::true_type{});
        if (StagesMixedStreams()) staged();
        _mm_sfence();
    }
    loop(std::false_type{});
}

// The loops of one width for the matrix's kind: the identity, coefficients scaled exactly, or
// values shifted.
template <class NormalMatrixOfWidth, template <bool, bool, bool> class Loop>
void NormalsOfKind(Range r, bool identity, bool shift, const NormalMatrixOfWidth& m, float*& out, bool streaming,
                   uintptr_t alignment) {
    StreamingThenPlain(
        streaming, out,
        [&](auto stream) {
            if (identity) return Loop<true, false, stream.value>::Run(r, m, out);
            if (shift) return Loop<false, true, stream.value>::Run(r, m, out);
            Loop<false, false, stream.value>::Run(r, m, out);
        },
        [&] {
            if (identity) return Loop<true, false, true>::Staged(r, m, out);
            if (shift) return Loop<false, true, true>::Staged(r, m, out);
            Loop<false, false, true>::Staged(r, m, out);
        },
        alignment);
}

template <bool kIdentity, bool kShift, bool kStream>
struct Sse2Loop {
    static void Run(Range r, const NormalMatrix& m, float*& out) { NormalsFast<kIdentity, kShift, kStream>(r, m, out); }
    static void Staged(Range r, const NormalMatrix& m, float*& out) { NormalsStaged<kIdentity, kShift>(r, m, out); }
};
template <bool kIdentity, bool kShift, bool kStream>
struct Avx2Loop {
    static constexpr Widening kWiden = kShift ? Widening::kShifted : Widening::kHighHalves;
    static void Run(Range r, const NormalMatrix4& m, float*& out) {
        NormalsFast4<kIdentity, kWiden, kStream>(r, m, out);
    }
    static void Staged(Range r, const NormalMatrix4& m, float*& out) { NormalsStaged4<kIdentity, kWiden>(r, m, out); }
};
// With a matrix, the biased values (kShift plays no part: the coefficients are taken as they are).
template <bool kIdentity, bool kShift, bool kStream>
struct Avx2BiasedLoop {
    static void Run(Range r, const NormalMatrix4& m, float*& out) {
        NormalsFast4<kIdentity, Widening::kBiased, kStream>(r, m, out);
    }
    static void Staged(Range r, const NormalMatrix4& m, float*& out) {
        NormalsStaged4<kIdentity, Widening::kBiased>(r, m, out);
    }
};
// AVX-512 streams pairs of quadrangles up to the first other pair; the plain stores go on from there.
template <bool kIdentity, bool kShift, bool kStream>
struct Avx512Loop {
    static void Run(Range r, const NormalMatrix8& m, float*& out) {
        NormalsFast8<kIdentity, kShift, kStream>(r, m, out);
    }
    static void Staged(Range, const NormalMatrix8&, float*&) {}
};

VANTREL_AVX512 void Avx512Normals(Range r, bool identity, const Cofactors& c, float*& out, bool streaming) {
    NoteKernelRan(KernelFamily::kNormals, VectorWidth::kAvx512);
    const bool shift = !identity && !AllScaleExactly(c, kUnshifted48);
    const NormalMatrix8 m = MakeNormalMatrix8(identity, c, shift ? 1.0 : kUnshifted48);
    NormalsOfKind<NormalMatrix8, Avx512Loop>(r, identity, shift, m, out, streaming, 32);
    _mm256_zeroupper();
}

VANTREL_AVX2 void Avx2Normals(Range r, bool identity, const Cofactors& c, float*& out, bool streaming) {
    NoteKernelRan(KernelFamily::kNormals, VectorWidth::kAvx2);
    if (!identity && !RoundsDown()) {
        NormalsOfKind<NormalMatrix4, Avx2BiasedLoop>(r, false, false, MakeNormalMatrix4(false, c, 1.0), out, streaming,
                                                     16);
        return _mm256_zeroupper();
    }
    const bool shift = !identity && !AllScaleExactly(c, kUnshifted);
    const NormalMatrix4 m = MakeNormalMatrix4(identity, c, shift ? 1.0 : kUnshifted);
    NormalsOfKind<NormalMatrix4, Avx2Loop>(r, identity, shift, m, out, streaming, 16);
    _mm256_zeroupper();
}

void Sse2Normals(Range r, bool identity, const Cofactors& c, float*& out, bool streaming) {
    NoteKernelRan(KernelFamily::kNormals, VectorWidth::kSse2);
    const bool shift = !identity && !AllScaleExactly(c, kUnshifted);
    const NormalMatrix m(identity, c, shift ? 1.0 : kUnshifted);
    NormalsOfKind<NormalMatrix, Sse2Loop>(r, identity, shift, m, out, streaming, 16);
}

// The normals of all polygons but the last; answers where the last one's go.
float* FastPolygons(const unsigned char* blocks, const uint8_t* counts, int32_t count, bool identity,
                    const Cofactors& c, float* out, bool streaming) {
    int32_t i = 0;
    const Range r{blocks, blocks + kNormalBlockBytes * count, counts, &i, count - 1};
    switch (KernelWidth()) {
    case VectorWidth::kAvx512: Avx512Normals(r, identity, c, out, streaming); break;
    case VectorWidth::kAvx2: Avx2Normals(r, identity, c, out, streaming); break;
    default: Sse2Normals(r, identity, c, out, streaming);
    }
    return out;
}

}  // namespace

Cofactors ScaledCofactors(const Matrix& m) {
    const double* a1 = m.v + 3;
    const double* a2 = m.v + 6;
    const double* a3 = m.v + 9;
    Cofactors c;
    Cross(a2, a3, c.c1);
    Cross(a3, a1, c.c2);
    Cross(a1, a2, c.c3);
    return c;
}

void WriteNormalsPlain(const unsigned char* blocks, const uint8_t* counts, int32_t count, bool identity,
                       const Cofactors& c, float* out) {
    for (int32_t i = 0; i < count; ++i) {
        int16_t block[12];
        std::memcpy(block, blocks + kNormalBlockBytes * i, sizeof block);
        for (int k = 0; k < counts[i]; ++k, out += 3) NormalPlain(block + 3 * k, identity, c, out);
    }
}

void WriteNormals(const unsigned char* blocks, const uint8_t* counts, int32_t count, bool identity, const Cofactors& c,
                  float* out, bool streaming) {
    if (count < kPlainBelow) return WriteNormalsPlain(blocks, counts, count, identity, c, out);
    out = FastPolygons(blocks, counts, count, identity, c, out, streaming);
    const int32_t last = count - 1;
    WriteNormalsPlain(blocks + kNormalBlockBytes * last, counts + last, 1, identity, c, out);
}

void WriteUvsPlain(UvSource uv, const uint8_t* counts, int32_t count, float* out) {
    for (int32_t i = 0; i < count; ++i) {
        PolygonUvsPlain(uv, i, counts[i], out);
        out += 2 * counts[i];
    }
}

void WriteUvs(UvSource uv, const uint8_t* counts, int32_t count, float* out, bool streaming) {
    if (count < kPlainBelow || uv.fill == nullptr) return WriteUvsPlain(uv, counts, count, out);
    int32_t i = 0;
    const int32_t last = count - 1;
    const Range r{nullptr, nullptr, counts, &i, last};
    StreamingThenPlain(
        streaming, out, [&](auto stream) { UvsFast<stream.value>(r, out, uv); }, [&] { UvsStaged(r, out, uv); });
    PolygonUvsPlain(uv, last, counts[last], out);
}

}  // namespace vantrel::kernels

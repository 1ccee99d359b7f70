#include "extract/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/dispatch.h"
#include "extract/line_stage.h"
#include "extract/simd_layout.h"

namespace vantrel::kernels {
namespace {

constexpr int64_t kPrefetchBytes = 8192;  // far enough ahead to cover the memory latency

inline void Prefetch(const void* at, const void* end) { PrefetchAhead<kPrefetchBytes>(at, end); }

// The loop of one width for the identity and streaming choices made at run time: pick is a
// template lambda answering &Loop<kIdentity, kStream>.
template <class Pick>
inline auto ByKind(bool identity, bool streaming, Pick pick) {
    if (identity) return streaming ? pick.template operator()<true, true>() : pick.template operator()<true, false>();
    return streaming ? pick.template operator()<false, true>() : pick.template operator()<false, false>();
}

// ---- points ----

struct Transform {
    __m128d o[3], a1[3], a2[3], a3[3];
    explicit Transform(const Matrix& m) {
        for (int k = 0; k < 3; ++k) {
            o[k] = _mm_set1_pd(m.v[k]);
            a1[k] = _mm_set1_pd(m.v[3 + k]);
            a2[k] = _mm_set1_pd(m.v[6 + k]);
            a3[k] = _mm_set1_pd(m.v[9 + k]);
        }
    }
    // ((x*a1 + o) + y*a2) + z*a3 for component k of two points.
    __m128d Component(const Components& p, int k) const {
        const __m128d s = _mm_add_pd(_mm_mul_pd(p.x, a1[k]), o[k]);
        return _mm_add_pd(_mm_add_pd(s, _mm_mul_pd(p.y, a2[k])), _mm_mul_pd(p.z, a3[k]));
    }
};

template <bool kIdentity>
inline PairOfTriples TwoPoints(const double* p, const Transform& t) {
    const Components c = Deinterleave(_mm_loadu_pd(p), _mm_loadu_pd(p + 2), _mm_loadu_pd(p + 4));
    if (kIdentity) return Round(c.x, c.y, c.z);
    return Round(t.Component(c, 0), t.Component(c, 1), t.Component(c, 2));
}

// Four points per step; count is a multiple of 4; with kStream out is 16-byte aligned.
template <bool kIdentity, bool kStream>
void TransformFours(const HostPoint* points, int64_t count, const Transform& t, float* out) {
    const auto* p = reinterpret_cast<const double*>(points);
    const double* end = p + 3 * count;
    for (; p < end; p += 12, out += 12) {
        Prefetch(p, end);
        Prefetch(p + 8, end);
        StoreTwelve<kStream>(out, Interleave(TwoPoints<kIdentity>(p, t), TwoPoints<kIdentity>(p + 6, t)));
    }
}

// ---- points, AVX2 ----
// Four points per instruction: the same products and sums as above, four at a time.

struct Transform4 {
    __m256d o[3], a1[3], a2[3], a3[3];
};

VANTREL_AVX2 inline Transform4 MakeTransform4(const Matrix& m) {
    Transform4 t;
    for (int k = 0; k < 3; ++k) {
        t.o[k] = _mm256_set1_pd(m.v[k]);
        t.a1[k] = _mm256_set1_pd(m.v[3 + k]);
        t.a2[k] = _mm256_set1_pd(m.v[6 + k]);
        t.a3[k] = _mm256_set1_pd(m.v[9 + k]);
    }
    return t;
}

// The two doubles at lo in the low lane, those at hi in the high lane.
VANTREL_AVX2 inline __m256d Lanes(const double* lo, const double* hi) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(lo)), _mm_loadu_pd(hi), 1);
}

// x, y and z of four points stored one after the other, as four doubles each.
struct Components4 {
    __m256d x, y, z;
};
VANTREL_AVX2 inline Components4 Deinterleave4(const double* p) {
    const __m256d r0 = Lanes(p, p + 6);       // x0 y0 | x2 y2
    const __m256d r1 = Lanes(p + 2, p + 8);   // z0 x1 | z2 x3
    const __m256d r2 = Lanes(p + 4, p + 10);  // y1 z1 | y3 z3
    return {_mm256_shuffle_pd(r0, r1, 0b1010), _mm256_shuffle_pd(r0, r2, 0b0101), _mm256_shuffle_pd(r1, r2, 0b1010)};
}

// ((x*a1 + o) + y*a2) + z*a3 for component k of four points, rounded to floats.
VANTREL_AVX2 inline __m128 Component4(const Components4& p, const Transform4& t, int k) {
    const __m256d s = _mm256_add_pd(_mm256_mul_pd(p.x, t.a1[k]), t.o[k]);
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(s, _mm256_mul_pd(p.y, t.a2[k])), _mm256_mul_pd(p.z, t.a3[k])));
}

template <bool kIdentity>
VANTREL_AVX2 inline TwelveFloats FourPoints4(const double* p, const Transform4& t) {
    const Components4 c = Deinterleave4(p);
    if (kIdentity) return Interleave4(_mm256_cvtpd_ps(c.x), _mm256_cvtpd_ps(c.y), _mm256_cvtpd_ps(c.z));
    return Interleave4(Component4(c, t, 0), Component4(c, t, 1), Component4(c, t, 2));
}

template <bool kIdentity>
VANTREL_AVX2 void TransformFours4(const HostPoint* points, int64_t count, const Transform4& t, float* out) {
    const auto* p = reinterpret_cast<const double*>(points);
    const double* end = p + 3 * count;
    for (; p < end; p += 12, out += 12) {
        Prefetch(p, end);
        Prefetch(p + 8, end);
        StoreTwelve<false>(out, FourPoints4<kIdentity>(p, t));
    }
}

// Two fours of points, 24 floats, as three 32-byte streaming stores at a 32-byte aligned out: on
// processors without AVX-512 these write memory markedly faster than six 16-byte ones.
VANTREL_AVX2 inline void StreamTwentyFour(float* out, const TwelveFloats& a, const TwelveFloats& b) {
    _mm256_stream_ps(out, _mm256_set_m128(a.v[1], a.v[0]));
    _mm256_stream_ps(out + 8, _mm256_set_m128(b.v[0], a.v[2]));
    _mm256_stream_ps(out + 16, _mm256_set_m128(b.v[2], b.v[1]));
}

template <bool kIdentity>
VANTREL_AVX2 void StreamEights4(const HostPoint* points, int64_t count, const Transform4& t, float* out) {
    const auto* p = reinterpret_cast<const double*>(points);
    const double* end = p + 3 * count;
    for (; p < end; p += 24, out += 24) {
        Prefetch(p, end);
        Prefetch(p + 8, end);
        Prefetch(p + 16, end);
        StreamTwentyFour(out, FourPoints4<kIdentity>(p, t), FourPoints4<kIdentity>(p + 12, t));
    }
}

// The AVX2 loop: fours with plain stores (count a multiple of 4); with streaming, eights (count a
// multiple of 8, out 32-byte aligned).
VANTREL_AVX2 void TransformFoursAvx2(const HostPoint* p, int64_t count, const Matrix& m, bool identity, float* out,
                                     bool streaming) {
    NoteKernelRan(KernelFamily::kTransform, VectorWidth::kAvx2);
    const Transform4 t = MakeTransform4(m);
    if (streaming) {
        (identity ? &StreamEights4<true> : &StreamEights4<false>)(p, count, t, out);
    } else {
        (identity ? &TransformFours4<true> : &TransformFours4<false>)(p, count, t, out);
    }
    _mm256_zeroupper();
}

// One point in the plain form's order of operations.
template <bool kIdentity>
inline void OnePoint(const HostPoint& p, const double* v, float* out) {
    if (kIdentity) {
        out[0] = static_cast<float>(p.x), out[1] = static_cast<float>(p.y), out[2] = static_cast<float>(p.z);
        return;
    }
    out[0] = static_cast<float>(((p.x * v[3] + v[0]) + p.y * v[6]) + p.z * v[9]);
    out[1] = static_cast<float>(((p.x * v[4] + v[1]) + p.y * v[7]) + p.z * v[10]);
    out[2] = static_cast<float>(((p.x * v[5] + v[2]) + p.y * v[8]) + p.z * v[11]);
}

// The matrix's rows with a zero fourth lane.
template <bool kIdentity>
VANTREL_AVX2 void ShortRowsAvx2(const HostPoint* points, int64_t count, const Matrix& m, float* out) {
    NoteKernelRan(KernelFamily::kTransformShort, VectorWidth::kAvx2);
    if (count <= 0) return;
    __m256d rows[4];
    for (int r = 0; r < 4; ++r) rows[r] = _mm256_setr_pd(m.v[3 * r], m.v[3 * r + 1], m.v[3 * r + 2], 0.0);
    TransformShortFromRows<kIdentity>(points, count, rows, out);
    _mm256_zeroupper();
}

// ---- points, AVX-512 ----
// Eight points per instruction: their 24 doubles, three registers, are taken apart by permutes
// into x, y and z of eight points each; the same products and sums as above, eight at a time.

struct Transform8 {
    __m512d o[3], a1[3], a2[3], a3[3];
};

VANTREL_AVX512 inline Transform8 MakeTransform8(const Matrix& m) {
    Transform8 t;
    for (int k = 0; k < 3; ++k) {
        t.o[k] = _mm512_set1_pd(m.v[k]);
        t.a1[k] = _mm512_set1_pd(m.v[3 + k]);
        t.a2[k] = _mm512_set1_pd(m.v[6 + k]);
        t.a3[k] = _mm512_set1_pd(m.v[9 + k]);
    }
    return t;
}

// Component k of eight points from their 24 doubles in a, b, c: value 3j + k of point j, taken
// from a and b where it is below 16, else from c.
template <int k>
VANTREL_AVX512 inline __m512d Component8Of(__m512d a, __m512d b, __m512d c) {
    constexpr auto at = [](int j) { return 3 * j + k; };
    const __m512i fromAb = _mm512_setr_epi64(at(0), at(1), at(2), at(3), at(4), at(5) & 15, 0, 0);
    const __m512i fromC = _mm512_setr_epi64(0, 0, 0, 0, 0, at(5) & 7, at(6) - 16, at(7) - 16);
    constexpr __mmask8 inC = k == 0 ? 0xC0 : 0xE0;  // point 5's y and z are values 16 and 17
    return _mm512_mask_permutexvar_pd(_mm512_permutex2var_pd(a, fromAb, b), inC, fromC, c);
}

// Eight doubles rounded to floats. (The unmasked intrinsic of GCC 12 reads an undefined register,
// which its warnings take for an uninitialised one.)
VANTREL_AVX512 inline __m256 Narrow8(__m512d v) { return _mm512_maskz_cvtpd_ps(0xFF, v); }

// ((x*a1 + o) + y*a2) + z*a3 for component k of eight points, rounded to floats.
VANTREL_AVX512 inline __m256 Component8(__m512d x, __m512d y, __m512d z, const Transform8& t, int k) {
    const __m512d s = _mm512_add_pd(_mm512_mul_pd(x, t.a1[k]), t.o[k]);
    return Narrow8(_mm512_add_pd(_mm512_add_pd(s, _mm512_mul_pd(y, t.a2[k])), _mm512_mul_pd(z, t.a3[k])));
}

template <bool kIdentity>
VANTREL_AVX512 inline TwentyFourFloats EightPoints(const double* p, const Transform8& t) {
    __m512d a = _mm512_loadu_pd(p), b = _mm512_loadu_pd(p + 8), c = _mm512_loadu_pd(p + 16);
    // Each 64-byte line read once: left to itself the compiler folds the loads into every permute
    // that uses them, three times over.
    asm("" : "+v"(a), "+v"(b), "+v"(c));
    const __m512d x = Component8Of<0>(a, b, c), y = Component8Of<1>(a, b, c), z = Component8Of<2>(a, b, c);
    if (kIdentity) return Interleave24(Narrow8(x), Narrow8(y), Narrow8(z));
    return Interleave24(Component8(x, y, z, t, 0), Component8(x, y, z, t, 1), Component8(x, y, z, t, 2));
}

template <bool kIdentity, bool kStream>
VANTREL_AVX512 void TransformEights(const HostPoint* points, int64_t count, const Transform8& t, float* out) {
    const auto* p = reinterpret_cast<const double*>(points);
    const double* end = p + 3 * count;
    for (; p < end; p += 24, out += 24) {
        Prefetch(p, end);
        Prefetch(p + 8, end);
        Prefetch(p + 16, end);
        StoreTwentyFour<kStream>(out, EightPoints<kIdentity>(p, t));
    }
}

// count is a multiple of 8; with streaming out is 32-byte aligned.
VANTREL_AVX512 void TransformEightsAvx512(const HostPoint* p, int64_t count, const Matrix& m, bool identity, float* out,
                                          bool streaming) {
    NoteKernelRan(KernelFamily::kTransform, VectorWidth::kAvx512);
    const Transform8 t = MakeTransform8(m);
    ByKind(identity, streaming, []<bool kIdentity, bool kStream>() { return &TransformEights<kIdentity, kStream>; })(
        p, count, t, out);
    _mm256_zeroupper();
}

// Fewer than kPlainBelow points with AVX-512: eights, then a four, then the last one to three
// one by one. The eights' 64-byte loads and stores stay within the points and their room.
template <bool kIdentity>
VANTREL_AVX512 void ShortAvx512(const HostPoint* points, int64_t count, const Matrix& m, float* out) {
    NoteKernelRan(KernelFamily::kTransformShort, VectorWidth::kAvx512);
    const Transform8 t = MakeTransform8(m);
    const auto* p = reinterpret_cast<const double*>(points);
    int64_t done = 0;
    for (; done + 8 <= count; done += 8)
        StoreTwentyFour<false>(out + 3 * done, EightPoints<kIdentity>(p + 3 * done, t));
    if (done + 4 <= count) {
        StoreTwelve<false>(out + 3 * done, FourPoints4<kIdentity>(p + 3 * done, MakeTransform4(m)));
        done += 4;
    }
    if (done < count) OnePoint<kIdentity>(points[done], m.v, out + 3 * done);
    if (done + 1 < count) OnePoint<kIdentity>(points[done + 1], m.v, out + 3 * done + 3);
    if (done + 2 < count) OnePoint<kIdentity>(points[done + 2], m.v, out + 3 * done + 6);
    _mm256_zeroupper();
}

void TransformFoursSse2(const HostPoint* p, int64_t count, const Matrix& m, bool identity, float* out, bool streaming) {
    NoteKernelRan(KernelFamily::kTransform, VectorWidth::kSse2);
    const Transform t(m);
    ByKind(identity, streaming, []<bool kIdentity, bool kStream>() { return &TransformFours<kIdentity, kStream>; })(
        p, count, t, out);
}

// Points per step of the widest loop, and the output alignment its streaming stores need: eights
// and 32 bytes for AVX-512, and for AVX2 when streaming.
struct Step {
    int64_t points, alignment;
};
Step StepAtWidth(bool streaming) {
    const VectorWidth width = KernelWidth();
    const bool eights = width == VectorWidth::kAvx512 || (width == VectorWidth::kAvx2 && streaming);
    return eights ? Step{8, 32} : Step{4, 16};
}

// count is a multiple of the step's points; with streaming out has its alignment.
void TransformStepsAtWidth(const HostPoint* p, int64_t count, const Matrix& m, bool identity, float* out,
                           bool streaming) {
    switch (KernelWidth()) {
    case VectorWidth::kAvx512: return TransformEightsAvx512(p, count, m, identity, out, streaming);
    case VectorWidth::kAvx2: return TransformFoursAvx2(p, count, m, identity, out, streaming);
    default: TransformFoursSse2(p, count, m, identity, out, streaming);
    }
}

// ---- corners ----

// Four polygons, one 64-byte line of them, per step. Each polygon's a, b, c, d plus base go out as
// one 16-byte store at its first corner, in address order, so a triangle's unused fourth entry is
// overwritten by the next polygon's first. Where each polygon starts and the four corner counts
// depend only on which of the four are triangles: a table of the 16 cases.
struct FourStep {
    uint8_t second, third, fourth, total;  // entry offsets of polygons 1, 2, 3 and the four's corners
    uint32_t counts;                       // the four corner counts as bytes, in memory order
};

constexpr FourStep MakeFourStep(int triangles) {
    uint8_t at[5] = {0, 0, 0, 0, 0};
    uint32_t counts = 0;
    for (int k = 0; k < 4; ++k) {
        const int corners = (triangles >> k) & 1 ? 3 : 4;
        at[k + 1] = static_cast<uint8_t>(at[k] + corners);
        counts |= static_cast<uint32_t>(corners) << (8 * k);
    }
    return {at[1], at[2], at[3], at[4], counts};
}

constexpr auto kFourSteps = [] {
    struct Table {
        FourStep step[16];
    } t{};
    for (int m = 0; m < 16; ++m) t.step[m] = MakeFourStep(m);
    return t;
}();

// Bit k set when polygon k of the four is a triangle (c equal to d).
inline int TriangleMask(__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
    const __m128i cd01 = _mm_unpackhi_epi32(p0, p1);  // c0 c1 d0 d1
    const __m128i cd23 = _mm_unpackhi_epi32(p2, p3);  // c2 c3 d2 d3
    const __m128i c = _mm_unpacklo_epi64(cd01, cd23);
    const __m128i d = _mm_unpackhi_epi64(cd01, cd23);
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(c, d)));
}

// Writes the indices of polygons[0..3] at out and answers where they went. Writes up to 16
// entries from out: the caller guarantees the room.
inline const FourStep& WriteFourIndices(const HostPolygon* polygons, __m128i base, uint32_t* out) {
    const auto* in = reinterpret_cast<const __m128i*>(polygons);
    const __m128i p0 = _mm_loadu_si128(in), p1 = _mm_loadu_si128(in + 1);
    const __m128i p2 = _mm_loadu_si128(in + 2), p3 = _mm_loadu_si128(in + 3);
    const FourStep& s = kFourSteps.step[TriangleMask(p0, p1, p2, p3)];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi32(p0, base));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + s.second), _mm_add_epi32(p1, base));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + s.third), _mm_add_epi32(p2, base));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + s.fourth), _mm_add_epi32(p3, base));
    return s;
}

// The same with the four counts; answers how many entries the four take.
inline int WriteFourPolygons(const HostPolygon* polygons, __m128i base, uint8_t* counts, uint32_t* out) {
    const FourStep& s = WriteFourIndices(polygons, base, out);
    std::memcpy(counts, &s.counts, sizeof s.counts);
    return s.total;
}

// The a, b, c of four triangles as three 16-byte blocks: a0 b0 c0 a1 | b1 c1 a2 b2 | c2 a3 b3 c3.
struct TwelveIndices {
    __m128i v[3];
};
inline TwelveIndices PackTriangles(__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
    const __m128 q0 = _mm_castsi128_ps(p0), q1 = _mm_castsi128_ps(p1);
    const __m128 q2 = _mm_castsi128_ps(p2), q3 = _mm_castsi128_ps(p3);
    const __m128 c0a1 = _mm_shuffle_ps(q0, q1, _MM_SHUFFLE(0, 0, 2, 2));  // c0 c0 a1 a1
    const __m128 c2a3 = _mm_shuffle_ps(q2, q3, _MM_SHUFFLE(0, 0, 2, 2));  // c2 c2 a3 a3
    return {{_mm_castps_si128(_mm_shuffle_ps(q0, c0a1, _MM_SHUFFLE(2, 1, 1, 0))),
             _mm_castps_si128(_mm_shuffle_ps(q1, q2, _MM_SHUFFLE(1, 0, 2, 1))),
             _mm_castps_si128(_mm_shuffle_ps(c2a3, q3, _MM_SHUFFLE(2, 1, 2, 1)))}};
}

// Four quadrangles (a whole line) or four triangles (three quarters of one) at a 16-byte aligned
// out go around the cache, which keeps out aligned; answers the entries written, or 0, writing
// nothing, for any other four.
inline int StreamFourAligned(const HostPolygon* polygons, __m128i base, uint8_t* counts, uint32_t* out) {
    const auto* in = reinterpret_cast<const __m128i*>(polygons);
    const __m128i p0 = _mm_loadu_si128(in), p1 = _mm_loadu_si128(in + 1);
    const __m128i p2 = _mm_loadu_si128(in + 2), p3 = _mm_loadu_si128(in + 3);
    const int triangles = TriangleMask(p0, p1, p2, p3);
    if ((triangles != 0 && triangles != 15) || (reinterpret_cast<uintptr_t>(out) & 15) != 0) return 0;
    auto* o = reinterpret_cast<__m128i*>(out);
    _mm_stream_si32(reinterpret_cast<int*>(counts), static_cast<int>(kFourSteps.step[triangles].counts));
    if (triangles == 15) {
        const TwelveIndices t = PackTriangles(p0, p1, p2, p3);
        for (int k = 0; k < 3; ++k) _mm_stream_si128(o + k, _mm_add_epi32(t.v[k], base));
        return 12;
    }
    _mm_stream_si128(o, _mm_add_epi32(p0, base));
    _mm_stream_si128(o + 1, _mm_add_epi32(p1, base));
    _mm_stream_si128(o + 2, _mm_add_epi32(p2, base));
    _mm_stream_si128(o + 3, _mm_add_epi32(p3, base));
    return 16;
}

// Fast writes of whole fours from polygon `first` on while four polygons and 16 entries of room are
// left: answers the polygons done and advances *indices past their corners. kStream: only while
// the fours are all quadrangles or all triangles, which keep the output aligned; the first other
// four ends the run. Plain stores into lines that streaming stores have partly written would cost
// far more than streaming saves, so a mesh that mixes triangles and quadrangles streams up to its
// first mixed four and no further (unless the line stage takes over there).
template <bool kStream>
int32_t WriteFours(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts, uint32_t** indices,
                   const uint32_t* roomEnd, int32_t first = 0) {
    const __m128i b = _mm_set1_epi32(static_cast<int32_t>(base));
    const HostPolygon* end = polygons + count;
    uint32_t* out = *indices;
    int32_t i = first;
    for (; count - i >= 4 && roomEnd - out >= 16; i += 4) {
        Prefetch(polygons + i, end);
        if (!kStream) {
            out += WriteFourPolygons(polygons + i, b, counts + i, out);
        } else if (const int written = StreamFourAligned(polygons + i, b, counts + i, out)) {
            out += written;
        } else {
            break;
        }
    }
    if (kStream) _mm_sfence();
    *indices = out;
    return i;
}

// Two fours of quadrangles (128 bytes) or of triangles (96 bytes) at a 32-byte aligned out go
// around the cache as 32-byte stores, which keeps out aligned; answers the entries written, or 0,
// writing nothing, for any other eight.
VANTREL_AVX2 inline int StreamEightAligned(const HostPolygon* polygons, __m128i base, uint8_t* counts, uint32_t* out) {
    const auto* in = reinterpret_cast<const __m128i*>(polygons);
    __m128i p[8];
    for (int k = 0; k < 8; ++k) p[k] = _mm_add_epi32(_mm_loadu_si128(in + k), base);
    const int first = TriangleMask(p[0], p[1], p[2], p[3]), second = TriangleMask(p[4], p[5], p[6], p[7]);
    if (first != second || (first != 0 && first != 15)) return 0;
    auto* o = reinterpret_cast<__m256i*>(out);
    const auto fourCounts = static_cast<int>(kFourSteps.step[first].counts);
    _mm_stream_si32(reinterpret_cast<int*>(counts), fourCounts);
    _mm_stream_si32(reinterpret_cast<int*>(counts + 4), fourCounts);
    if (first == 15) {
        const TwelveIndices a = PackTriangles(p[0], p[1], p[2], p[3]), b = PackTriangles(p[4], p[5], p[6], p[7]);
        _mm256_stream_si256(o, _mm256_set_m128i(a.v[1], a.v[0]));
        _mm256_stream_si256(o + 1, _mm256_set_m128i(b.v[0], a.v[2]));
        _mm256_stream_si256(o + 2, _mm256_set_m128i(b.v[2], b.v[1]));
        return 24;
    }
    for (int k = 0; k < 4; ++k) _mm256_stream_si256(o + k, _mm256_set_m128i(p[2 * k + 1], p[2 * k]));
    return 32;
}

// The streaming run of WriteFours<true> at the AVX2 width, eight polygons per step while the output
// is 32-byte aligned, then fours; the same bounds and answer.
VANTREL_AVX2 int32_t StreamFoursAvx2(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts,
                                     uint32_t** indices, const uint32_t* roomEnd) {
    const __m128i b = _mm_set1_epi32(static_cast<int32_t>(base));
    const HostPolygon* end = polygons + count;
    uint32_t* out = *indices;
    int32_t i = 0;
    if ((reinterpret_cast<uintptr_t>(out) & 31) == 0) {
        for (; count - i >= 8 && roomEnd - out >= 32; i += 8) {
            Prefetch(polygons + i, end);
            Prefetch(polygons + i + 4, end);
            const int written = StreamEightAligned(polygons + i, b, counts + i, out);
            if (written == 0) break;
            out += written;
        }
    }
    _mm256_zeroupper();
    *indices = out;
    return WriteFours<true>(polygons, count, base, counts, indices, roomEnd, i);
}

// Fours of any mix from polygon `first` on, streamed through a line stage, the counts beside them
// as 4-byte streaming stores; the same bounds and answer as WriteFours.
int32_t WriteFoursStaged(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts, uint32_t** indices,
                         const uint32_t* roomEnd, int32_t first) {
    const __m128i b = _mm_set1_epi32(static_cast<int32_t>(base));
    const HostPolygon* end = polygons + count;
    uint32_t* out = *indices;
    LineStage stage(out);
    int32_t i = first;
    for (; count - i >= 4 && roomEnd - out >= 16; i += 4) {
        Prefetch(polygons + i, end);
        const FourStep& s = WriteFourIndices(polygons + i, b, stage.Slot<uint32_t>());
        _mm_stream_si32(reinterpret_cast<int*>(counts + i), static_cast<int>(s.counts));
        stage.Advance(4 * int64_t{s.total});
        out += s.total;
    }
    *indices = stage.Finish<uint32_t>();
    return i;
}

// ---- points, counting corners ----

// The corners of four polygons, counted beside the points.
inline int64_t FourPolygonsCorners(const HostPolygon* polygons, const HostPolygon* end) {
    const auto* in = reinterpret_cast<const __m128i*>(polygons);
    Prefetch(in, end);
    const int mask =
        TriangleMask(_mm_loadu_si128(in), _mm_loadu_si128(in + 1), _mm_loadu_si128(in + 2), _mm_loadu_si128(in + 3));
    return kFourSteps.step[mask].total;
}

// Four points per step, and the corners of four polygons counted beside them while polygons last:
// the count is one more read stream that runs in the transform's shadow. Answers the corners
// counted, which covers 4 * min(fours, polygonCount / 4) polygons.
template <bool kIdentity>
int64_t TransformFoursCounting(const HostPoint* points, int64_t steps, const Matrix& m, float* out,
                               const HostPolygon* polygons, const HostPolygon* polygonsEnd) {
    NoteKernelRan(KernelFamily::kTransformCounting, VectorWidth::kSse2);
    const Transform t(m);
    const auto* p = reinterpret_cast<const double*>(points);
    const double* pointsEnd = p + 12 * steps;
    int64_t corners = 0;
    for (int64_t k = 0; k < steps; ++k, p += 12, out += 12) {
        Prefetch(p, pointsEnd);
        Prefetch(p + 8, pointsEnd);
        StoreTwelve<false>(out, Interleave(TwoPoints<kIdentity>(p, t), TwoPoints<kIdentity>(p + 6, t)));
        corners += FourPolygonsCorners(polygons + 4 * k, polygonsEnd);
    }
    return corners;
}

template <bool kIdentity>
VANTREL_AVX2 int64_t TransformFoursCounting4(const HostPoint* points, int64_t steps, const Matrix& m, float* out,
                                             const HostPolygon* polygons, const HostPolygon* polygonsEnd) {
    NoteKernelRan(KernelFamily::kTransformCounting, VectorWidth::kAvx2);
    const Transform4 t = MakeTransform4(m);
    const auto* p = reinterpret_cast<const double*>(points);
    const double* pointsEnd = p + 12 * steps;
    int64_t corners = 0;
    for (int64_t k = 0; k < steps; ++k, p += 12, out += 12) {
        Prefetch(p, pointsEnd);
        Prefetch(p + 8, pointsEnd);
        StoreTwelve<false>(out, FourPoints4<kIdentity>(p, t));
        corners += FourPolygonsCorners(polygons + 4 * k, polygonsEnd);
    }
    _mm256_zeroupper();
    return corners;
}

// Eight points and the corners of eight polygons per step.
template <bool kIdentity>
VANTREL_AVX512 int64_t TransformEightsCounting(const HostPoint* points, int64_t eights, const Matrix& m, float* out,
                                               const HostPolygon* polygons, const HostPolygon* polygonsEnd) {
    NoteKernelRan(KernelFamily::kTransformCounting, VectorWidth::kAvx512);
    const Transform8 t = MakeTransform8(m);
    const auto* p = reinterpret_cast<const double*>(points);
    const double* pointsEnd = p + 24 * eights;
    int64_t corners = 0;
    for (int64_t k = 0; k < eights; ++k, p += 24, out += 24) {
        Prefetch(p, pointsEnd);
        Prefetch(p + 8, pointsEnd);
        Prefetch(p + 16, pointsEnd);
        StoreTwentyFour<false>(out, EightPoints<kIdentity>(p, t));
        corners += FourPolygonsCorners(polygons + 8 * k, polygonsEnd);
        corners += FourPolygonsCorners(polygons + 8 * k + 4, polygonsEnd);
    }
    _mm256_zeroupper();
    return corners;
}

// `steps` fours of points and of polygons at the processor's width: with AVX-512 in pairs, an odd
// last four with AVX2.
int64_t TransformFoursCountingAtWidth(const HostPoint* points, int64_t steps, const Matrix& m, bool identity,
                                      float* out, const HostPolygon* polygons, const HostPolygon* polygonsEnd) {
    int64_t corners = 0;
    if (KernelWidth() == VectorWidth::kAvx512) {
        const int64_t eights = steps / 2;
        corners = identity ? TransformEightsCounting<true>(points, eights, m, out, polygons, polygonsEnd)
                           : TransformEightsCounting<false>(points, eights, m, out, polygons, polygonsEnd);
        points += 8 * eights, out += 24 * eights, polygons += 8 * eights, steps -= 2 * eights;
    }
    if (KernelWidth() >= VectorWidth::kAvx2) {
        return corners + (identity ? TransformFoursCounting4<true>(points, steps, m, out, polygons, polygonsEnd)
                                   : TransformFoursCounting4<false>(points, steps, m, out, polygons, polygonsEnd));
    }
    return identity ? TransformFoursCounting<true>(points, steps, m, out, polygons, polygonsEnd)
                    : TransformFoursCounting<false>(points, steps, m, out, polygons, polygonsEnd);
}

}  // namespace

void TransformPointsPlain(const HostPoint* points, int64_t count, const Matrix& m, bool identity, float* out) {
    if (identity) {
        for (int64_t i = 0; i < count; ++i) {
            out[3 * i] = static_cast<float>(points[i].x);
            out[3 * i + 1] = static_cast<float>(points[i].y);
            out[3 * i + 2] = static_cast<float>(points[i].z);
        }
        return;
    }
    const double* v = m.v;
    for (int64_t i = 0; i < count; ++i) {
        const double x = points[i].x, y = points[i].y, z = points[i].z;
        out[3 * i] = static_cast<float>(((x * v[3] + v[0]) + y * v[6]) + z * v[9]);
        out[3 * i + 1] = static_cast<float>(((x * v[4] + v[1]) + y * v[7]) + z * v[10]);
        out[3 * i + 2] = static_cast<float>(((x * v[5] + v[2]) + y * v[8]) + z * v[11]);
    }
}

VANTREL_AVX2 void TransformPointsShortAvx2(const HostPoint* points, int64_t count, const Matrix& m, bool identity,
                                           float* out) {
    if (identity) return ShortRowsAvx2<true>(points, count, m, out);
    ShortRowsAvx2<false>(points, count, m, out);
}

void TransformPointsShortOtherWidths(const HostPoint* points, int64_t count, const Matrix& m, bool identity,
                                     float* out) {
    switch (KernelWidth()) {
    case VectorWidth::kAvx512:
        return identity ? ShortAvx512<true>(points, count, m, out) : ShortAvx512<false>(points, count, m, out);
    case VectorWidth::kAvx2: return TransformPointsShortAvx2(points, count, m, identity, out);
    default:
        NoteKernelRan(KernelFamily::kTransformShort, VectorWidth::kSse2);
        TransformPointsPlain(points, count, m, identity, out);
    }
}

void TransformPointsWide(const HostPoint* points, int64_t count, const Matrix& m, bool identity, float* out,
                         bool streaming) {
    // Streaming stores need 16-byte (32-byte) alignment: a point is 12 bytes, so at most three
    // (seven) plain points reach it from any 4-byte aligned start.
    const Step step = StepAtWidth(streaming);
    int64_t head = 0;
    if (streaming) {
        const auto misaligned = [&](int64_t h) {
            return (reinterpret_cast<uintptr_t>(out + 3 * h) & static_cast<uintptr_t>(step.alignment - 1)) != 0;
        };
        while (head < step.points && misaligned(head)) ++head;
        if (head == step.points) head = 0, streaming = false;
    }
    TransformPointsPlain(points, head, m, identity, out);
    const int64_t body = (count - head) / step.points * step.points;
    const HostPoint* p = points + head;
    float* o = out + 3 * head;
    TransformStepsAtWidth(p, body, m, identity, o, streaming);
    if (streaming) _mm_sfence();
    TransformPointsPlain(p + body, count - head - body, m, identity, o + 3 * body);
}

void WriteCornersWide(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts, uint32_t* indices) {
    // Every four but the last polygon's has the room it writes: the next polygon's corners follow.
    uint32_t* out = indices;
    const uint32_t* roomEnd = indices + 4 * int64_t{count};  // never reached: the polygons bound the loop
    const int32_t done = WriteFours<false>(polygons, count - 1, base, counts, &out, roomEnd);
    WriteCornersPlain(polygons + done, count - done, base, counts + done, out);
}

CornersWritten WriteCornersWhileRoom(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts,
                                     uint32_t* indices, int64_t room, bool streaming) {
    uint32_t* out = indices;
    const uint32_t* roomEnd = indices + room;
    int32_t done = 0;
    if (count >= kPlainBelow) {
        if (streaming)
            done = KernelWidth() == VectorWidth::kAvx2 ? StreamFoursAvx2(polygons, count, base, counts, &out, roomEnd)
                                                       : WriteFours<true>(polygons, count, base, counts, &out, roomEnd);
        if (streaming && StagesMixedStreams())
            done = WriteFoursStaged(polygons, count, base, counts, &out, roomEnd, done);
        done = WriteFours<false>(polygons, count, base, counts, &out, roomEnd, done);
    }
    for (; done < count; ++done) {
        const int corners = IsTriangle(polygons[done]) ? 3 : 4;
        if (roomEnd - out < corners) break;
        WriteCornersPlain(polygons + done, 1, base, counts + done, out);
        out += corners;
    }
    return {done, out - indices};
}

int64_t TransformPointsCountingCorners(const HostPoint* points, int64_t count, const Matrix& m, bool identity,
                                       float* out, const HostPolygon* polygons, int32_t polygonCount) {
    const int64_t steps = std::min<int64_t>(count / 4, polygonCount / 4);
    const int64_t counted =
        TransformFoursCountingAtWidth(points, steps, m, identity, out, polygons, polygons + polygonCount);
    const int64_t done = 4 * steps;
    TransformPoints(points + done, count - done, m, identity, out + 3 * done, false);
    return counted + CountCorners(polygons + done, polygonCount - static_cast<int32_t>(done));
}

}  // namespace vantrel::kernels

#include "extract/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vantrel::kernels {
namespace {

constexpr int64_t kPrefetchBytes = 8192;  // far enough ahead to cover the memory latency

bool IsTriangle(const HostPolygon& p) { return p.c == p.d; }

// Asks for the cache line `ahead` bytes on, but never for one past the end of the host's data.
inline void Prefetch(const void* at, const void* end) {
    const char* p = static_cast<const char*>(at) + kPrefetchBytes;
    if (p < static_cast<const char*>(end)) _mm_prefetch(p, _MM_HINT_T0);
}

// Twelve floats from two pairs of triples: xy = (X0, Y0, X1, Y1), z = (Z0, Z1, -, -) for the first
// two, the same for the next two; out = X0 Y0 Z0 X1 | Y1 Z1 X2 Y2 | Z2 X3 Y3 Z3.
struct PairOfTriples {
    __m128 xy, z;
};
struct TwelveFloats {
    __m128 v[3];
};
inline TwelveFloats Interleave(PairOfTriples p, PairOfTriples q) {
    const __m128 t = _mm_shuffle_ps(p.z, p.xy, _MM_SHUFFLE(3, 2, 1, 0));  // Z0 Z1 X1 Y1
    const __m128 u = _mm_shuffle_ps(q.z, q.xy, _MM_SHUFFLE(3, 2, 1, 0));  // Z2 Z3 X3 Y3
    return {{_mm_shuffle_ps(p.xy, t, _MM_SHUFFLE(2, 0, 1, 0)), _mm_shuffle_ps(t, q.xy, _MM_SHUFFLE(1, 0, 1, 3)),
             _mm_shuffle_ps(u, u, _MM_SHUFFLE(1, 3, 2, 0))}};
}

inline PairOfTriples Round(__m128d x, __m128d y, __m128d z) {
    return {_mm_unpacklo_ps(_mm_cvtpd_ps(x), _mm_cvtpd_ps(y)), _mm_cvtpd_ps(z)};
}

// Two triples stored one after the other (x0 y0 | z0 x1 | y1 z1) as three pairs per component.
struct Components {
    __m128d x, y, z;
};
inline Components Deinterleave(__m128d a, __m128d b, __m128d c) {
    return {_mm_shuffle_pd(a, b, 2), _mm_shuffle_pd(a, c, 1), _mm_shuffle_pd(b, c, 2)};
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

template <bool kStream>
inline void Store(float* out, const TwelveFloats& f) {
    for (int i = 0; i < 3; ++i) {
        if (kStream) {
            _mm_stream_ps(out + 4 * i, f.v[i]);
        } else {
            _mm_storeu_ps(out + 4 * i, f.v[i]);
        }
    }
}

// Four points per step; count is a multiple of 4; with kStream out is 16-byte aligned.
template <bool kIdentity, bool kStream>
void TransformFours(const HostPoint* points, int64_t count, const Transform& t, float* out) {
    const auto* p = reinterpret_cast<const double*>(points);
    const double* end = p + 3 * count;
    for (; p < end; p += 12, out += 12) {
        Prefetch(p, end);
        Prefetch(p + 8, end);
        Store<kStream>(out, Interleave(TwoPoints<kIdentity>(p, t), TwoPoints<kIdentity>(p + 6, t)));
    }
}

// ---- points, AVX2 ----
// Four points per instruction: the same products and sums as above, four at a time.

#define VANTREL_AVX2 __attribute__((target("avx2")))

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

// x0-x3, y0-y3, z0-z3 stored as x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
VANTREL_AVX2 inline TwelveFloats Interleave4(__m128 x, __m128 y, __m128 z) {
    const __m128 xy01 = _mm_unpacklo_ps(x, y);                             // x0 y0 x1 y1
    const __m128 xy23 = _mm_unpackhi_ps(x, y);                             // x2 y2 x3 y3
    const __m128 z0x1 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0));     // z0 z0 x1 x1
    const __m128 y1z1 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 1, 1));     // y1 y1 z1 z1
    const __m128 z2x3 = _mm_shuffle_ps(z, xy23, _MM_SHUFFLE(2, 2, 2, 2));  // z2 z2 x3 x3
    const __m128 y3z3 = _mm_shuffle_ps(xy23, z, _MM_SHUFFLE(3, 3, 3, 3));  // y3 y3 z3 z3
    return {{_mm_shuffle_ps(xy01, z0x1, _MM_SHUFFLE(2, 0, 1, 0)), _mm_shuffle_ps(y1z1, xy23, _MM_SHUFFLE(1, 0, 2, 0)),
             _mm_shuffle_ps(z2x3, y3z3, _MM_SHUFFLE(2, 0, 2, 0))}};
}

template <bool kIdentity>
VANTREL_AVX2 inline TwelveFloats FourPoints4(const double* p, const Transform4& t) {
    const Components4 c = Deinterleave4(p);
    if (kIdentity) return Interleave4(_mm256_cvtpd_ps(c.x), _mm256_cvtpd_ps(c.y), _mm256_cvtpd_ps(c.z));
    return Interleave4(Component4(c, t, 0), Component4(c, t, 1), Component4(c, t, 2));
}

template <bool kIdentity, bool kStream>
VANTREL_AVX2 void TransformFours4(const HostPoint* points, int64_t count, const Transform4& t, float* out) {
    const auto* p = reinterpret_cast<const double*>(points);
    const double* end = p + 3 * count;
    for (; p < end; p += 12, out += 12) {
        Prefetch(p, end);
        Prefetch(p + 8, end);
        Store<kStream>(out, FourPoints4<kIdentity>(p, t));
    }
}

// The four-point loop at the processor's width. count is a multiple of 4; with streaming out is
// 16-byte aligned.
VANTREL_AVX2 void TransformFoursAvx2(const HostPoint* p, int64_t count, const Matrix& m, bool identity, float* out,
                                     bool streaming) {
    const Transform4 t = MakeTransform4(m);
    if (identity) {
        streaming ? TransformFours4<true, true>(p, count, t, out) : TransformFours4<true, false>(p, count, t, out);
    } else {
        streaming ? TransformFours4<false, true>(p, count, t, out) : TransformFours4<false, false>(p, count, t, out);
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

// Fewer than kPlainBelow points: four at a time without prefetch, then the last one to three
// written out one by one (a loop there is vectorised with more set-up than it saves).
template <bool kIdentity>
VANTREL_AVX2 void ShortAvx2(const HostPoint* points, int64_t count, const Matrix& m, float* out) {
    const Transform4 t = MakeTransform4(m);
    const auto* p = reinterpret_cast<const double*>(points);
    const int64_t fours = count / 4;
    for (int64_t k = 0; k < fours; ++k, p += 12) Store<false>(out + 12 * k, FourPoints4<kIdentity>(p, t));
    const int64_t done = 4 * fours;
    if (done < count) OnePoint<kIdentity>(points[done], m.v, out + 3 * done);
    if (done + 1 < count) OnePoint<kIdentity>(points[done + 1], m.v, out + 3 * done + 3);
    if (done + 2 < count) OnePoint<kIdentity>(points[done + 2], m.v, out + 3 * done + 6);
    _mm256_zeroupper();
}

void TransformFoursSse2(const HostPoint* p, int64_t count, const Matrix& m, bool identity, float* out, bool streaming) {
    const Transform t(m);
    if (identity) {
        streaming ? TransformFours<true, true>(p, count, t, out) : TransformFours<true, false>(p, count, t, out);
    } else {
        streaming ? TransformFours<false, true>(p, count, t, out) : TransformFours<false, false>(p, count, t, out);
    }
}

// 0 until first asked, then 1 (SSE2) or 2 (AVX2). The library runs on one thread at a time.
int transformWidth = 0;

bool TransformAvx2() {
    if (transformWidth == 0) UseAvx2Transform(true);
    return transformWidth == 2;
}

void TransformFoursAtWidth(const HostPoint* p, int64_t count, const Matrix& m, bool identity, float* out,
                           bool streaming) {
    if (TransformAvx2()) return TransformFoursAvx2(p, count, m, identity, out, streaming);
    TransformFoursSse2(p, count, m, identity, out, streaming);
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

// Writes the corners of polygons[0..3] at out and answers how many entries they take. Writes up to
// 16 entries from out: the caller guarantees the room.
inline int WriteFourPolygons(const HostPolygon* polygons, __m128i base, uint8_t* counts, uint32_t* out) {
    const auto* in = reinterpret_cast<const __m128i*>(polygons);
    const __m128i p0 = _mm_loadu_si128(in), p1 = _mm_loadu_si128(in + 1);
    const __m128i p2 = _mm_loadu_si128(in + 2), p3 = _mm_loadu_si128(in + 3);
    const FourStep& s = kFourSteps.step[TriangleMask(p0, p1, p2, p3)];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi32(p0, base));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + s.second), _mm_add_epi32(p1, base));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + s.third), _mm_add_epi32(p2, base));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + s.fourth), _mm_add_epi32(p3, base));
    std::memcpy(counts, &s.counts, sizeof s.counts);
    return s.total;
}

// Four quadrangles at a 16-byte aligned out go around the cache as whole lines; answers false, and
// writes nothing, for any other four.
inline bool StreamFourQuadrangles(const HostPolygon* polygons, __m128i base, uint8_t* counts, uint32_t* out) {
    const auto* in = reinterpret_cast<const __m128i*>(polygons);
    const __m128i p0 = _mm_loadu_si128(in), p1 = _mm_loadu_si128(in + 1);
    const __m128i p2 = _mm_loadu_si128(in + 2), p3 = _mm_loadu_si128(in + 3);
    if (TriangleMask(p0, p1, p2, p3) != 0 || (reinterpret_cast<uintptr_t>(out) & 15) != 0) return false;
    auto* o = reinterpret_cast<__m128i*>(out);
    _mm_stream_si128(o, _mm_add_epi32(p0, base));
    _mm_stream_si128(o + 1, _mm_add_epi32(p1, base));
    _mm_stream_si128(o + 2, _mm_add_epi32(p2, base));
    _mm_stream_si128(o + 3, _mm_add_epi32(p3, base));
    _mm_stream_si32(reinterpret_cast<int*>(counts), static_cast<int>(kFourSteps.step[0].counts));
    return true;
}

// Fast writes of whole fours from polygon `first` on while four polygons and 16 entries of room are
// left: answers the polygons done and advances *indices past their corners. kStream: only while
// the fours are quadrangles that stay aligned; the first other four ends the run. Plain stores into
// lines that streaming stores have partly written would cost far more than streaming saves, so a
// mesh with triangles among its quadrangles streams up to its first such four and no further.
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
        } else if (StreamFourQuadrangles(polygons + i, b, counts + i, out)) {
            out += 16;
        } else {
            break;
        }
    }
    if (kStream) _mm_sfence();
    *indices = out;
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
    const Transform t(m);
    const auto* p = reinterpret_cast<const double*>(points);
    const double* pointsEnd = p + 12 * steps;
    int64_t corners = 0;
    for (int64_t k = 0; k < steps; ++k, p += 12, out += 12) {
        Prefetch(p, pointsEnd);
        Prefetch(p + 8, pointsEnd);
        Store<false>(out, Interleave(TwoPoints<kIdentity>(p, t), TwoPoints<kIdentity>(p + 6, t)));
        corners += FourPolygonsCorners(polygons + 4 * k, polygonsEnd);
    }
    return corners;
}

template <bool kIdentity>
VANTREL_AVX2 int64_t TransformFoursCounting4(const HostPoint* points, int64_t steps, const Matrix& m, float* out,
                                             const HostPolygon* polygons, const HostPolygon* polygonsEnd) {
    const Transform4 t = MakeTransform4(m);
    const auto* p = reinterpret_cast<const double*>(points);
    const double* pointsEnd = p + 12 * steps;
    int64_t corners = 0;
    for (int64_t k = 0; k < steps; ++k, p += 12, out += 12) {
        Prefetch(p, pointsEnd);
        Prefetch(p + 8, pointsEnd);
        Store<false>(out, FourPoints4<kIdentity>(p, t));
        corners += FourPolygonsCorners(polygons + 4 * k, polygonsEnd);
    }
    _mm256_zeroupper();
    return corners;
}

int64_t TransformFoursCountingAtWidth(const HostPoint* points, int64_t steps, const Matrix& m, bool identity,
                                      float* out, const HostPolygon* polygons, const HostPolygon* polygonsEnd) {
    if (TransformAvx2()) {
        return identity ? TransformFoursCounting4<true>(points, steps, m, out, polygons, polygonsEnd)
                        : TransformFoursCounting4<false>(points, steps, m, out, polygons, polygonsEnd);
    }
    return identity ? TransformFoursCounting<true>(points, steps, m, out, polygons, polygonsEnd)
                    : TransformFoursCounting<false>(points, steps, m, out, polygons, polygonsEnd);
}

}  // namespace

bool UseAvx2Transform(bool wanted) {
    __builtin_cpu_init();
    transformWidth = wanted && __builtin_cpu_supports("avx2") ? 2 : 1;
    return transformWidth == 2;
}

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

void TransformPointsShort(const HostPoint* points, int64_t count, const Matrix& m, bool identity, float* out) {
    if (!TransformAvx2()) return TransformPointsPlain(points, count, m, identity, out);
    identity ? ShortAvx2<true>(points, count, m, out) : ShortAvx2<false>(points, count, m, out);
}

void TransformPointsWide(const HostPoint* points, int64_t count, const Matrix& m, bool identity, float* out,
                         bool streaming) {
    // Streaming stores need 16-byte alignment: a point is 12 bytes, so at most three plain points
    // reach it from any 4-byte aligned start.
    int64_t head = 0;
    if (streaming) {
        while (head < 4 && (reinterpret_cast<uintptr_t>(out + 3 * head) & 15) != 0) ++head;
        if (head == 4) head = 0, streaming = false;
    }
    TransformPointsPlain(points, head, m, identity, out);
    const int64_t body = (count - head) / 4 * 4;
    const HostPoint* p = points + head;
    float* o = out + 3 * head;
    TransformFoursAtWidth(p, body, m, identity, o, streaming);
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

int64_t WriteCornersInRoom(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts,
                           uint32_t* indices, int64_t room, bool streaming) {
    if (count < kPlainBelow) {
        // Room for all quadrangles: written while counting; otherwise counted first.
        if (room >= 4 * int64_t{count}) return WriteCornersPlain(polygons, count, base, counts, indices);
        const int64_t total = CountCorners(polygons, count);
        if (total > room) return -1;
        return WriteCornersPlain(polygons, count, base, counts, indices);
    }
    uint32_t* out = indices;
    const uint32_t* roomEnd = indices + room;
    int32_t done = streaming ? WriteFours<true>(polygons, count, base, counts, &out, roomEnd) : 0;
    done = WriteFours<false>(polygons, count, base, counts, &out, roomEnd, done);
    for (; done < count; ++done) {
        const int corners = IsTriangle(polygons[done]) ? 3 : 4;
        if (roomEnd - out < corners) return -1;
        WriteCornersPlain(polygons + done, 1, base, counts + done, out);
        out += corners;
    }
    return out - indices;
}

}  // namespace vantrel::kernels

namespace vantrel::kernels {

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

#include "extract/normal_kernels.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "extract/kernels.h"

namespace vantrel::kernels {
namespace {

constexpr double kNormalScale = 3.125e-5;  // stored normals are fixed point, 1.0 = 32000
constexpr int64_t kNormalBlockBytes = 24;  // 4 corners x 3 signed 16-bit values
constexpr int64_t kPrefetchBytes = 2048;   // far enough ahead to cover the memory latency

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

struct NormalMatrix {
    __m128d c1[3], c2[3], c3[3];
    NormalMatrix(bool identity, const Cofactors& c) {
        for (int k = 0; k < 3; ++k) {
            c1[k] = _mm_set1_pd(identity ? kNormalScale : c.c1[k]);
            c2[k] = _mm_set1_pd(c.c2[k]);
            c3[k] = _mm_set1_pd(c.c3[k]);
        }
    }
    // (ny*C2 + nx*C1) + nz*C3 for component k of two corners.
    __m128d Component(const Components& n, int k) const {
        return _mm_add_pd(_mm_add_pd(_mm_mul_pd(n.y, c2[k]), _mm_mul_pd(n.x, c1[k])), _mm_mul_pd(n.z, c3[k]));
    }
};

// Four signed 16-bit values (the low half of v) as two pairs of doubles.
inline void Widen(__m128i v, __m128d* lo, __m128d* hi) {
    const __m128i wide = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    *lo = _mm_cvtepi32_pd(wide);
    *hi = _mm_cvtepi32_pd(_mm_shuffle_epi32(wide, _MM_SHUFFLE(1, 0, 3, 2)));
}

template <bool kIdentity>
inline PairOfTriples TwoCorners(__m128d a, __m128d b, __m128d c, const NormalMatrix& m) {
    const Components n = Deinterleave(a, b, c);
    if (kIdentity) {
        return Round(_mm_mul_pd(n.x, m.c1[0]), _mm_mul_pd(n.y, m.c1[0]), _mm_mul_pd(n.z, m.c1[0]));
    }
    return Round(m.Component(n, 0), m.Component(n, 1), m.Component(n, 2));
}

// All four corners of one block; the caller keeps 3 or 4 of them.
template <bool kIdentity>
inline TwelveFloats FourCorners(const unsigned char* block, const NormalMatrix& m) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));        // values 0-7
    const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 16));    // values 8-11
    __m128d n01, n23, n45, n67, n89, n1011;
    Widen(first, &n01, &n23);
    Widen(_mm_unpackhi_epi64(first, first), &n45, &n67);
    Widen(last, &n89, &n1011);
    return Interleave(TwoCorners<kIdentity>(n01, n23, n45, m), TwoCorners<kIdentity>(n67, n89, n1011, m));
}

// Every polygon but the last writes all twelve floats and keeps 9 or 12: the room that the
// following polygon's corners take covers the rest.
template <bool kIdentity>
float* WriteNormalsFast(const unsigned char* blocks, const HostPolygon* polygons, int32_t count,
                        const NormalMatrix& m, float* out) {
    const unsigned char* end = blocks + kNormalBlockBytes * count;
    for (int32_t i = 0; i + 1 < count; ++i) {
        const unsigned char* block = blocks + kNormalBlockBytes * i;
        Prefetch(block, end);
        const TwelveFloats f = FourCorners<kIdentity>(block, m);
        for (int k = 0; k < 3; ++k) _mm_storeu_ps(out + 4 * k, f.v[k]);
        out += IsTriangle(polygons[i]) ? 9 : 12;
    }
    return out;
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

void WriteNormalsPlain(const unsigned char* blocks, const HostPolygon* polygons, int32_t count, bool identity,
                       const Cofactors& c, float* out) {
    for (int32_t i = 0; i < count; ++i) {
        int16_t block[12];
        std::memcpy(block, blocks + kNormalBlockBytes * i, sizeof block);
        const int corners = IsTriangle(polygons[i]) ? 3 : 4;
        for (int k = 0; k < corners; ++k, out += 3) NormalPlain(block + 3 * k, identity, c, out);
    }
}

void WriteNormals(const unsigned char* blocks, const HostPolygon* polygons, int32_t count, bool identity,
                  const Cofactors& c, float* out) {
    if (count < kPlainBelow) return WriteNormalsPlain(blocks, polygons, count, identity, c, out);
    const NormalMatrix m(identity, c);
    out = identity ? WriteNormalsFast<true>(blocks, polygons, count, m, out)
                   : WriteNormalsFast<false>(blocks, polygons, count, m, out);
    const int32_t last = count - 1;
    WriteNormalsPlain(blocks + kNormalBlockBytes * last, polygons + last, 1, identity, c, out);
}

}  // namespace vantrel::kernels

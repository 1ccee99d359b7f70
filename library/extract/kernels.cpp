#include "extract/kernels.h"

#include <emmintrin.h>

#include <cstdint>

namespace vantrel::kernels {
namespace {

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

// ---- corners ----

// Writes base + a, b, c, d to four entries and answers how many of them the polygon keeps.
inline int WriteFour(const HostPolygon& p, __m128i base, uint8_t* count, uint32_t* indices) {
    const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(indices), _mm_add_epi32(abcd, base));
    const int corners = IsTriangle(p) ? 3 : 4;
    *count = static_cast<uint8_t>(corners);
    return corners;
}

// Fast writes while at least four entries of room are left; answers the polygons done and
// advances *indices past their corners.
int32_t WriteFours(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts, uint32_t** indices,
                   const uint32_t* roomEnd) {
    const __m128i b = _mm_set1_epi32(static_cast<int32_t>(base));
    const HostPolygon* end = polygons + count;
    uint32_t* out = *indices;
    int32_t i = 0;
    for (; i < count && roomEnd - out >= 4; ++i) {
        Prefetch(polygons + i, end);
        out += WriteFour(polygons[i], b, counts + i, out);
    }
    *indices = out;
    return i;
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
    const Transform t(m);
    const HostPoint* p = points + head;
    float* o = out + 3 * head;
    if (identity) {
        streaming ? TransformFours<true, true>(p, body, t, o) : TransformFours<true, false>(p, body, t, o);
    } else {
        streaming ? TransformFours<false, true>(p, body, t, o) : TransformFours<false, false>(p, body, t, o);
    }
    if (streaming) _mm_sfence();
    TransformPointsPlain(p + body, count - head - body, m, identity, o + 3 * body);
}

void WriteCornersWide(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts,
                      uint32_t* indices) {
    // Every polygon but the last has at least 3 + 3 entries of room from its first corner on.
    uint32_t* out = indices;
    const int32_t done = WriteFours(polygons, count - 1, base, counts, &out, out + 4 * int64_t{count});
    WriteCornersPlain(polygons + done, count - done, base, counts + done, out);
}

int64_t WriteCornersInRoom(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts,
                           uint32_t* indices, int64_t room) {
    if (count < kPlainBelow) {
        const int64_t total = CountCorners(polygons, count);
        if (total > room) return -1;
        WriteCornersPlain(polygons, count, base, counts, indices);
        return total;
    }
    uint32_t* out = indices;
    const uint32_t* roomEnd = indices + room;
    int32_t done = WriteFours(polygons, count, base, counts, &out, roomEnd);
    for (; done < count; ++done) {
        const int corners = IsTriangle(polygons[done]) ? 3 : 4;
        if (roomEnd - out < corners) return -1;
        WriteCornersPlain(polygons + done, 1, base, counts + done, out);
        out += corners;
    }
    return out - indices;
}

}  // namespace vantrel::kernels

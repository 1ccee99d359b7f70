// The inner loops of extraction: point transformation, and corner counts and indices. Each has a
// plain form, a straightforward scalar loop in the documented order of operations, and a fast form
// (SSE2, two values per instruction, or for points AVX2 or AVX-512, four or eight, at the width
// core/dispatch.h picks; software prefetch) that gives the same bits: every product and sum is the
// same IEEE operation on the same operands in the same order, only done several at a time, and
// each result is rounded once to a 32-bit float under the caller-independent floating-point state
// the exported functions set. Runs shorter than kPlainBelow elements take the plain form.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "core/dispatch.h"
#include "core/host_api.h"
#include "extract/simd_layout.h"

namespace vantrel::kernels {

constexpr int64_t kPlainBelow = 32;

// x, y, z of each point in world space: with identity each coordinate converted, otherwise
// X = ((x*a1.x + o.x) + y*a2.x) + z*a3.x and likewise Y and Z. out holds 3 * count floats.
void TransformPointsPlain(const HostPoint* points, int64_t count, const Matrix& m, bool identity, float* out);
// The same bits for kPlainBelow points or more. streaming: write around the cache (for large
// blocks that are not read again soon).
void TransformPointsWide(const HostPoint* points, int64_t count, const Matrix& m, bool identity, float* out,
                         bool streaming);
// Fewer than kPlainBelow points with AVX2, one point per step: its x, y and z broadcast against the
// matrix's rows (offset, first, second and third axis, x y z in lanes 0 to 2), so that the point's
// three components are the lanes of one sum in the plain form's order. Each point's four floats
// are stored at its three (the fourth, from lane 3, whatever it holds, is the next point's first);
// the last stores three. No shuffles: as many instructions as four points per step (about 160 for
// 9 points), but fewer of them on the floating-point pipes (8-15 % less time per small object on a
// Zen 3). count is at least 1. Inline, for the AVX2 walk, which composes the rows in registers.
template <bool kIdentity>
VANTREL_AVX2 inline __m128 PointFromRows(const double* p, const __m256d* rows) {
    if (kIdentity) {
        // x y in the low lane, z and a zero in the high one: nothing read past the point.
        return _mm256_cvtpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p)), _mm_load_sd(p + 2), 1));
    }
    const __m256d s = _mm256_add_pd(_mm256_mul_pd(_mm256_broadcast_sd(p), rows[1]), rows[0]);
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(s, _mm256_mul_pd(_mm256_broadcast_sd(p + 1), rows[2])),
                                         _mm256_mul_pd(_mm256_broadcast_sd(p + 2), rows[3])));
}
template <bool kIdentity>
VANTREL_AVX2 inline void TransformShortFromRows(const HostPoint* points, int64_t count, const __m256d* rows,
                                                float* out) {
    const auto* p = reinterpret_cast<const double*>(points);
    int64_t i = 0;
    for (; i + 2 < count; i += 2) {  // two points a step, neither of them the last
        const __m128 first = PointFromRows<kIdentity>(p + 3 * i, rows);
        const __m128 second = PointFromRows<kIdentity>(p + 3 * i + 3, rows);
        _mm_storeu_ps(out + 3 * i, first);
        _mm_storeu_ps(out + 3 * i + 3, second);
    }
    if (i + 1 < count) _mm_storeu_ps(out + 3 * i, PointFromRows<kIdentity>(p + 3 * i, rows));
    const int64_t last = count - 1;
    const __m128 r = PointFromRows<kIdentity>(p + 3 * last, rows);
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 3 * last), r);
    _mm_store_ss(out + 3 * last + 2, _mm_movehl_ps(r, r));
}

// The same bits for fewer than kPlainBelow points: the AVX2 form (only where the processor has it)
// and the forms of the other widths (also the first call, before the width is picked). Inline: the
// width is asked once per small object, and a call that only picks the form is one more jump.
void TransformPointsShortAvx2(const HostPoint* points, int64_t count, const Matrix& m, bool identity, float* out);
void TransformPointsShortOtherWidths(const HostPoint* points, int64_t count, const Matrix& m, bool identity,
                                     float* out);
inline void TransformPointsShort(const HostPoint* points, int64_t count, const Matrix& m, bool identity, float* out) {
    if (Process().kernels.width == VectorWidth::kAvx2) return TransformPointsShortAvx2(points, count, m, identity, out);
    TransformPointsShortOtherWidths(points, count, m, identity, out);
}
inline void TransformPoints(const HostPoint* points, int64_t count, const Matrix& m, bool identity, float* out,
                            bool streaming) {
    if (count < kPlainBelow) return TransformPointsShort(points, count, m, identity, out);
    TransformPointsWide(points, count, m, identity, out, streaming);
}

// 3 for a triangle (c equal to d), else 4, summed.
inline int64_t CountCorners(const HostPolygon* polygons, int32_t count) {
    int64_t total = 0;
    for (int32_t i = 0; i < count; ++i) total += IsTriangle(polygons[i]) ? 3 : 4;
    return total;
}
// Per polygon: its corner count, and base + a, b, c (and d for a quadrangle), each a 32-bit sum
// that wraps. indices holds exactly CountCorners(polygons, count) entries; answers that total.
inline int64_t WriteCornersPlain(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts,
                                 uint32_t* indices) {
    const uint32_t* first = indices;
    for (int32_t i = 0; i < count; ++i) {
        const HostPolygon& p = polygons[i];
        *indices++ = base + static_cast<uint32_t>(p.a);
        *indices++ = base + static_cast<uint32_t>(p.b);
        *indices++ = base + static_cast<uint32_t>(p.c);
        if (IsTriangle(p)) {
            counts[i] = 3;
        } else {
            *indices++ = base + static_cast<uint32_t>(p.d);
            counts[i] = 4;
        }
    }
    return indices - first;
}
// The same writes for kPlainBelow polygons or more.
void WriteCornersWide(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts, uint32_t* indices);
inline void WriteCorners(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts,
                         uint32_t* indices) {
    if (count < kPlainBelow) {
        WriteCornersPlain(polygons, count, base, counts, indices);
        return;
    }
    WriteCornersWide(polygons, count, base, counts, indices);
}
// How far writes into room went: the polygons from the first whose corners all fit, and those corners.
struct CornersWritten {
    int32_t polygons;
    int64_t corners;
};
// The same writes into room of `room` index entries, counting as they go, up to the first polygon
// whose corners no longer fit (all of them where the room suffices). Entries of the room past the
// answered corners are undefined. counts holds count. streaming: write around the cache where the
// layout allows (large blocks not read again soon).
CornersWritten WriteCornersWhileRoom(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts,
                                     uint32_t* indices, int64_t room, bool streaming);
// The same writes for a few polygons into room for them all as quadrangles (4 * count entries):
// each polygon's a, b, c, d plus base go out as one 16-byte store at its first corner, so that a
// triangle's unused fourth entry is overwritten by the next polygon's first (or, after the last,
// left in the room). No branch on the polygon's kind.
inline int64_t WriteCornersShort(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts,
                                 uint32_t* indices) {
    const __m128i offset = _mm_set1_epi32(static_cast<int>(base));
    uint32_t* out = indices;
    for (int32_t i = 0; i < count; ++i) {
        const HostPolygon& p = polygons[i];
        const __m128i corners = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi32(corners, offset));
        const int n = IsTriangle(p) ? 3 : 4;
        counts[i] = static_cast<uint8_t>(n);
        out += n;
    }
    return out - indices;
}
// All of them into the room, or none: answers the corner total, or -1 when the room was too small
// (its contents are then undefined).
inline int64_t WriteCornersInRoom(const HostPolygon* polygons, int32_t count, uint32_t base, uint8_t* counts,
                                  uint32_t* indices, int64_t room, bool streaming = false) {
    // A few polygons with room for them all as quadrangles (a small object's usual case): inline.
    if (count < kPlainBelow && room >= 4 * int64_t{count})
        return WriteCornersShort(polygons, count, base, counts, indices);
    const CornersWritten written = WriteCornersWhileRoom(polygons, count, base, counts, indices, room, streaming);
    return written.polygons == count ? written.corners : -1;
}

// TransformPoints (plain stores) and CountCorners in one pass, for kPlainBelow points or more:
// answers the corner total.
int64_t TransformPointsCountingCorners(const HostPoint* points, int64_t count, const Matrix& m, bool identity,
                                       float* out, const HostPolygon* polygons, int32_t polygonCount);

}  // namespace vantrel::kernels

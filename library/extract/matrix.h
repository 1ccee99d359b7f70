// World matrices: composition (parent on the left) and the identity test, in 64-bit arithmetic with
// separate multiplications and additions in the fixed order. Points go through kernels.h.
#pragma once

#include <immintrin.h>

#include "core/dispatch.h"
#include "core/host_api.h"

#define VANTREL_AVX __attribute__((target("avx")))

namespace vantrel {

// W = P o L: a point goes through L first, then through P. Written straight into `world` (which
// may be either argument), where the caller keeps it. At the AVX2 and AVX-512 widths of
// core/dispatch.h AVX for all three coordinates of a row, at SSE2 SSE2 for two of the three.
void ComposeSse2(const Matrix& parent, const Matrix& local, Matrix& world);
void ComposeAvx(const Matrix& parent, const Matrix& local, Matrix& world);  // only where AVX2 is
// Inline: composed once per object, and a call that only picks the form is one more jump.
inline void Compose(const Matrix& parent, const Matrix& local, Matrix& world) {
    if (KernelWidth() >= VectorWidth::kAvx2) return ComposeAvx(parent, local, world);
    ComposeSse2(parent, local, world);
}
// W = P o L at the AVX width held in four registers, the rows of offset, first, second and third
// axis, each with x y z in lanes 0 to 2. Lane 3 is whatever the same products and sums give from
// the neighbouring numbers; it is never stored. ComposeAvx stores these rows, and so does the
// AVX2 walk, inline.
struct WorldRows {
    __m256d row[4];
};
namespace compose_detail {
// One row, the same operations in the same order as the scalar form, lane by lane.
VANTREL_AVX inline __m256d OffsetRow(__m256d p, __m256d a1, __m256d a2, __m256d a3, const double* l) {
    const __m256d s = _mm256_add_pd(p, _mm256_mul_pd(_mm256_broadcast_sd(l), a1));
    return _mm256_add_pd(_mm256_add_pd(s, _mm256_mul_pd(_mm256_broadcast_sd(l + 1), a2)),
                         _mm256_mul_pd(_mm256_broadcast_sd(l + 2), a3));
}
VANTREL_AVX inline __m256d AxisRow(__m256d a1, __m256d a2, __m256d a3, const double* a) {
    const __m256d s =
        _mm256_add_pd(_mm256_mul_pd(_mm256_broadcast_sd(a), a1), _mm256_mul_pd(_mm256_broadcast_sd(a + 1), a2));
    return _mm256_add_pd(s, _mm256_mul_pd(_mm256_broadcast_sd(a + 2), a3));
}
}  // namespace compose_detail
// Nothing is read past either argument: the parent's third axis is loaded as two and one.
VANTREL_AVX inline WorldRows ComposeRows(const Matrix& parent, const Matrix& local) {
    const double* P = parent.v;
    const double* L = local.v;
    const __m256d p = _mm256_loadu_pd(P), a1 = _mm256_loadu_pd(P + 3), a2 = _mm256_loadu_pd(P + 6);
    const __m256d a3 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(P + 9)), _mm_load_sd(P + 11), 1);
    return {{compose_detail::OffsetRow(p, a1, a2, a3, L), compose_detail::AxisRow(a1, a2, a3, L + 3),
             compose_detail::AxisRow(a1, a2, a3, L + 6), compose_detail::AxisRow(a1, a2, a3, L + 9)}};
}
// The rows stored in order, each 4-lane store's last lane overwritten by the next row; the last
// row ends at the matrix's end and is stored as two and one.
VANTREL_AVX inline void StoreRows(const WorldRows& rows, Matrix& world) {
    double* w = world.v;
    _mm256_storeu_pd(w, rows.row[0]);
    _mm256_storeu_pd(w + 3, rows.row[1]);
    _mm256_storeu_pd(w + 6, rows.row[2]);
    _mm_storeu_pd(w + 9, _mm256_castpd256_pd128(rows.row[3]));
    _mm_store_sd(w + 11, _mm256_extractf128_pd(rows.row[3], 1));
}
// The plain scalar form, which every form above matches bit for bit.
void ComposePlain(const Matrix& parent, const Matrix& local, Matrix& world);
// All twelve numbers compare equal to the identity's (-0.0 equals 0.0; a NaN never does). Inline:
// asked once per object.
inline bool IsIdentity(const Matrix& m) {
    for (int i = 0; i < 12; ++i) {
        const double expected = (i == 3 || i == 7 || i == 11) ? 1.0 : 0.0;
        if (!(m.v[i] == expected)) return false;
    }
    return true;
}

}  // namespace vantrel

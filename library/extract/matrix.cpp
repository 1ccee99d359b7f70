#include "extract/matrix.h"

#include <immintrin.h>

#include "core/dispatch.h"

namespace vantrel {

namespace {

// One row of W for the first two coordinates (k = 0, 1) in the two lanes of an SSE2 register:
// the same products and sums in the same order as the scalar form, each lane rounding alone.
__m128d OffsetPair(__m128d p, __m128d a1, __m128d a2, __m128d a3, const double* l) {
    const __m128d s = _mm_add_pd(p, _mm_mul_pd(_mm_set1_pd(l[0]), a1));
    return _mm_add_pd(_mm_add_pd(s, _mm_mul_pd(_mm_set1_pd(l[1]), a2)), _mm_mul_pd(_mm_set1_pd(l[2]), a3));
}
__m128d AxisPair(__m128d a1, __m128d a2, __m128d a3, const double* a) {
    const __m128d s = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(a[0]), a1), _mm_mul_pd(_mm_set1_pd(a[1]), a2));
    return _mm_add_pd(s, _mm_mul_pd(_mm_set1_pd(a[2]), a3));
}
double AxisThird(const double* P, const double* a) { return (a[0] * P[5] + a[1] * P[8]) + a[2] * P[11]; }

}  // namespace

VANTREL_AVX void ComposeAvx(const Matrix& parent, const Matrix& local, Matrix& world) {
    NoteKernelRan(KernelFamily::kCompose, VectorWidth::kAvx2);
    StoreRows(ComposeRows(parent, local), world);
    _mm256_zeroupper();  // the host's code, and the rest of the library, may be SSE code
}

// All twelve results are computed before the first is stored, and stored once each: a copy of a
// freshly stored matrix with wider loads would stall on the stores it reads.
void ComposeSse2(const Matrix& parent, const Matrix& local, Matrix& world) {
    NoteKernelRan(KernelFamily::kCompose, VectorWidth::kSse2);
    const double* P = parent.v;
    const double* L = local.v;
    const __m128d p = _mm_loadu_pd(P), a1 = _mm_loadu_pd(P + 3), a2 = _mm_loadu_pd(P + 6), a3 = _mm_loadu_pd(P + 9);
    const __m128d o01 = OffsetPair(p, a1, a2, a3, L);
    const __m128d x01 = AxisPair(a1, a2, a3, L + 3);
    const __m128d y01 = AxisPair(a1, a2, a3, L + 6);
    const __m128d z01 = AxisPair(a1, a2, a3, L + 9);
    const double o2 = ((P[2] + L[0] * P[5]) + L[1] * P[8]) + L[2] * P[11];
    const double x2 = AxisThird(P, L + 3), y2 = AxisThird(P, L + 6), z2 = AxisThird(P, L + 9);
    double* w = world.v;
    _mm_storeu_pd(w, o01);
    w[2] = o2;
    _mm_storeu_pd(w + 3, x01);
    w[5] = x2;
    _mm_storeu_pd(w + 6, y01);
    w[8] = y2;
    _mm_storeu_pd(w + 9, z01);
    w[11] = z2;
}

void ComposePlain(const Matrix& parent, const Matrix& local, Matrix& world) {
    const double* P = parent.v;
    const double* L = local.v;
    double w[12];
    for (int k = 0; k < 3; ++k) {
        w[k] = ((P[k] + L[0] * P[3 + k]) + L[1] * P[6 + k]) + L[2] * P[9 + k];
        for (int axis = 1; axis <= 3; ++axis) {
            const double* a = L + 3 * axis;
            w[3 * axis + k] = (a[0] * P[3 + k] + a[1] * P[6 + k]) + a[2] * P[9 + k];
        }
    }
    for (int i = 0; i < 12; ++i) world.v[i] = w[i];
}

}  // namespace vantrel

#include "extract/matrix.h"

namespace vantrel {

Matrix Compose(const Matrix& parent, const Matrix& local) {
    const double* P = parent.v;
    const double* L = local.v;
    Matrix w;
    for (int k = 0; k < 3; ++k) {
        w.v[k] = ((P[k] + L[0] * P[3 + k]) + L[1] * P[6 + k]) + L[2] * P[9 + k];
        for (int axis = 1; axis <= 3; ++axis) {
            const double* a = L + 3 * axis;
            w.v[3 * axis + k] = (a[0] * P[3 + k] + a[1] * P[6 + k]) + a[2] * P[9 + k];
        }
    }
    return w;
}

bool IsIdentity(const Matrix& m) {
    for (int i = 0; i < 12; ++i) {
        const double expected = (i == 3 || i == 7 || i == 11) ? 1.0 : 0.0;
        if (!(m.v[i] == expected)) return false;
    }
    return true;
}

}  // namespace vantrel

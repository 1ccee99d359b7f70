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

void TransformPoints(const HostPoint* points, int64_t count, const Matrix& m, bool identity, float* out) {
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

}  // namespace vantrel

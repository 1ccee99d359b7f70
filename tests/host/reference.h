// A slow reference of the extraction's arithmetic, written straight from the formulas and kept
// apart from the plug-in's code: every product is rounded on its own, every sum is taken left to
// right, and each result is rounded once to a 32-bit float when it is stored. Call it under the
// default floating-point state (nearest even, no flush-to-zero, no denormals-are-zero).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standin.h"

namespace vantrel_test::ref {

using standin::Matrix;

inline uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float FloatFromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

inline double DoubleFromBits(uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

inline std::string Hex(float f) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(Bits(f)));
    return text;
}

// Equal bit patterns. Where the expected value is a NaN any NaN passes: which of two NaN operands
// survives an addition is the processor's choice, not the formula's.
inline bool SameFloat(float expected, float actual) {
    if (std::isnan(expected)) return std::isnan(actual);
    return Bits(expected) == Bits(actual);
}

// actual[0..n) against expected, bit for bit (SameFloat), naming the first differences.
inline ::testing::AssertionResult SameBits(const float* actual, const std::vector<float>& expected) {
    if (actual == nullptr && !expected.empty()) return ::testing::AssertionFailure() << "no data";
    int differences = 0;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (size_t i = 0; i < expected.size(); ++i) {
        if (SameFloat(expected[i], actual[i])) continue;
        if (differences == 0) result = ::testing::AssertionFailure();
        if (++differences <= 8)
            result << "[" << i << "] expected " << Hex(expected[i]) << " (" << expected[i] << ") got " << Hex(actual[i])
                   << " (" << actual[i] << "); ";
    }
    if (differences > 8) result << differences << " differences in all";
    return result;
}

// The one rounding from 64 to 32 bits.
inline float Store(double value) { return static_cast<float>(value); }

// ---- matrices

inline bool IsIdentity(const Matrix& m) {
    const double identity[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 12; ++i) {
        if (!(m.v[i] == identity[i])) return false;
    }
    return true;
}

// W = P o L, the parent on the left; storage order 0-2 offset, 3-5 axis 1, 6-8 axis 2, 9-11 axis 3.
inline Matrix Compose(const Matrix& parent, const Matrix& local) {
    const double* P = parent.v;
    const double* L = local.v;
    Matrix W;
    W.v[0] = ((P[0] + L[0] * P[3]) + L[1] * P[6]) + L[2] * P[9];
    W.v[1] = ((P[1] + L[0] * P[4]) + L[1] * P[7]) + L[2] * P[10];
    W.v[2] = ((P[2] + L[0] * P[5]) + L[1] * P[8]) + L[2] * P[11];
    W.v[3] = (L[3] * P[3] + L[4] * P[6]) + L[5] * P[9];
    W.v[4] = (L[3] * P[4] + L[4] * P[7]) + L[5] * P[10];
    W.v[5] = (L[3] * P[5] + L[4] * P[8]) + L[5] * P[11];
    W.v[6] = (L[6] * P[3] + L[7] * P[6]) + L[8] * P[9];
    W.v[7] = (L[6] * P[4] + L[7] * P[7]) + L[8] * P[10];
    W.v[8] = (L[6] * P[5] + L[7] * P[8]) + L[8] * P[11];
    W.v[9] = (L[9] * P[3] + L[10] * P[6]) + L[11] * P[9];
    W.v[10] = (L[9] * P[4] + L[10] * P[7]) + L[11] * P[10];
    W.v[11] = (L[9] * P[5] + L[10] * P[8]) + L[11] * P[11];
    return W;
}

// One point into world space: the identity path converts, every other matrix goes through
// X = ((x*a1.x + o.x) + y*a2.x) + z*a3.x and likewise for Y and Z.
inline void TransformPoint(const Matrix& m, const standin::Vec3& p, float out[3]) {
    if (IsIdentity(m)) {
        out[0] = Store(p.x);
        out[1] = Store(p.y);
        out[2] = Store(p.z);
        return;
    }
    const double* v = m.v;
    for (int k = 0; k < 3; ++k) {
        const double xa = p.x * v[3 + k];
        const double ya = p.y * v[6 + k];
        const double za = p.z * v[9 + k];
        out[k] = Store(((xa + v[k]) + ya) + za);
    }
}

inline std::vector<float> TransformPoints(const Matrix& m, const std::vector<standin::Vec3>& points) {
    std::vector<float> out(3 * points.size());
    for (size_t i = 0; i < points.size(); ++i) TransformPoint(m, points[i], &out[3 * i]);
    return out;
}

// ---- normals

constexpr double kNormalScale = 3.125e-5;

// The cofactor matrix of the axis part, each coefficient (product minus product) times the scale.
struct Cofactors {
    double c1[3], c2[3], c3[3];
};

inline Cofactors ScaledCofactors(const Matrix& m) {
    const double* a1 = m.v + 3;
    const double* a2 = m.v + 6;
    const double* a3 = m.v + 9;
    const double s = kNormalScale;
    Cofactors c;
    c.c1[0] = (a2[1] * a3[2] - a2[2] * a3[1]) * s;
    c.c1[1] = (a2[2] * a3[0] - a2[0] * a3[2]) * s;
    c.c1[2] = (a2[0] * a3[1] - a2[1] * a3[0]) * s;
    c.c2[0] = (a3[1] * a1[2] - a3[2] * a1[1]) * s;
    c.c2[1] = (a3[2] * a1[0] - a3[0] * a1[2]) * s;
    c.c2[2] = (a3[0] * a1[1] - a3[1] * a1[0]) * s;
    c.c3[0] = (a1[1] * a2[2] - a1[2] * a2[1]) * s;
    c.c3[1] = (a1[2] * a2[0] - a1[0] * a2[2]) * s;
    c.c3[2] = (a1[0] * a2[1] - a1[1] * a2[0]) * s;
    return c;
}

// One stored normal (three signed 16-bit values) into world space.
inline void TransformNormal(const Matrix& m, const int16_t n[3], float out[3]) {
    const double nx = n[0], ny = n[1], nz = n[2];
    if (IsIdentity(m)) {
        out[0] = Store(nx * kNormalScale);
        out[1] = Store(ny * kNormalScale);
        out[2] = Store(nz * kNormalScale);
        return;
    }
    const Cofactors c = ScaledCofactors(m);
    for (int k = 0; k < 3; ++k) out[k] = Store((ny * c.c2[k] + nx * c.c1[k]) + nz * c.c3[k]);
}

// All corner normals of an object: per polygon a 24-byte block of 12 values, corners a, b, c and,
// for a quadrangle (c != d), d.
inline std::vector<float> CornerNormals(const Matrix& m, const std::vector<standin::Polygon>& polygons,
                                        const std::vector<int16_t>& values) {
    std::vector<float> out;
    for (size_t i = 0; i < polygons.size(); ++i) {
        const int corners = polygons[i].c == polygons[i].d ? 3 : 4;
        for (int k = 0; k < corners; ++k) {
            float n[3];
            TransformNormal(m, &values[12 * i + 3 * k], n);
            out.insert(out.end(), n, n + 3);
        }
    }
    return out;
}

// ---- colours

// Per-corner colours averaged per point. cornerColours holds 16 floats per polygon as the host
// delivers them (corners a, b, c, d); a polygon beyond it contributes (0, 0, 0, 1) at each corner.
inline std::vector<float> AverageCornerColours(int32_t pointCount, const std::vector<standin::Polygon>& polygons,
                                               const std::vector<float>& cornerColours) {
    std::vector<double> sums(5 * static_cast<size_t>(pointCount), 0.0);
    for (size_t j = 0; j < polygons.size(); ++j) {
        float corners[16] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        if (16 * (j + 1) <= cornerColours.size()) std::memcpy(corners, &cornerColours[16 * j], sizeof corners);
        const int32_t points[4] = {polygons[j].a, polygons[j].b, polygons[j].c, polygons[j].d};
        for (int k = 0; k < 4; ++k) {
            if (points[k] < 0 || points[k] >= pointCount) continue;
            double* entry = &sums[5 * static_cast<size_t>(points[k])];
            for (int channel = 0; channel < 4; ++channel)
                entry[channel] = entry[channel] + double{corners[4 * k + channel]};
            entry[4] = entry[4] + 1.0;
        }
    }
    std::vector<float> out(4 * static_cast<size_t>(pointCount));
    for (size_t i = 0; i < static_cast<size_t>(pointCount); ++i) {
        const double divisor = sums[5 * i + 4] == 0.0 ? 1.0 : sums[5 * i + 4];
        for (int channel = 0; channel < 4; ++channel) out[4 * i + channel] = Store(sums[5 * i + channel] / divisor);
    }
    return out;
}

}  // namespace vantrel_test::ref

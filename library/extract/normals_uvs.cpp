#include <cstring>

#include "extract/extract.h"

namespace vantrel {
namespace {

constexpr double kNormalScale = 3.125e-5;  // stored normals are fixed point, 1.0 = 32000
constexpr int64_t kNormalBlockBytes = 24;  // 4 corners x 3 signed 16-bit values

// The cofactor matrix of the axis part (determinant times inverse transpose), times the scale.
struct Cofactors {
    double c1[3], c2[3], c3[3];
};

void Cross(const double* a, const double* b, double* out) {
    out[0] = (a[1] * b[2] - a[2] * b[1]) * kNormalScale;
    out[1] = (a[2] * b[0] - a[0] * b[2]) * kNormalScale;
    out[2] = (a[0] * b[1] - a[1] * b[0]) * kNormalScale;
}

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

// The normal data is usable when its bytes are exactly one 24-byte block per polygon. A negative
// entry count or size never passes, whatever their product.
bool NormalDataFits(void* tag, int32_t polygonCount) {
    const int32_t entries = host::GetEntryCount(tag);
    const int32_t entrySize = host::GetEntrySize(tag);
    if (entries < 0 || entrySize < 0) return false;
    return int64_t{entries} * int64_t{entrySize} == int64_t{polygonCount} * kNormalBlockBytes;
}

const unsigned char* UsableNormalData(void* object, int32_t polygonCount) {
    void* tag = host::GetTag(object, host::type::NormalTag, 0);
    if (tag == nullptr) return nullptr;
    const void* data = host::GetTagData(tag);
    if (data == nullptr || !NormalDataFits(tag, polygonCount)) return nullptr;
    return static_cast<const unsigned char*>(data);
}

void WriteNormal(const int16_t* n, bool identity, const Cofactors& c, float* out) {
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

}  // namespace

bool AppendCornerNormals(Batch& b, void* object, const Matrix& world, bool identity, const HostPolygon* polygons,
                         int32_t polygonCount, int64_t cornerTotal) {
    const unsigned char* data = UsableNormalData(object, polygonCount);
    if (data == nullptr) {
        b.NormalsValid = false;
        return true;
    }
    float* out = b.normals.append(3 * cornerTotal);
    if (out == nullptr) return false;
    const Cofactors cofactors = identity ? Cofactors{} : ScaledCofactors(world);
    for (int32_t i = 0; i < polygonCount; ++i) {
        int16_t block[12];
        std::memcpy(block, data + kNormalBlockBytes * i, sizeof block);
        const int corners = IsTriangle(polygons[i]) ? 3 : 4;
        for (int k = 0; k < corners; ++k, out += 3) WriteNormal(block + 3 * k, identity, cofactors, out);
    }
    return true;
}

bool AppendCornerUvs(Batch& b, void* uvTag, const HostPolygon* polygons, int32_t polygonCount, int64_t cornerTotal) {
    float* out = b.uvs.append(2 * cornerTotal);
    if (out == nullptr) return false;
    if (uvTag == nullptr) {
        std::memset(out, 0, sizeof(float) * static_cast<size_t>(2 * cornerTotal));
        return true;
    }
    for (int32_t i = 0; i < polygonCount; ++i) {
        PolygonUvw uvw{};
        host::GetPolygonUvw(uvTag, i, &uvw);
        const int corners = IsTriangle(polygons[i]) ? 3 : 4;
        for (int k = 0; k < corners; ++k) {
            *out++ = static_cast<float>(uvw.v[3 * k]);
            *out++ = static_cast<float>(uvw.v[3 * k + 1]);
        }
    }
    return true;
}

}  // namespace vantrel

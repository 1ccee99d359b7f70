#include <emmintrin.h>

#include <cstring>

#include "extract/extract.h"
#include "extract/normal_kernels.h"

namespace vantrel {
namespace {

constexpr int64_t kNormalBlockBytes = 24;  // 4 corners x 3 signed 16-bit values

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

// Clears the (u, v) pairs of the four corners, the only fields read back: the host may leave
// any of them unwritten, and those read as 0.
inline void ClearPairs(PolygonUvw& uvw) {
    for (int k = 0; k < 4; ++k) _mm_storeu_pd(uvw.v + 3 * k, _mm_setzero_pd());
}

// u and v of one corner, each rounded to a 32-bit float. Read as two 8-byte loads: the host has just
// written the record, and a load that straddles two of its stores would wait for both to retire.
inline void WritePair(const double* uv, float* out) {
    const __m128d pair = _mm_loadh_pd(_mm_load_sd(uv), uv + 1);
    _mm_storel_pi(reinterpret_cast<__m64*>(out), _mm_cvtpd_ps(pair));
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
    const kernels::Cofactors cofactors = identity ? kernels::Cofactors{} : kernels::ScaledCofactors(world);
    kernels::WriteNormals(data, polygons, polygonCount, identity, cofactors, out);
    return true;
}

bool AppendCornerUvs(Batch& b, void* uvTag, const HostPolygon* polygons, int32_t polygonCount, int64_t cornerTotal) {
    float* out = b.uvs.append(2 * cornerTotal);
    if (out == nullptr) return false;
    if (uvTag == nullptr) {
        std::memset(out, 0, sizeof(float) * static_cast<size_t>(2 * cornerTotal));
        return true;
    }
    const host::PolygonUvwFunction fill = host::FindPolygonUvw();  // null: every record stays zero
    PolygonUvw uvw;
    for (int32_t i = 0; i < polygonCount; ++i) {
        ClearPairs(uvw);
        if (fill != nullptr) fill(uvTag, i, &uvw);
        const int corners = IsTriangle(polygons[i]) ? 3 : 4;
        for (int k = 0; k < corners; ++k, out += 2) WritePair(uvw.v + 3 * k, out);
    }
    return true;
}

}  // namespace vantrel

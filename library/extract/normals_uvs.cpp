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

// What the normals step has to write: nothing (null data), or the tag's blocks into `out`.
struct NormalsToWrite {
    const unsigned char* data;
    float* out;
};

// Appends the normals' room where the object has usable normal data, else clears NormalsValid;
// false only when the append failed.
bool AppendNormalsRoom(Batch& b, void* object, int32_t polygonCount, int64_t cornerTotal, NormalsToWrite* n) {
    n->data = UsableNormalData(object, polygonCount);
    n->out = nullptr;
    if (n->data == nullptr) {
        b.NormalsValid = false;
        return true;
    }
    n->out = b.normals.append(3 * cornerTotal);
    if (n->out == nullptr) n->data = nullptr;
    return n->out != nullptr;
}

}  // namespace

void AppendCornerNormalsAndUvs(Batch& b, void* object, const Matrix& world, bool identity, int32_t polygonCount,
                               int64_t cornerTotal, void* uvTag) {
    // The object's corner counts, the last entries appended.
    const uint8_t* counts = b.cornerCounts.begin() + (b.cornerCounts.count() - polygonCount);
    const bool streamNormals = StreamsAroundCache(b.normals, 3 * cornerTotal);
    const bool streamUvs = StreamsAroundCache(b.uvs, 2 * cornerTotal);
    NormalsToWrite n{nullptr, nullptr};
    if (b.Requested(kRequestNormals) && b.NormalsValid && !AppendNormalsRoom(b, object, polygonCount, cornerTotal, &n))
        return;
    const kernels::Cofactors cofactors =
        n.data == nullptr || identity ? kernels::Cofactors{} : kernels::ScaledCofactors(world);
    float* uvs = b.Requested(kRequestUVs) ? b.uvs.append(2 * cornerTotal) : nullptr;
    if (uvs != nullptr && uvTag == nullptr) std::memset(uvs, 0, sizeof(float) * static_cast<size_t>(2 * cornerTotal));
    // Two passes, the host's texture-coordinate calls first: the normals make no host call, so the
    // host is asked the same questions in the same order as by one pass, and each loop runs faster
    // alone.
    if (uvs != nullptr && uvTag != nullptr)
        kernels::WriteUvs({host::FindPolygonUvw(), uvTag}, counts, polygonCount, uvs, streamUvs);
    if (n.data != nullptr)
        kernels::WriteNormals(n.data, counts, polygonCount, identity, cofactors, n.out, streamNormals);
}

}  // namespace vantrel

#include "extract/extract.h"
#include "extract/matrix.h"
#include "materials/material_numbers.h"

namespace vantrel {
namespace {

int64_t CountCorners(const HostPolygon* polygons, int32_t polygonCount) {
    int64_t total = 0;
    for (int32_t i = 0; i < polygonCount; ++i) total += IsTriangle(polygons[i]) ? 3 : 4;
    return total;
}

void WriteCorners(const HostPolygon* polygons, int32_t polygonCount, int64_t pointBase, uint8_t* counts,
                  uint32_t* indices) {
    const auto base = static_cast<uint32_t>(pointBase);  // low 32 bits; the sums wrap
    for (int32_t i = 0; i < polygonCount; ++i) {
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
}

// The texture-coordinate tag check: false (with the bit set) when the tag is shorter than the object.
bool UvTagCovers(Batch& b, void* object, int32_t polygonCount, void** uvTag) {
    *uvTag = host::GetTag(object, host::type::UvwTag, 0);
    if (*uvTag == nullptr || host::GetEntryCount(*uvTag) >= polygonCount) return true;
    b.StatusWord |= kStatusUVTagShort;
    return false;
}

}  // namespace

void ExtractPolygonObject(Batch& b, void* object, const Matrix& world, const AssignmentList& assignments) {
    const int32_t pointCount = host::GetDataCount(object, host::type::PointData);
    const auto* points = static_cast<const HostPoint*>(host::GetObjectData(object, host::type::PointData));
    if (pointCount <= 0 || points == nullptr) return;
    const auto* polygons = static_cast<const HostPolygon*>(host::GetObjectData(object, host::type::PolygonData));
    const int32_t polygonCount = polygons != nullptr ? host::GetDataCount(object, host::type::PolygonData) : 0;

    const int64_t pointBase = b.PointCount();
    if (!WithinPointLimit(pointBase, pointCount)) {
        b.StatusWord |= kStatusTooManyPoints;
        return;
    }
    void* uvTag = nullptr;
    if (b.Requested(kRequestUVs) && !UvTagCovers(b, object, polygonCount, &uvTag)) return;
    // Counted once accepted, before anything is appended: an object whose appends then fail still
    // counts, as the arrays keep what it appended.
    ++b.ObjectsExtracted;

    const bool identity = IsIdentity(world);
    float* positions = b.positions.append(3 * int64_t{pointCount});
    if (positions == nullptr) return;
    TransformPoints(points, pointCount, world, identity, positions);

    const bool hasPolygons = polygonCount > 0;
    if (b.Requested(kRequestColours) &&
        !AppendPointColours(b, object, pointCount, hasPolygons ? polygons : nullptr, hasPolygons ? polygonCount : 0))
        return;
    if (!hasPolygons) return;
    if (b.MappingActive) {
        AppendMaterialNumbers(b, object, polygonCount, assignments);
        if (b.Stopped()) return;
    }

    const int64_t cornerTotal = CountCorners(polygons, polygonCount);
    // Both appends are made before either is checked: after a failure of the first the second still
    // grows its array, and the arrays a failed batch reports depend on that.
    uint8_t* counts = b.cornerCounts.append(polygonCount);
    uint32_t* indices = b.cornerPointIndices.append(cornerTotal);
    if (counts == nullptr || indices == nullptr) return;
    WriteCorners(polygons, polygonCount, pointBase, counts, indices);

    if (b.Requested(kRequestNormals) && b.NormalsValid &&
        !AppendCornerNormals(b, object, world, identity, polygons, polygonCount, cornerTotal))
        return;
    if (b.Requested(kRequestUVs)) AppendCornerUvs(b, uvTag, polygons, polygonCount, cornerTotal);
}

}  // namespace vantrel

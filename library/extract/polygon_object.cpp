#include "extract/extract.h"
#include "extract/kernels.h"
#include "extract/matrix.h"
#include "materials/material_numbers.h"

namespace vantrel {
namespace {

// Corner indices go around the cache where even the fewest they can be (all triangles) would.
bool StreamCorners(const OutputArray<uint32_t>& indices, int32_t polygonCount) {
    return StreamsAroundCache(indices, 3 * int64_t{polygonCount});
}

// Whether the corners may fit in the arrays' room, and so are worth writing there before they are
// appended: room for every count, and for the indices of as many triangles, the fewest corners
// the polygons can have.
bool CornersMayFitInRoom(Batch& b, int32_t polygonCount) {
    return b.cornerCounts.roomLeft() >= polygonCount && b.cornerPointIndices.roomLeft() >= 3 * int64_t{polygonCount};
}

// Corner counts and indices. `counted` is their total where it is known already, else -1. Where
// the corners may fit in the arrays' room, they are written there while counting, as far as the
// room goes; only the polygons it did not take are counted (in a second read) and written after
// the appends, so that each array still grows exactly once, by the total. An index array that
// grows takes the entries written into its room along, as Realloc keeps a block's contents.
// Either way the two appends are the same, and both are made before either is checked: after a
// failure of the first the second still grows its array, and the arrays a failed batch reports
// depend on that. Answers the corner total, or -1 when an append failed.
int64_t AppendCorners(Batch& b, const HostPolygon* polygons, int32_t polygonCount, int64_t pointBase, int64_t counted) {
    const auto base = static_cast<uint32_t>(pointBase);  // low 32 bits; the sums wrap
    kernels::CornersWritten written{0, 0};
    if (counted < 0 && CornersMayFitInRoom(b, polygonCount))
        written = kernels::WriteCornersWhileRoom(polygons, polygonCount, base, b.cornerCounts.room(),
                                                 b.cornerPointIndices.room(), b.cornerPointIndices.roomLeft(),
                                                 StreamCorners(b.cornerPointIndices, polygonCount));
    const HostPolygon* rest = polygons + written.polygons;
    const int32_t restCount = polygonCount - written.polygons;
    int64_t total = counted;
    if (total < 0) total = written.corners + (restCount > 0 ? kernels::CountCorners(rest, restCount) : 0);
    uint8_t* counts = b.cornerCounts.append(polygonCount);
    uint32_t* indices = b.cornerPointIndices.append(total);
    if (counts == nullptr || indices == nullptr) return -1;
    if (restCount > 0)
        kernels::WriteCorners(rest, restCount, base, counts + written.polygons, indices + written.corners);
    return total;
}

// The texture-coordinate tag check: false (with the bit set) when the tag is shorter than the object.
bool UvTagCovers(Batch& b, void* object, int32_t polygonCount, void** uvTag) {
    *uvTag = host::GetTag(object, host::type::UvwTag, 0);
    if (*uvTag == nullptr || host::GetEntryCount(*uvTag) >= polygonCount) return true;
    b.StatusWord |= kStatusUVTagShort;
    return false;
}

// A small object (fewer than kernels::kPlainBelow points and polygons) asked only for positions,
// corners and perhaps material numbers, into arrays that have room for its positions and for its
// corners as quadrangles: the usual object of a scene of many. Nothing here can grow an array but
// the material numbers, so the room is checked once, up front.
bool TakesSmallPath(Batch& b, int32_t pointCount, int32_t polygonCount) {
    constexpr uint32_t kPerCorner = kRequestUVs | kRequestNormals | kRequestColours;
    return pointCount < kernels::kPlainBelow && polygonCount > 0 && polygonCount < kernels::kPlainBelow &&
           (b.RequestFlags & kPerCorner) == 0 && b.positions.roomLeft() >= 3 * int64_t{pointCount} &&
           b.cornerCounts.roomLeft() >= polygonCount && b.cornerPointIndices.roomLeft() >= 4 * int64_t{polygonCount};
}

// The same appends in the same order as ExtractPolygonObject's for such an object.
void ExtractSmallObject(Batch& b, void* object, const HostPoint* points, int32_t pointCount,
                        const HostPolygon* polygons, int32_t polygonCount, const Matrix& world,
                        AssignmentView assignments, int64_t pointBase) {
    float* positions = b.positions.roomInPlace();
    b.positions.appendInRoom(3 * int64_t{pointCount});
    kernels::TransformPoints(points, pointCount, world, IsIdentity(world), positions, false);
    if (b.MappingActive) {
        AppendMaterialNumbers(b, object, polygonCount, assignments);
        if (b.Stopped()) return;
    }
    const int64_t total = kernels::WriteCornersShort(polygons, polygonCount, static_cast<uint32_t>(pointBase),
                                                     b.cornerCounts.roomInPlace(), b.cornerPointIndices.roomInPlace());
    b.cornerCounts.appendInRoom(polygonCount);
    b.cornerPointIndices.appendInRoom(total);
}

}  // namespace

void ExtractPolygonObject(Batch& b, void* object, const Matrix& world, AssignmentView assignments) {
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
    if (TakesSmallPath(b, pointCount, polygonCount)) {
        ExtractSmallObject(b, object, points, pointCount, polygons, polygonCount, world, assignments, pointBase);
        return;
    }

    const bool identity = IsIdentity(world);
    const bool streaming = StreamsAroundCache(b.positions, 3 * int64_t{pointCount});
    float* positions = b.positions.append(3 * int64_t{pointCount});
    if (positions == nullptr) return;
    const bool hasPolygons = polygonCount > 0;
    // Corners that will be counted before they are written are counted beside the transform.
    int64_t counted = -1;
    if (pointCount >= kernels::kPlainBelow && hasPolygons && !streaming && !CornersMayFitInRoom(b, polygonCount)) {
        counted = kernels::TransformPointsCountingCorners(points, pointCount, world, identity, positions, polygons,
                                                          polygonCount);
    } else {
        kernels::TransformPoints(points, pointCount, world, identity, positions, streaming);
    }

    if (b.Requested(kRequestColours) &&
        !AppendPointColours(b, object, pointCount, hasPolygons ? polygons : nullptr, hasPolygons ? polygonCount : 0))
        return;
    if (!hasPolygons) return;
    if (b.MappingActive) {
        AppendMaterialNumbers(b, object, polygonCount, assignments);
        if (b.Stopped()) return;
    }

    const int64_t cornerTotal = AppendCorners(b, polygons, polygonCount, pointBase, counted);
    if (cornerTotal < 0) return;

    if (b.Requested(kRequestNormals | kRequestUVs))
        AppendCornerNormalsAndUvs(b, object, world, identity, polygonCount, cornerTotal, uvTag);
}

}  // namespace vantrel

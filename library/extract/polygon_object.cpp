#include "extract/extract.h"
#include "extract/kernels.h"
#include "extract/matrix.h"
#include "extract/small_object.h"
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

// The small path's points at the width in use, from the world matrix in memory.
struct PointsAtWidth {
    const Matrix& world;
    void operator()(const HostPoint* points, int32_t count, float* out) const {
        kernels::TransformPoints(points, count, world, IsIdentity(world), out, false);
    }
};

// ExtractGeometry's steps, inline in ExtractPolygonObject: one call per object fewer.
[[gnu::always_inline]] inline void ExtractGeometrySteps(Batch& b, void* object, const ObjectGeometry& g,
                                                        const Matrix& world, AssignmentView assignments) {
    if (TakesSmallPath(b, g)) {
        ExtractSmallObject(b, object, g, assignments, PointsAtWidth{world});
        return;
    }
    const HostPoint* points = g.points;
    const int32_t pointCount = g.pointCount;
    const HostPolygon* polygons = g.polygons;
    const int32_t polygonCount = g.polygonCount;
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

}  // namespace

void ExtractPolygonObject(Batch& b, void* object, const Matrix& world, AssignmentView assignments) {
    ObjectGeometry g;
    if (ReadGeometry(object, g)) ExtractGeometrySteps(b, object, g, world, assignments);
}

void ExtractGeometry(Batch& b, void* object, const ObjectGeometry& g, const Matrix& world, AssignmentView assignments) {
    ExtractGeometrySteps(b, object, g, world, assignments);
}

}  // namespace vantrel

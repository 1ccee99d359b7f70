// The small path of polygon object extraction: an object of fewer than kernels::kPlainBelow points
// and polygons asked only for positions, corners and perhaps material numbers, into arrays that
// have room for its positions and for its corners as quadrangles, the usual object of a scene of
// many. ExtractGeometry takes it here, and so does the AVX2 walk (extract/walk.cpp), inline, with
// the object's world matrix still in registers.
#pragma once

#include <cstdint>

#include "core/batch_state.h"
#include "extract/extract.h"
#include "extract/kernels.h"
#include "materials/material_numbers.h"

namespace vantrel {

// Nothing on the small path can grow an array but the material numbers, so the room is checked
// once, here. Asks the host nothing.
inline bool TakesSmallPath(const Batch& b, const ObjectGeometry& g) {
    constexpr uint32_t kPerCorner = kRequestUVs | kRequestNormals | kRequestColours;
    return g.pointCount < kernels::kPlainBelow && g.polygonCount > 0 && g.polygonCount < kernels::kPlainBelow &&
           (b.RequestFlags & kPerCorner) == 0 && b.positions.roomLeft() >= 3 * int64_t{g.pointCount} &&
           b.cornerCounts.roomLeft() >= g.polygonCount &&
           b.cornerPointIndices.roomLeft() >= 4 * int64_t{g.polygonCount};
}

// ExtractGeometry's steps for an object TakesSmallPath accepts, in the same order and with the same
// appends: the point limit, the count, the positions (written by points(points, count, out)),
// the material numbers and the corners. Without texture coordinates there is no tag to check.
template <class Points>
[[gnu::always_inline]] inline void ExtractSmallObject(Batch& b, void* object, const ObjectGeometry& g,
                                                      AssignmentView assignments, const Points& points) {
    const int64_t pointBase = b.PointCount();
    if (!WithinPointLimit(pointBase, g.pointCount)) {
        b.StatusWord |= kStatusTooManyPoints;
        return;
    }
    ++b.ObjectsExtracted;
    float* positions = b.positions.roomInPlace();
    b.positions.appendInRoom(3 * int64_t{g.pointCount});
    points(g.points, g.pointCount, positions);
    if (b.MappingActive) {
        AppendMaterialNumbers(b, object, g.polygonCount, assignments);
        if (b.Stopped()) return;
    }
    const int64_t total = kernels::WriteCornersShort(g.polygons, g.polygonCount, static_cast<uint32_t>(pointBase),
                                                     b.cornerCounts.roomInPlace(), b.cornerPointIndices.roomInPlace());
    b.cornerCounts.appendInRoom(g.polygonCount);
    b.cornerPointIndices.appendInRoom(total);
}

}  // namespace vantrel

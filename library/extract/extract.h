// Extraction of one polygon object into the batch's arrays, and its per-point and per-corner steps.
#pragma once

#include <cstdint>

#include "core/batch_state.h"
#include "core/host_api.h"
#include "materials/assignments.h"

namespace vantrel {

// Appends, in this order: positions, colours, material numbers, corner counts and corner indices,
// normals, texture coordinates. The first problem sets its status bit and ends the object; what was
// appended before it stays. Enter only while the status word is 0.
void ExtractPolygonObject(Batch& b, void* object, const Matrix& world, AssignmentView assignments);

// What the extraction of a polygon object reads first: its points and polygons, in place.
struct ObjectGeometry {
    const HostPoint* points;
    const HostPolygon* polygons;  // null: none, and polygonCount is 0
    int32_t pointCount;
    int32_t polygonCount;
};
// The host's point count and points, then its polygons and, only where there are some, their
// count. false for an object without points: it adds nothing and is not counted.
inline bool ReadGeometry(void* object, ObjectGeometry& g) {
    g.pointCount = host::GetDataCount(object, host::type::PointData);
    g.points = static_cast<const HostPoint*>(host::GetObjectData(object, host::type::PointData));
    if (g.pointCount <= 0 || g.points == nullptr) return false;
    g.polygons = static_cast<const HostPolygon*>(host::GetObjectData(object, host::type::PolygonData));
    g.polygonCount = g.polygons != nullptr ? host::GetDataCount(object, host::type::PolygonData) : 0;
    return true;
}
// ExtractPolygonObject once ReadGeometry has answered true.
void ExtractGeometry(Batch& b, void* object, const ObjectGeometry& g, const Matrix& world, AssignmentView assignments);

// The object's point colours, appended after its positions. Colours start with the first object
// that has a colour tag: from then on every point of the batch gets four floats, the points of
// earlier objects included, white wherever there is no colour data, so that colours stay in step
// with positions. false only when the batch ran out of memory.
bool AppendPointColours(Batch& b, void* object, int32_t pointCount, const HostPolygon* polygons, int32_t polygonCount);

// Per-corner normals through the world matrix's cofactor matrix, where normals are asked for and
// still valid, then per-corner (u, v) pairs (zeros without a tag) where asked for. An object without
// usable normal data clears NormalsValid and appends no normals. When the normals cannot grow the
// object stops before its texture coordinates. Runs right after the object's corner counts are
// appended: it walks the polygons through them.
void AppendCornerNormalsAndUvs(Batch& b, void* object, const Matrix& world, bool identity, int32_t polygonCount,
                               int64_t cornerTotal, void* uvTag);

// Appends of 8 MB or more into a block that is already there (reused from an earlier batch, so no
// growth) go around the cache: the caller copies them out before anything here reads them again.
// Into fresh memory plain stores are as fast.
constexpr int64_t kStreamingBytes = int64_t{8} << 20;
template <class T>
bool StreamsAroundCache(const OutputArray<T>& array, int64_t elements) {
    return elements * static_cast<int64_t>(sizeof(T)) >= kStreamingBytes && array.roomLeft() >= elements;
}

// Corner indices are unsigned 32-bit: a batch holds at most 2^32 - 1 points.
inline bool WithinPointLimit(int64_t pointBase, int32_t pointCount) { return pointBase + pointCount <= 0xFFFFFFFFLL; }

}  // namespace vantrel

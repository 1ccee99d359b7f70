/*
 * Turns a batch's result record into arrays and object ranges whose numbers agree with each other.
 * Two records' running totals give a visit's range; ConsistentArrays finds how many whole polygons
 * and corners can be kept, and ClipRanges then cuts the ranges to those counts, so the arrays have
 * to come first. Extracted copies no data: it holds the record's own pointers and lasts only as
 * long as they do.
 */
#include "extracted.h"

#include <algorithm>

namespace extract {

// A parent has to be added before its children, because the index returned here is what they pass
// as `parent`.
size_t PathTable::Add(size_t parent, std::string segment) {
    entries.push_back({parent, std::move(segment)});
    return entries.size() - 1;
}

std::string PathTable::Full(size_t entry) const {
    std::vector<const std::string*> segments;
    // The climb from the entry to kTop meets the segments last first, so the loop below joins them
    // in reverse.
    for (size_t e = entry; e != kTop; e = entries[e].parent) segments.push_back(&entries[e].segment);
    std::string path;
    for (auto s = segments.rbegin(); s != segments.rend(); ++s) path += (path.empty() ? "" : "/") + **s;
    return path;
}

// With 8 points in total before a visit and 20 after it, the range starts at point 8 and holds 12.
// `mirrored` keeps its default here.
ObjectRange RangeBetween(size_t path, const VantrelResultRecord& before, const VantrelResultRecord& after) {
    ObjectRange r;
    r.path = path;
    r.pointOffset = before.totalPoints;
    r.pointCount = after.totalPoints - before.totalPoints;
    r.polygonOffset = before.totalPolygons;
    r.polygonCount = after.totalPolygons - before.totalPolygons;
    r.cornerOffset = before.totalCorners;
    r.cornerCount = after.totalCorners - before.totalCorners;
    return r;
}

namespace {

// Whole polygons from the first on, as long as their corners stand in the index array. Counts are
// read only while corners remain, so that counts appended without their indices are never read.
void KeepWholePolygons(const VantrelResultRecord& r, Extracted& e) {
    const uint8_t* counts = r.cornerCountData;
    int64_t corners = 0, polygons = 0;
    while (polygons < r.totalPolygons && corners < r.totalCorners) {
        const int count = counts[polygons];
        // Stops at the first polygon that does not fit: counts 4, 4, 3 with 10 corners keep two
        // polygons and 8 corners.
        if ((count != 3 && count != 4) || corners + count > r.totalCorners) break;
        corners += count;
        ++polygons;
    }
    e.polygons = polygons;
    e.corners = corners;
}

}  // namespace

Extracted ConsistentArrays(const VantrelResultRecord& r) {
    Extracted e;
    e.points = std::max<int64_t>(r.totalPoints, 0);
    e.positions = e.points > 0 ? r.positionData : nullptr;
    if (r.cornerCountData != nullptr && r.cornerPointIndexData != nullptr) KeepWholePolygons(r, e);
    e.cut = e.polygons != r.totalPolygons || e.corners != r.totalCorners;
    if (e.polygons > 0) {
        e.cornerCounts = r.cornerCountData;
        e.cornerIndices = r.cornerPointIndexData;
    }
    // A channel the record reports holds one entry group per corner, point or polygon of the
    // record's totals, which cover the kept ones.
    if (e.corners > 0 && r.uvCorners == r.totalCorners) e.uvs = r.uvData;
    if (e.corners > 0 && r.normalCorners == r.totalCorners) e.normals = r.normalData;
    if (e.points > 0 && r.colourPoints == r.totalPoints) e.colours = r.colourData;
    if (e.polygons > 0 && r.materialPolygons == r.totalPolygons) e.materials = r.materialData;
    return e;
}

std::vector<ObjectRange> ClipRanges(const std::vector<ObjectRange>& ranges, const Extracted& arrays) {
    auto clip = [](int64_t& offset, int64_t& count, int64_t total) {
        // The offset is clamped first, so that total - offset cannot be negative. Offset 90 and
        // count 30 of 100 become 90 and 10.
        offset = std::clamp<int64_t>(offset, 0, total);
        count = std::clamp<int64_t>(count, 0, total - offset);
    };
    std::vector<ObjectRange> kept;
    for (ObjectRange r : ranges) {
        clip(r.pointOffset, r.pointCount, arrays.points);
        clip(r.polygonOffset, r.polygonCount, arrays.polygons);
        clip(r.cornerOffset, r.cornerCount, arrays.corners);
        if (r.pointCount > 0 || r.polygonCount > 0 || r.cornerCount > 0) kept.push_back(std::move(r));
    }
    return kept;
}

}  // namespace extract

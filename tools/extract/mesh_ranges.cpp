#include "mesh_ranges.h"

#include <algorithm>

namespace extract {

std::vector<MeshRange> VisitRanges(const Run& run) {
    const VantrelResultRecord& r = run.record;
    std::vector<MeshRange> ranges;
    int64_t corner = 0;
    for (size_t i = 0; i < run.visits.size(); ++i) {
        const Visit& v = run.visits[i];
        const bool last = i + 1 == run.visits.size();
        MeshRange range;
        range.name = v.path;
        range.firstPoint = std::clamp<int64_t>(v.firstPoint, 0, r.totalPoints);
        range.pointCount = (last ? r.totalPoints : std::clamp<int64_t>(run.visits[i + 1].firstPoint, 0, r.totalPoints)) -
                           range.firstPoint;
        range.firstPolygon = std::clamp<int64_t>(v.firstPolygon, 0, r.totalPolygons);
        range.polygonCount =
            (last ? r.totalPolygons : std::clamp<int64_t>(run.visits[i + 1].firstPolygon, 0, r.totalPolygons)) -
            range.firstPolygon;
        range.firstCorner = corner;
        for (int64_t p = range.firstPolygon; r.cornerCountData && p < range.firstPolygon + range.polygonCount; ++p)
            corner += r.cornerCountData[p];
        range.cornerCount = corner - range.firstCorner;
        ranges.push_back(std::move(range));
    }
    return ranges;
}

bool CheckCorners(const VantrelResultRecord& r, std::string& error) {
    if (r.totalPolygons > 0 && r.cornerCountData == nullptr) {
        error = "the result reports polygons without corner counts";
        return false;
    }
    int64_t corners = 0;
    for (int64_t p = 0; p < r.totalPolygons; ++p) corners += r.cornerCountData[p];
    if (corners != r.totalCorners || (corners > 0 && r.cornerPointIndexData == nullptr)) {
        error = "the result's corner counts add up to " + std::to_string(corners) + " corners, not " +
                std::to_string(r.totalCorners);
        return false;
    }
    if (r.totalPoints > 0 && r.positionData == nullptr) {
        error = "the result reports points without positions";
        return false;
    }
    for (int64_t k = 0; k < r.totalCorners; ++k)
        if (static_cast<int64_t>(r.cornerPointIndexData[k]) >= r.totalPoints) {
            error = "corner " + std::to_string(k) + " refers to point " + std::to_string(r.cornerPointIndexData[k]) +
                    " of " + std::to_string(r.totalPoints);
            return false;
        }
    return true;
}

Rgb MaterialColour(int number) {
    const uint32_t h = static_cast<uint32_t>(number) * 2654435761u;
    auto channel = [&](int shift) { return 0.25f + 0.7f * static_cast<float>((h >> shift) & 0xff) / 255.0f; };
    return {channel(0), channel(8), channel(16)};
}

}  // namespace extract

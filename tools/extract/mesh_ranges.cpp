/*
 * Copies the run's object ranges into a plain form, vets a result record before its corners are
 * followed, and derives a colour from a material number. The functions share no state, but
 * CheckCorners has to pass before code looks up points through the corner indices.
 */
#include "mesh_ranges.h"

#include <algorithm>

namespace extract {

std::vector<MeshRange> VisitRanges(const Run& run) {
    std::vector<MeshRange> ranges;
    for (const ObjectRange& r : run.ranges)
        ranges.push_back({r.path, r.pointOffset, r.pointCount, r.polygonOffset, r.polygonCount, r.cornerOffset, r.cornerCount});
    return ranges;
}

bool CheckCorners(const VantrelResultRecord& r, std::string& error) {
    if (r.totalPolygons > 0 && r.cornerCountData == nullptr) {
        error = "the result reports polygons without corner counts";
        return false;
    }
    int64_t corners = 0;
    for (int64_t p = 0; p < r.totalPolygons; ++p) corners += r.cornerCountData[p];
    // The index pointer is tested here because the last loop reads it for each corner. Counts of 4
    // and 3 need a corner total of 7.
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
    // The unsigned product wraps, so negative numbers work too. Number 1 gives 0x9E3779B1, whose
    // lowest byte 177 makes red 0.25 + 0.7 * 177 / 255, about 0.74; number 0 gives 0.25 in all
    // three channels.
    const uint32_t h = static_cast<uint32_t>(number) * 2654435761u;
    auto channel = [&](int shift) { return 0.25f + 0.7f * static_cast<float>((h >> shift) & 0xff) / 255.0f; };
    return {channel(0), channel(8), channel(16)};
}

}  // namespace extract

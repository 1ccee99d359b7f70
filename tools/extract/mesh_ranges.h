// Where each visited object's data sits in the batch arrays, and the checks that make those
// arrays safe to walk corner by corner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outputs.h"

namespace extract {

// One object's share of the arrays: its points, polygons and corners are the ones starting at
// the first* offsets, as many as the counts say.
struct MeshRange {
    std::string name;
    int64_t firstPoint = 0, pointCount = 0;
    int64_t firstPolygon = 0, polygonCount = 0;
    int64_t firstCorner = 0, cornerCount = 0;
};

// The run's object ranges.
std::vector<MeshRange> VisitRanges(const Run& run);

// False with a message when the record's corner counts do not add up to its corner total or a
// corner refers to a point past its point total: what a writer that follows corners must know
// before it reads.
bool CheckCorners(const VantrelResultRecord& record, std::string& error);

// The colour that writers and the preview give material number N, so that the groups are told
// apart: r, g, b each in [0.25, 0.95].
struct Rgb {
    float r, g, b;
};
Rgb MaterialColour(int number);

}  // namespace extract

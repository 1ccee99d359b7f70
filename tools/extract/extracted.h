// What the writers may read of a batch: the part of the plug-in's arrays that the result record
// vouches for, and which polygons, points and corners each visited object added.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/vantrel.h"

namespace extract {

// The objects that visits and ranges name, each once and parents before their children: a
// top-level entry holds a pick's path, every other entry one path segment below its parent. A
// chain of N objects costs N segments, not N whole paths.
struct PathTable {
    static constexpr size_t kTop = static_cast<size_t>(-1);  // the parent of a top-level entry
    struct Entry {
        size_t parent;
        std::string segment;
    };
    std::vector<Entry> entries;

    size_t Add(size_t parent, std::string segment);
    // The segments from the top-level entry down, joined by '/'.
    std::string Full(size_t entry) const;
};

// The entries one object (or one visit) added to the batch, as offsets and counts in points,
// polygons and corners of the whole batch. Slicing positions[pointOffset : pointOffset +
// pointCount] and so on gives that object's part; its corner indices are batch-wide point
// numbers, so subtract pointOffset to make them the object's own.
struct ObjectRange {
    size_t path = 0;  // the object's entry in the run's path table
    int64_t pointOffset = 0, pointCount = 0;
    int64_t polygonOffset = 0, polygonCount = 0;
    int64_t cornerOffset = 0, cornerCount = 0;
    bool mirrored = false;  // the visit's world matrix has a negative determinant
};

// The range between the result records read before and after a visit.
ObjectRange RangeBetween(size_t path, const VantrelResultRecord& before, const VantrelResultRecord& after);

// The arrays of a batch cut down to what is consistent. A batch that stopped part-way (out of
// memory, say) may hold corner counts whose corner indices were never appended, or corner
// indices without their counts, and entries that were appended but never written; only whole
// polygons whose corners all stand in the index array are kept, and an optional channel only
// when the record reports it. Pointers are null where a channel is left out.
struct Extracted {
    int64_t points = 0, polygons = 0, corners = 0;
    const float* positions = nullptr;         // 3 per point
    const uint32_t* cornerIndices = nullptr;  // 1 per corner
    const uint8_t* cornerCounts = nullptr;    // 1 per polygon, 3 or 4
    const float* uvs = nullptr;               // 2 per corner
    const float* normals = nullptr;           // 3 per corner
    const float* colours = nullptr;           // 4 per point
    const int16_t* materials = nullptr;       // 1 per polygon
    bool cut = false;                         // fewer polygons or corners than the record's totals
};

Extracted ConsistentArrays(const VantrelResultRecord& record);

// The range limited to the consistent arrays; ranges that end up empty are dropped.
std::vector<ObjectRange> ClipRanges(const std::vector<ObjectRange>& ranges, const Extracted& arrays);

}  // namespace extract

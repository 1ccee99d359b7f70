#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "extract/colour_kernels.h"
#include "extract/extract.h"
#include "extract/stream_copy.h"

namespace vantrel {
namespace {

constexpr int64_t kColourBytes = 16;        // RGBA, four 32-bit floats
constexpr int64_t kCornerColourBytes = 64;  // corners a, b, c, d of one polygon

float* AppendWhite(Batch& b, int64_t points) {
    float* out = b.colours.append(4 * points);
    if (out == nullptr) return nullptr;
    std::fill_n(out, 4 * points, 1.0f);
    b.ColourPointsCovered += points;
    return out;
}

// Points covered by a per-point tag's entries; the rest of the object's points get white.
int64_t PointsCoveredByTag(void* tag, int32_t pointCount) {
    const int32_t entries = host::GetEntryCount(tag);
    const int32_t entrySize = host::GetEntrySize(tag);
    if (entries <= 0 || entrySize <= 0) return 0;
    return std::min<int64_t>(pointCount, int64_t{entries} * int64_t{entrySize} / kColourBytes);
}

// Per-point colours copied as they are; streaming: around the cache (StreamsAroundCache).
void CopyPerPoint(void* tag, const void* data, int32_t pointCount, float* out, bool streaming) {
    const int64_t covered = PointsCoveredByTag(tag, pointCount);
    if (streaming) {
        StreamCopy(data, out, covered * kColourBytes);
    } else {
        std::memcpy(out, data, static_cast<size_t>(covered * kColourBytes));
    }
    std::fill(out + 4 * covered, out + 4 * int64_t{pointCount}, 1.0f);
}

// Polygons whose corners a per-corner tag's entries hold, 64 bytes each; none for a negative count
// or size. The host reads polygon j at data + 64 j unchecked, so no polygon beyond is asked for.
int32_t PolygonsCoveredByTag(void* tag, int32_t polygonCount) {
    const int32_t entries = host::GetEntryCount(tag);
    const int32_t entrySize = host::GetEntrySize(tag);
    if (entries <= 0 || entrySize <= 0) return 0;
    const int64_t covered = int64_t{entries} * int64_t{entrySize} / kCornerColourBytes;
    return static_cast<int32_t>(std::min<int64_t>(polygonCount, covered));
}

// Per-corner colours averaged into per-point colours; false when the work memory cannot be had.
bool AveragePerCorner(void* tag, const void* data, const HostPolygon* polygons, int32_t polygonCount,
                      int32_t pointCount, float* out, bool streaming) {
    const kernels::CornerColourSource source{host::FindPolygonCornerColours(), data,
                                             PolygonsCoveredByTag(tag, polygonCount)};
    return kernels::AverageCornerColours(source, polygons, polygonCount, pointCount, out, streaming);
}

}  // namespace

bool AppendPointColours(Batch& b, void* object, int32_t pointCount, const HostPolygon* polygons, int32_t polygonCount) {
    void* tag = host::GetTag(object, host::type::VertexColourTag, 0);
    if (tag == nullptr) return b.ColourPointsCovered == 0 || AppendWhite(b, pointCount) != nullptr;

    const int64_t earlier = b.PointCount() - pointCount;
    if (b.ColourPointsCovered < earlier && AppendWhite(b, earlier - b.ColourPointsCovered) == nullptr) return false;
    const bool streaming = StreamsAroundCache(b.colours, 4 * int64_t{pointCount});
    float* out = b.colours.append(4 * int64_t{pointCount});
    if (out == nullptr) return false;
    b.ColourPointsCovered += pointCount;

    const void* data = host::GetTagData(tag);
    if (data == nullptr) {
        std::fill_n(out, 4 * int64_t{pointCount}, 1.0f);
        return true;
    }
    if (host::IsPerPointMode(tag)) {
        CopyPerPoint(tag, data, pointCount, out, streaming);
        return true;
    }
    if (polygons == nullptr) polygonCount = 0;
    if (AveragePerCorner(tag, data, polygons, polygonCount, pointCount, out, streaming)) return true;
    // No work table: the entries get a defined value and the batch stops as after a failed append.
    std::fill_n(out, 4 * int64_t{pointCount}, 1.0f);
    b.StatusWord |= kStatusOutOfMemory;
    return false;
}

}  // namespace vantrel

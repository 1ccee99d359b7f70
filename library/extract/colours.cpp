#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "extract/extract.h"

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

void CopyPerPoint(void* tag, const void* data, int32_t pointCount, float* out) {
    const int64_t covered = PointsCoveredByTag(tag, pointCount);
    std::memcpy(out, data, static_cast<size_t>(covered * kColourBytes));
    std::fill(out + 4 * covered, out + 4 * int64_t{pointCount}, 1.0f);
}

void AddCorner(double* table, int32_t pointCount, int32_t point, const float* rgba) {
    if (point < 0 || point >= pointCount) return;
    double* entry = table + 5 * int64_t{point};
    for (int channel = 0; channel < 4; ++channel) entry[channel] += static_cast<double>(rgba[channel]);
    entry[4] += 1.0;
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

// Polygons from `covered` on keep the preset corners, as when the host writes nothing.
void AccumulateCorners(const void* data, int32_t covered, const HostPolygon* polygons, int32_t polygonCount,
                       int32_t pointCount, double* table) {
    for (int32_t j = 0; j < polygonCount; ++j) {
        float corners[16] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        if (j < covered) host::GetPolygonCornerColours(data, j, corners);
        const HostPolygon& p = polygons[j];
        AddCorner(table, pointCount, p.a, corners);
        AddCorner(table, pointCount, p.b, corners + 4);
        AddCorner(table, pointCount, p.c, corners + 8);
        AddCorner(table, pointCount, p.d, corners + 12);
    }
}

void WriteAverages(const double* table, int32_t pointCount, float* out) {
    for (int64_t i = 0; i < pointCount; ++i) {
        const double* entry = table + 5 * i;
        const double divisor = entry[4] != 0.0 ? entry[4] : 1.0;
        for (int channel = 0; channel < 4; ++channel) out[4 * i + channel] = static_cast<float>(entry[channel] / divisor);
    }
}

// Per-corner colours averaged into per-point colours; false when the work table cannot be had.
bool AveragePerCorner(void* tag, const void* data, const HostPolygon* polygons, int32_t polygonCount,
                      int32_t pointCount, float* out) {
    std::unique_ptr<double[]> table(new (std::nothrow) double[5 * static_cast<size_t>(pointCount)]());
    if (table == nullptr) return false;
    AccumulateCorners(data, PolygonsCoveredByTag(tag, polygonCount), polygons, polygonCount, pointCount, table.get());
    WriteAverages(table.get(), pointCount, out);
    return true;
}

}  // namespace

bool AppendPointColours(Batch& b, void* object, int32_t pointCount, const HostPolygon* polygons, int32_t polygonCount) {
    void* tag = host::GetTag(object, host::type::VertexColourTag, 0);
    if (tag == nullptr) return b.ColourPointsCovered == 0 || AppendWhite(b, pointCount) != nullptr;

    const int64_t earlier = b.PointCount() - pointCount;
    if (b.ColourPointsCovered < earlier && AppendWhite(b, earlier - b.ColourPointsCovered) == nullptr) return false;
    float* out = b.colours.append(4 * int64_t{pointCount});
    if (out == nullptr) return false;
    b.ColourPointsCovered += pointCount;

    const void* data = host::GetTagData(tag);
    if (data == nullptr) {
        std::fill_n(out, 4 * int64_t{pointCount}, 1.0f);
        return true;
    }
    if (host::IsPerPointMode(tag)) {
        CopyPerPoint(tag, data, pointCount, out);
        return true;
    }
    if (polygons == nullptr) polygonCount = 0;
    if (AveragePerCorner(tag, data, polygons, polygonCount, pointCount, out)) return true;
    // No work table: the entries get a defined value and the batch stops as after a failed append.
    std::fill_n(out, 4 * int64_t{pointCount}, 1.0f);
    b.StatusWord |= kStatusOutOfMemory;
    return false;
}

}  // namespace vantrel

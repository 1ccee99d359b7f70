#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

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

// The per-point sums of the per-corner mode. Red and green are summed in the object's own colour
// entries, as two doubles in the 16 bytes a point's four floats take, which the averages then
// overwrite point by point; blue, alpha and the weight live in a work table of three doubles per
// point. Each sum gets the same additions in the same order as one scalar sum per channel, two
// channels to an SSE2 register: the lanes round exactly as the scalar additions do.
struct CornerSums {
    double* redGreen;         // 2 per point: the object's colour entries
    double* blueAlphaWeight;  // 3 per point: the work table
    int32_t pointCount;

    // rgba: four floats at a 16-byte boundary.
    void Add(int32_t point, const float* rgba) const {
        if (point < 0 || point >= pointCount) return;
        double* rg = redGreen + 2 * int64_t{point};
        double* baw = blueAlphaWeight + 3 * int64_t{point};
        const __m128 colour = _mm_load_ps(rgba);
        _mm_storeu_pd(rg, _mm_add_pd(_mm_loadu_pd(rg), _mm_cvtps_pd(colour)));
        _mm_storeu_pd(baw, _mm_add_pd(_mm_loadu_pd(baw), _mm_cvtps_pd(_mm_movehl_ps(colour, colour))));
        baw[2] += 1.0;
    }
};

// Polygons from `covered` on keep the preset corners, as when the host writes nothing.
void AccumulateCorners(const void* data, int32_t covered, const HostPolygon* polygons, int32_t polygonCount,
                       const CornerSums& sums) {
    const host::PolygonCornerColoursFunction cornerColours = host::FindPolygonCornerColours();
    if (cornerColours == nullptr) covered = 0;
    for (int32_t j = 0; j < polygonCount; ++j) {
        alignas(16) float corners[16] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        if (j < covered) cornerColours(data, j, corners);
        const HostPolygon& p = polygons[j];
        sums.Add(p.a, corners);
        sums.Add(p.b, corners + 4);
        sums.Add(p.c, corners + 8);
        sums.Add(p.d, corners + 12);
    }
}

// Each point's sums over its weight (1.0 where no corner touched it), stored as the nearest floats
// over the red and green sums they come from.
void WriteAverages(const CornerSums& sums, float* out) {
    for (int64_t i = 0; i < sums.pointCount; ++i) {
        const double* baw = sums.blueAlphaWeight + 3 * i;
        const __m128d divisor = _mm_set1_pd(baw[2] != 0.0 ? baw[2] : 1.0);
        const __m128 rg = _mm_cvtpd_ps(_mm_div_pd(_mm_loadu_pd(sums.redGreen + 2 * i), divisor));
        const __m128 ba = _mm_cvtpd_ps(_mm_div_pd(_mm_loadu_pd(baw), divisor));
        _mm_storeu_ps(out + 4 * i, _mm_movelh_ps(rg, ba));
    }
}

// Per-corner colours averaged into per-point colours; false when the work table cannot be had.
bool AveragePerCorner(void* tag, const void* data, const HostPolygon* polygons, int32_t polygonCount,
                      int32_t pointCount, float* out) {
    std::unique_ptr<double[]> table(new (std::nothrow) double[3 * static_cast<size_t>(pointCount)]());
    if (table == nullptr) return false;
    static_assert(sizeof(double) * 2 == kColourBytes);
    // Read and written only through SSE2 loads and stores, which may alias the floats.
    auto* redGreen = reinterpret_cast<double*>(out);
    std::memset(out, 0, static_cast<size_t>(pointCount) * kColourBytes);
    const CornerSums sums{redGreen, table.get(), pointCount};
    AccumulateCorners(data, PolygonsCoveredByTag(tag, polygonCount), polygons, polygonCount, sums);
    WriteAverages(sums, out);
    return true;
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
    if (AveragePerCorner(tag, data, polygons, polygonCount, pointCount, out)) return true;
    // No work table: the entries get a defined value and the batch stops as after a failed append.
    std::fill_n(out, 4 * int64_t{pointCount}, 1.0f);
    b.StatusWord |= kStatusOutOfMemory;
    return false;
}

}  // namespace vantrel

// Per-corner colours averaged into per-point colours. Each point's sums (red, green, blue, alpha,
// widened to doubles) and weight take its corners' contributions in polygon order, corners a, b,
// c, d, and each channel's average is the sum over the weight (1.0 where no corner touched the
// point), computed in double and rounded once to a float.
//
// The plain form keeps a table of five doubles per point, the straightforward way. The fast form
// (SSE2, or AVX2 at the AVX2 and AVX-512 widths, as core/dispatch.h picks) gives the same bits: it
// makes the same additions in the same order, four channels at a time, and divides by the same
// weights (a power of two by multiplying with its exact reciprocal, which rounds the same real
// number). What it saves is memory: a first pass over the polygons finds, for each run of
// polygons, the lowest point any later polygon names; every point below it is complete and gets
// its average written as soon as the run is done. Its sums therefore live only while some polygon
// may still add to them, in a ring of slots that stays in the cache where the mesh's polygons name
// points near one another (a grid, most meshes as modelled or imported); a mesh whose polygons
// reach too far apart gets a slot per point instead.
#pragma once

#include <cstdint>

#include "core/host_api.h"

namespace vantrel::kernels {

// Where the corner colours come from: polygon j below `covered` asks the host's `fill` with
// `data`; the others (and all of them where `fill` is null) keep the preset corners (0, 0, 0, 1).
struct CornerColourSource {
    host::PolygonCornerColoursFunction fill;
    const void* data;
    int32_t covered;
};

// Writes pointCount averages (4 floats each) into out; false, with out untouched, when the work
// memory cannot be had. Corners naming a point outside 0 .. pointCount - 1 add nothing.
bool AverageCornerColoursPlain(CornerColourSource source, const HostPolygon* polygons, int32_t polygonCount,
                               int32_t pointCount, float* out);
// The same; streaming: write around the cache (for large blocks that are not read again soon).
bool AverageCornerColours(CornerColourSource source, const HostPolygon* polygons, int32_t polygonCount,
                          int32_t pointCount, float* out, bool streaming);

}  // namespace vantrel::kernels

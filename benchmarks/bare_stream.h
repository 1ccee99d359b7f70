// The physical limit of an extraction: a plain stream of exactly the bytes it must read and write,
// with ordinary 16-byte loads and stores (no prefetch, no non-temporal stores), plus the host calls
// the contract makes unavoidable (one texture-coordinate call per polygon, one selection question
// per polygon). A kernel is shown as a ratio to this, measured in the same run.
#pragma once

#include <cstdint>

#include "plain_host.h"

namespace bare {

// Reads every byte of `in` once and writes every byte of `out` once, in one pass: each output
// block is the exclusive or of the input blocks that fall to it (or repeats one, where the output
// is the larger).
void Stream(const void* in, int64_t inBytes, void* out, int64_t outBytes);

// Per polygon one host call into a record, then the eight floats' worth of bytes of a quadrangle's
// (u, v) pairs written from it.
void UvCalls(plainhost::GetPolygonUvwFn fn, void* tag, int32_t polygons, float* out);

// Per polygon one host call for its four corner colours into a record (64 bytes read), then the
// colours of `points` points written (16 bytes each): the record folded into one block per polygon,
// the last fold repeated for points beyond the polygons.
void CornerColourCalls(plainhost::GetPolygonCornerColoursFn fn, const void* data, int32_t polygons, int64_t points,
                       float* out);

// Per polygon one selection question, then its 16-bit number written.
void SelectionCalls(plainhost::IsSelectedFn fn, void* selection, int32_t polygons, int16_t* out);

// Corner counts and indices of quadrangles: 16 bytes read, 17 written per polygon.
void Corners(const plainhost::Polygon* polygons, int32_t count, uint8_t* counts, uint32_t* indices);
// The same bytes where some polygons are triangles: 16 bytes read per polygon, one count byte and
// `corners` indices written.
void MixedCorners(const plainhost::Polygon* polygons, int32_t count, int64_t corners, uint8_t* counts,
                  uint32_t* indices);

}  // namespace bare

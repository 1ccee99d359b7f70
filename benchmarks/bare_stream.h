// The physical limit of an extraction: a stream of exactly the bytes it must read and write, plus
// the host calls the contract makes unavoidable (one texture-coordinate call per polygon, one
// selection question per polygon). Two of them: the plain stream, ordinary 16-byte loads and stores
// (no prefetch, no non-temporal stores), and the tight stream, the widest loads the processor has
// and either store kind, each output written in the same pass as its input is read. A kernel is
// shown as a ratio to both, measured in the same run; the tight one is the real limit.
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
// The corners of polygon i of a grid: polygons 0, n, 2n, ... are triangles
// (n = 0: none), as in the benchmark grids.
inline int CornersOf(int32_t polygon, int triangleEvery) {
    return triangleEvery > 0 && polygon % triangleEvery == 0 ? 3 : 4;
}

// Per polygon one host call into a record, then its corners' (u, v) pairs written from it: eight
// bytes per corner.
void UvCalls(plainhost::GetPolygonUvwFn fn, void* tag, int32_t polygons, int triangleEvery, float* out);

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

// ---- the tight stream ----

// How the tight stream writes: ordinary stores, or non-temporal ones around the cache.
enum class Store { kOrdinary, kStreaming };

// The width of the tight stream's loads and stores on this processor: 256 with AVX2, else 128.
int TightBits();
// How far ahead the tight stream asks for its input: no software prefetch (on the Zen 3 machine
// 8 KB ahead was no faster beyond the noise) unless
// VANTREL_BENCH_TIGHT_PREFETCH says otherwise.
int64_t TightPrefetchBytes();

// The same bytes as the functions above, at the tight stream's width. Non-temporal stores go to
// whole aligned blocks; a few bytes at either end of an output are written plainly, and outputs
// that grow by an odd amount per polygon are gathered a 64-byte line at a time first.
void TightStream(const void* in, int64_t inBytes, void* out, int64_t outBytes, Store store);
void TightUvCalls(plainhost::GetPolygonUvwFn fn, void* tag, int32_t polygons, int triangleEvery, float* out,
                  Store store);
void TightCornerColourCalls(plainhost::GetPolygonCornerColoursFn fn, const void* data, int32_t polygons, int64_t points,
                            float* out, Store store);
void TightSelectionCalls(plainhost::IsSelectedFn fn, void* selection, int32_t polygons, int16_t* out, Store store);
// Corner counts and indices of any mix: the polygons streamed into the indices, the counts filled.
void TightCorners(const plainhost::Polygon* polygons, int32_t count, int64_t corners, uint8_t* counts,
                  uint32_t* indices, Store store);

}  // namespace bare

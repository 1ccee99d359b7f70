// Corner normals from a normal tag's fixed-point blocks, and corner texture coordinates from the
// host's per-polygon records. Each has a plain form, a straightforward scalar loop in the documented
// order of operations, and a fast form (software prefetch; for the normals SSE2, AVX2 or AVX-512,
// at the width core/dispatch.h picks) that gives the same bits: every product and sum is the same
// IEEE operation on the same operands in the same order, only done several at a time, and each
// result is rounded once to a 32-bit float under the caller-independent floating-point state the
// exported functions set. Runs shorter than kernels::kPlainBelow polygons take the plain form.
//
// Polygons are walked through their corner counts (3 or 4 each, as written to the batch's corner
// counts), one byte per polygon instead of the 16-byte host record.
#pragma once

#include <cstdint>

#include "core/host_api.h"

namespace vantrel::kernels {

// The world matrix's cofactor matrix (determinant times inverse transpose of the axes), times the
// normal scale, for world-space normals.
struct Cofactors {
    double c1[3], c2[3], c3[3];
};
Cofactors ScaledCofactors(const Matrix& m);

// Normals of each polygon's corners (counts[i] of them) from its 24-byte block of twelve signed
// 16-bit fixed-point values: with identity n * s per component, otherwise
// X = (ny*C2.x + nx*C1.x) + nz*C3.x and likewise Y and Z. out holds 3 * (sum of counts) floats.
void WriteNormalsPlain(const unsigned char* blocks, const uint8_t* counts, int32_t count, bool identity,
                       const Cofactors& c, float* out);
// streaming: write around the cache while the polygons are quadrangles (for large blocks that
// are not read again soon).
void WriteNormals(const unsigned char* blocks, const uint8_t* counts, int32_t count, bool identity, const Cofactors& c,
                  float* out, bool streaming = false);

// Where texture coordinates come from: the host's function (null: every record stays zero) and tag.
struct UvSource {
    host::PolygonUvwFunction fill;
    void* tag;
};
// Per polygon a record cleared to zeros, filled by the host, and the (u, v) of its counts[i]
// corners rounded to 32-bit floats. out holds 2 * (sum of counts) floats.
void WriteUvsPlain(UvSource uv, const uint8_t* counts, int32_t count, float* out);
void WriteUvs(UvSource uv, const uint8_t* counts, int32_t count, float* out, bool streaming = false);

}  // namespace vantrel::kernels

// Corner normals from a normal tag's fixed-point blocks. A plain form, a straightforward scalar loop
// in the documented order of operations, and a fast form (SSE2, two values per instruction,
// software prefetch) that gives the same bits: every product and sum is the same IEEE operation on
// the same operands in the same order, only done two at a time, and each result is rounded once to
// a 32-bit float under the caller-independent floating-point state the exported functions set.
// Runs shorter than kernels::kPlainBelow polygons take the plain form.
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

// Normals of each polygon's corners (3 for a triangle, 4 for a quadrangle) from its 24-byte block
// of twelve signed 16-bit fixed-point values: with identity n * s per component, otherwise
// X = (ny*C2.x + nx*C1.x) + nz*C3.x and likewise Y and Z. out holds 3 * CountCorners floats.
void WriteNormalsPlain(const unsigned char* blocks, const HostPolygon* polygons, int32_t count, bool identity,
                       const Cofactors& c, float* out);
void WriteNormals(const unsigned char* blocks, const HostPolygon* polygons, int32_t count, bool identity,
                  const Cofactors& c, float* out);

}  // namespace vantrel::kernels

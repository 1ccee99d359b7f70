// What the writers that walk polygons corner by corner share: the check that every corner names
// an existing point, the triangles of a polygon, and a colour per material number.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "extracted.h"

namespace extract {

// False with a message starting "file: " when a corner refers to a point past the point count.
bool CheckCornerPoints(const Extracted& arrays, const std::string& file, std::string& error);

// The vector scaled to length 1, computed in doubles; zero, infinite and NaN lengths leave it as
// it is.
std::array<float, 3> UnitLength(const float* v);

// A polygon of `size` corners as triangles of corner numbers within it, a fan around corner 0:
// 0 1 2 for a triangle, 0 1 2 and 0 2 3 for a quadrangle.
template <class Emit>
void FanTriangles(uint32_t size, Emit&& emit) {
    for (uint32_t k = 1; k + 1 < size; ++k) emit(0u, k, k + 1);
}

// The colour that writers and the preview give material number N, so that the groups are told
// apart: r, g, b each in [0.25, 0.95].
struct Rgb {
    float r, g, b;
};
Rgb MaterialColour(int number);

}  // namespace extract

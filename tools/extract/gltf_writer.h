// The batch's arrays as a binary glTF 2.0 file (.glb), written with tinygltf.
//
// Layout of the file:
//   - one node and one mesh per object range that holds polygons or points, both named after the
//     range's object, in range order, all at the top of the one scene, without transformations
//     (the positions are world space already);
//   - a mesh has one primitive per material number of its polygons, in ascending order (one
//     primitive when the batch numbers no materials), each with the glTF material "material_N";
//   - a primitive's vertices are the corners of its polygons, in polygon order and unwelded, so
//     that every per-corner value stays as the batch gave it: POSITION (the corner's point),
//     NORMAL (scaled to unit length, as glTF requires; a corner whose normal has no direction gets
//     its polygon's geometric normal, which is zero only for a polygon without area), TEXCOORD_0
//     (u, v as extracted, not flipped) and COLOR_0 (the point's RGBA), where the arrays hold them;
//   - triangles as indices (unsigned 32-bit): a triangle's corners 0 1 2, a quadrangle's 0 1 2 and
//     0 2 3;
//   - a range with points but no polygons becomes a POINTS primitive of its points.
#pragma once

#include <string>

#include "outputs.h"

namespace extract {

// The run's consistent arrays and object ranges as path, staged; false with a message naming path
// when it cannot be written.
bool WriteGlb(const std::string& path, const Run& run, StagedFiles& files, std::string& error);

}  // namespace extract

// The batch's arrays as a binary glTF 2.0 file (.glb), built with meshoptimizer and tinygltf.
//
// Layout of the file:
//   - one mesh per object range that holds polygons or points, in range order, named after the
//     range's object: its own name, the last segment of its path (a pick's whole picked path);
//   - the objects' hierarchy as nodes: one per entry of the run's path table (result.json's
//     "paths") that has a mesh or a descendant with one, named after its entry's segment, with
//     the nodes of its child entries as its children; a top-level entry's node is one of the
//     scene's nodes. Without --split each visit is a top-level entry, so the nodes are the
//     picks, side by side. No node has a transformation: the positions are world space already.
//     A node's path of names from the scene down is the object's path (within a level a repeated
//     or missing name is "#N"), so each object is told apart by its node at the cost of its own
//     name, where whole paths would grow with the square of a hierarchy's depth;
//   - a mesh has one primitive per material number of its polygons, in ascending order (one
//     primitive when the batch numbers no materials), each with the glTF material named after
//     the number's first name in the caller's table ("default" for an unnamed default number,
//     "material_N" for any other unnamed one), whose base colour is the scene's colour for that
//     name where the scene has one;
//   - a primitive's vertices are its polygons' corners welded where every attribute agrees bit
//     for bit, indexed (unsigned 16-bit while the vertices allow, else 32-bit) and put in
//     meshoptimizer's vertex-cache and vertex-fetch order. Attributes: POSITION (the corner's
//     point), NORMAL (unit length, as glTF requires), TEXCOORD_0 (u, 1 - v: glTF's origin is the
//     top left, the host's the bottom left; left out where every corner has u = v = 0, which is
//     what the batch gives objects without texture coordinates) and COLOR_0 (the point's RGBA),
//     where the arrays hold them;
//   - triangles: a triangle's corners 0 1 2, a quadrangle's 0 1 2 and 0 2 3; a polygon of an
//     object with a mirroring world matrix has its winding reversed (0 2 1, 0 3 2) and its normals
//     negated, so that its faces point outwards as the unmirrored object's do;
//   - a range with points but no polygons becomes a POINTS primitive of its points;
//   - a batch that gives nothing to write is an empty scene (no buffer, no BIN chunk).
// glTF holds finite values only, with colours in 0..1 and normals of unit length: a polygon with a
// non-finite corner position (or a point, in a POINTS primitive) is left out; a normal without a
// direction (zero, infinite or NaN) becomes its polygon's normal, or (0, 0, 1) for a polygon
// without area; colour components are clamped to 0..1 (NaN to 0) and non-finite texture
// coordinates become 0. Each repair names its object in a note.
#pragma once

#include <string>
#include <vector>

#include "outputs.h"

namespace extract {

// The file's bytes for path; notes on what was repaired or left out are appended to `notes`. False
// with a message naming path for arrays that cannot be written (a corner beyond the points).
bool BuildGlb(const std::string& path, const Run& run, std::vector<Finding>& notes, std::string& bytes,
              std::string& error);

// The bytes as path, staged; false with a message naming path when it cannot be written.
bool WriteGlb(const std::string& path, const std::string& bytes, StagedFiles& files, std::string& error);

}  // namespace extract

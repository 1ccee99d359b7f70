// Ordinary 3D files (OBJ, glTF, FBX, Collada and whatever else assimp reads) as a scene of the
// stand-in host, built the way a host would hold them:
//   - one new active document; assimp's root node is its one top-level object;
//   - every node is an object with the node's transformation as its local matrix (assimp's
//     row-major matrix with the translation in a4, b4, c4: offset (a4, b4, c4), first axis the
//     first column (a1, b1, c1), second (a2, b2, c2), third (a3, b3, c3); the bottom row, which is
//     0 0 0 1 for any affine transformation, is dropped);
//   - a node with exactly one mesh is that mesh's polygon object; a node with several meshes is a
//     null object with one polygon object per mesh as its first children (identity matrix, named
//     after the mesh), before the objects of its child nodes; a node without meshes is a null object;
//   - a mesh's vertices are the points; its triangles and quadrangles are polygons, larger faces are
//     split into a fan of triangles around their first corner, and points and lines are left out
//     (a mesh of bare vertices, a point cloud, is a polygon object with points and no polygons);
//   - texture coordinates of channel 0 become a texture-coordinate tag (one entry per polygon),
//     normals a normal tag (fixed point, see NormalToFixed; 12 values per polygon), vertex colours of
//     set 0 a per-point colour tag, and the mesh's material a texture tag referring to a material
//     named as in the file (a material without a name stays unnamed).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "scene_file.h"

namespace standin {

// Called while assimp reads the file, with its estimate of the share done (0 to 1).
using ImportProgress = std::function<void(float)>;

// Imports the file into scene. On failure answers false with one message naming the file and
// what is wrong; the scene is then unchanged.
//
// assimp can loop forever on a damaged file (some truncated PLY files) or crash, so the import
// runs in a child process, which hands the scene over as a scene file (texts that are not UTF-8
// arrive with U+FFFD, see WriteSceneText) and its progress as it goes; progress is called in this
// process. A child that has not finished within `seconds` is killed and the import fails with
// "the import did not finish within N s"; the default limit is $VANTREL_IMPORT_TIMEOUT seconds,
// else 120.
bool ImportModel(const std::string& path, Scene& scene, SceneContents* contents, std::string* error,
                 const ImportProgress& progress = {});
bool ImportModel(const std::string& path, Scene& scene, SceneContents* contents, std::string* error,
                 const ImportProgress& progress, double seconds);
double DefaultImportSeconds();

// One normal component in the host's fixed point: value × 32000, rounded half away from zero,
// clamped to the signed 16-bit range; NaN gives 0.
int16_t NormalToFixed(float value);

}  // namespace standin

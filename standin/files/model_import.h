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
//   - a mesh's vertices at exactly the same position are welded into one point (see
//     ImportSettings::weld); its triangles and quadrangles are polygons as the file has them, and
//     larger faces become assimp's own triangulation of them (ear clipping in the face's plane,
//     so concave faces are covered exactly);
//   - lines and point faces are left out, their vertices stay points, and each mesh that has any,
//     or has vertices that no face uses, is named in a note (a mesh of bare vertices, a point cloud, is a polygon object with points
//     and no polygons);
//   - texture coordinates of channel 0 become a texture-coordinate tag (one entry per polygon),
//     normals a normal tag (fixed point, see NormalToFixed; 12 values per polygon), both per
//     corner from the corner's own vertex, so welding changes none of them; vertex colours of set
//     0 a per-point colour tag where every welded point's vertices have the same colour, else a
//     per-corner one; the mesh's material a texture tag referring to a material named as in the
//     file (a material without a name stays unnamed).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "scene_file.h"

namespace standin {

struct ImportSettings {
    // Weld a mesh's vertices that have the same position, bit for bit in x, y and z, into one
    // point, numbered in order of first appearance. -0.0 and +0.0 stay apart (every corner keeps
    // its coordinates' bits) and a vertex with a NaN coordinate keeps a point of its own (NaN
    // equals nothing). In a mesh without polygons, vertices weld only where their colours are the
    // same bits too, since there are no corners to carry differing colours. False: every vertex
    // is a point of its own, as assimp gives them.
    bool weld = true;
};

// Called while assimp reads the file, with its estimate of the share done (0 to 1).
using ImportProgress = std::function<void(float)>;

// Imports the file into scene. On failure answers false with one message naming the file and
// what is wrong; the scene is then unchanged. On success contents->notes names what the import
// left out (lines, point faces, vertices of no face) by the object's path.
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
                 const ImportProgress& progress, double seconds, const ImportSettings& settings = {});
double DefaultImportSeconds();

// One normal component in the host's fixed point: value × 32000, rounded half away from zero,
// clamped to the signed 16-bit range; NaN gives 0.
int16_t NormalToFixed(float value);

}  // namespace standin

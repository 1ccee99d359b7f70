// The second half of model import: a read and checked assimp scene built into the stand-in's
// scene (model_import.h describes the result). The polygons are taken from the file before the
// building starts, because faces of five or more corners need assimp's triangulation, which
// changes the importer's scene in place.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model_import.h"
#include "scene_file.h"
#include "scene_transfer.h"

struct aiScene;
struct aiMesh;
namespace Assimp {
class Importer;
}

namespace standin {

// A polygon as the vertex numbers of its corners a, b, c, d (a triangle repeats c in d).
using Corners = std::array<uint32_t, 4>;

// What one mesh's faces become.
struct MeshPolygons {
    std::vector<Corners> polygons;  // in face order, a large face's triangles where the face was
    uint64_t lines = 0;             // faces of two corners, left out
    uint64_t points = 0;            // faces of one corner, left out
    uint64_t unused = 0;            // vertices that no face of any kind uses
    bool fanned = false;            // assimp's triangulation did not line up; large faces were fanned
};

// The polygons of every mesh of the importer's scene (`file`, which then points to the
// triangulated scene). Triangles and quadrangles are kept as the file has them; a face of five or
// more corners becomes the triangles of assimp's triangulation step (run only when some mesh has
// such a face, on those faces alone). The step replaces the meshes' faces, so only the vertices
// of `file` are to be used afterwards. False, with why, when the step fails (the importer then
// holds no scene).
bool TakePolygons(Assimp::Importer& importer, const aiScene*& file, std::vector<MeshPolygons>& meshes,
                  std::string& why);

// The point each vertex becomes (see ImportSettings::weld), and the first vertex of each point.
struct Welding {
    std::vector<uint32_t> pointOf;
    std::vector<uint32_t> firstVertex;
};
Welding WeldVertices(const aiMesh& mesh, bool weld, bool withColours);

// Builds the document, its objects and the materials into scene; contents lists them and the
// notes on what was left out. With `made`, the polygon objects' points and polygons and their
// texture-coordinate and normal tags' arrays are left empty, to be made from file and polygons
// (which must outlive `made`) as the scene is written.
void BuildModel(Scene& scene, const aiScene& file, const std::vector<MeshPolygons>& polygons,
                const ImportSettings& settings, SceneContents& contents, MadeArrays* made = nullptr);

}  // namespace standin

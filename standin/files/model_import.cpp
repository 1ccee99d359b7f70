// Model import through assimp: the file is read and checked first (indices, counts, the node
// tree), then built into the scene, so that a bad file leaves the scene untouched.
#include "model_import.h"

#include "import_here.h"
#include "model_build.h"
#include "scene_transfer.h"

#include <assimp/Importer.hpp>
#include <assimp/ProgressHandler.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace standin {
namespace {

// Point clouds (PLY or OBJ files of bare vertices) come as meshes without faces, which assimp's
// validation refuses; one point face per vertex makes them the point-only objects they are.
void GivePointCloudsPointFaces(aiScene& scene) {
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        aiMesh* mesh = scene.mMeshes[m];
        // A mesh whose face array is already allocated is passed over, even with a face count of
        // 0, so no existing array is overwritten and lost.
        if (mesh == nullptr || mesh->mNumFaces != 0 || mesh->mNumVertices == 0 || mesh->mFaces != nullptr) continue;
        // Both this array and each face's index array must come from new[], because assimp's own
        // destructors release them with delete[].
        mesh->mFaces = new aiFace[mesh->mNumVertices];
        for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
            mesh->mFaces[v].mNumIndices = 1;
            mesh->mFaces[v].mIndices = new unsigned[1]{v};
        }
        mesh->mNumFaces = mesh->mNumVertices;
        // The validation step compares this mask with the faces' corner counts, so point faces
        // without the flag would be refused.
        mesh->mPrimitiveTypes |= aiPrimitiveType_POINT;
    }
}

// Hands assimp's progress estimates to the caller's function; never stops the import.
class ProgressForwarder : public Assimp::ProgressHandler {
public:
    explicit ProgressForwarder(ImportProgress progress) : progress_(std::move(progress)) {}
    bool Update(float share) override {
        // A negative share is assimp's way of saying it has no estimate, so it is not passed on;
        // 1.3 would arrive as 1.
        if (share >= 0) progress_(std::min(share, 1.0f));
        return true;
    }

private:
    ImportProgress progress_;
};

// ---- checks

std::string CheckMesh(const aiMesh& mesh, unsigned index) {
    const std::string which = "mesh " + std::to_string(index) + " (" + std::string(mesh.mName.C_Str()) + ")";
    if (mesh.mNumVertices > static_cast<unsigned>(std::numeric_limits<int32_t>::max()))
        return which + " has more points than the host can count";
    if (mesh.mNumVertices > 0 && mesh.mVertices == nullptr) return which + " has no vertex positions";
    uint64_t polygons = 0;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        // Faces of every size are checked, lines and points included, so later steps can use any
        // index of the mesh without a range test.
        for (unsigned k = 0; k < face.mNumIndices; ++k)
            if (face.mIndices[k] >= mesh.mNumVertices)
                return which + " face " + std::to_string(f) + " refers to vertex " + std::to_string(face.mIndices[k]) +
                       " of " + std::to_string(mesh.mNumVertices);
        // Counts what the face will become: 1 for a triangle (3 - 2), 1 for a quadrangle (4 - 2 -
        // 1, as it stays whole), 3 for five corners, 0 for lines and points. The sum is 64-bit so
        // that it can pass the 32-bit limit tested below.
        polygons += face.mNumIndices >= 3 ? face.mNumIndices - 2 - (face.mNumIndices == 4 ? 1 : 0) : 0;
    }
    if (polygons > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return which + " has more polygons than the host can count";
    return {};
}

// Answers an empty string for a sound scene, else the first fault found. Meshes come first, then
// the nodes breadth first with a queue, so a deep tree uses no call stack.
std::string CheckScene(const aiScene& scene) {
    if (scene.mRootNode == nullptr) return "the file holds no scene nodes";
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        if (std::string why = CheckMesh(*scene.mMeshes[m], m); !why.empty()) return why;
    std::unordered_set<const aiNode*> seen;
    std::deque<const aiNode*> queue{scene.mRootNode};
    while (!queue.empty()) {
        const aiNode* node = queue.front();
        queue.pop_front();
        // Without this test a cycle would keep the queue filled forever. A node reached through
        // two parents is refused too, with the same message.
        if (!seen.insert(node).second) return "the node tree has a cycle at node " + std::string(node->mName.C_Str());
        for (unsigned i = 0; i < node->mNumMeshes; ++i)
            if (node->mMeshes[i] >= scene.mNumMeshes)
                return "node " + std::string(node->mName.C_Str()) + " refers to a missing mesh";
        for (unsigned c = 0; c < node->mNumChildren; ++c) queue.push_back(node->mChildren[c]);
    }
    return {};
}

}  // namespace

bool ImportHere(const std::string& path, const ImportSettings& settings, Scene& scene, SceneContents* contents,
                std::string* error, const ImportProgress& progress, MadeArrays* made) {
    // Shared ownership, because the importer owns the scene that file points into, and arrays made
    // later still read both that scene and the polygons.
    auto owned = std::make_shared<Assimp::Importer>();
    Assimp::Importer& importer = *owned;
    if (progress) importer.SetProgressHandler(new ProgressForwarder(progress));  // the importer deletes it
    const aiScene* file = nullptr;
    std::string why;
    const auto kept = std::make_shared<std::vector<MeshPolygons>>();
    std::vector<MeshPolygons>& polygons = *kept;
    try {
        // No steps are asked for here: validation has to wait until point clouds have their faces.
        file = importer.ReadFile(path, 0);
        if (file) {
            GivePointCloudsPointFaces(const_cast<aiScene&>(*file));
            // Validation answers null when it refuses the scene, so file must be taken anew from
            // the result.
            file = importer.ApplyPostProcessing(aiProcess_ValidateDataStructure);
        }
        why = file == nullptr ? importer.GetErrorString() : CheckScene(*file);
        // Runs only after CheckScene has passed the indices. Its answer is not looked at, since a
        // failure shows in why.
        if (why.empty() && file != nullptr) TakePolygons(importer, file, polygons, why);
    } catch (const std::exception& e) {  // assimp reports its own failures; this is out of memory and the like
        why = e.what();
    }
    if (why.empty() && file == nullptr) why = "assimp gave no reason";
    if (!why.empty()) {
        if (error) *error = path + ": cannot import the model: " + why;
        return false;
    }
    SceneContents built;
    // The first change to scene; every failure handled above has returned by now.
    BuildModel(scene, *file, polygons, settings, built, made);
    if (contents) *contents = std::move(built);
    // With made, the importer and the polygons live on in sources after this function returns;
    // otherwise both are freed here.
    if (made) made->sources.insert(made->sources.end(), {owned, kept});
    return true;
}

}  // namespace standin

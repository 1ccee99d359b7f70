// Model import through assimp: the file is read and checked first (indices, counts, the node
// tree), then built into the scene, so that a bad file leaves the scene untouched.
#include "model_import.h"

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
#include <sstream>
#include <string_view>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace standin {
namespace {

constexpr double kNormalScale = 32000.0;
constexpr double kDefaultImportSeconds = 120.0;

std::optional<std::string> NameOf(const aiString& name) {
    if (name.length == 0) return std::nullopt;
    return std::string(name.C_Str(), name.length);
}

// A polygon as the vertex numbers of its corners a, b, c, d (a triangle repeats c in d).
using Corners = std::array<uint32_t, 4>;

std::vector<Corners> PolygonsOf(const aiMesh& mesh) {
    std::vector<Corners> polygons;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        const unsigned* i = face.mIndices;
        if (face.mNumIndices == 4) {
            polygons.push_back({i[0], i[1], i[2], i[3]});
            continue;
        }
        for (unsigned k = 1; k + 1 < face.mNumIndices; ++k) polygons.push_back({i[0], i[k], i[k + 1], i[k + 1]});
    }
    return polygons;
}

Matrix LocalMatrix(const aiMatrix4x4& m) {
    return Matrix{{m.a4, m.b4, m.c4, m.a1, m.b1, m.c1, m.a2, m.b2, m.c2, m.a3, m.b3, m.c3}};
}

// Point clouds (PLY or OBJ files of bare vertices) come as meshes without faces, which assimp's
// validation refuses; one point face per vertex makes them the point-only objects they are.
void GivePointCloudsPointFaces(aiScene& scene) {
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        aiMesh* mesh = scene.mMeshes[m];
        if (mesh == nullptr || mesh->mNumFaces != 0 || mesh->mNumVertices == 0 || mesh->mFaces != nullptr) continue;
        mesh->mFaces = new aiFace[mesh->mNumVertices];
        for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
            mesh->mFaces[v].mNumIndices = 1;
            mesh->mFaces[v].mIndices = new unsigned[1]{v};
        }
        mesh->mNumFaces = mesh->mNumVertices;
        mesh->mPrimitiveTypes |= aiPrimitiveType_POINT;
    }
}

// Hands assimp's progress estimates to the caller's function; never stops the import.
class ProgressForwarder : public Assimp::ProgressHandler {
public:
    explicit ProgressForwarder(ImportProgress progress) : progress_(std::move(progress)) {}
    bool Update(float share) override {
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
        for (unsigned k = 0; k < face.mNumIndices; ++k)
            if (face.mIndices[k] >= mesh.mNumVertices)
                return which + " face " + std::to_string(f) + " refers to vertex " + std::to_string(face.mIndices[k]) +
                       " of " + std::to_string(mesh.mNumVertices);
        polygons += face.mNumIndices >= 3 ? face.mNumIndices - 2 - (face.mNumIndices == 4 ? 1 : 0) : 0;
    }
    if (polygons > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return which + " has more polygons than the host can count";
    return {};
}

std::string CheckScene(const aiScene& scene) {
    if (scene.mRootNode == nullptr) return "the file holds no scene nodes";
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        if (std::string why = CheckMesh(*scene.mMeshes[m], m); !why.empty()) return why;
    std::unordered_set<const aiNode*> seen;
    std::deque<const aiNode*> queue{scene.mRootNode};
    while (!queue.empty()) {
        const aiNode* node = queue.front();
        queue.pop_front();
        if (!seen.insert(node).second) return "the node tree has a cycle at node " + std::string(node->mName.C_Str());
        for (unsigned i = 0; i < node->mNumMeshes; ++i)
            if (node->mMeshes[i] >= scene.mNumMeshes)
                return "node " + std::string(node->mName.C_Str()) + " refers to a missing mesh";
        for (unsigned c = 0; c < node->mNumChildren; ++c) queue.push_back(node->mChildren[c]);
    }
    return {};
}

// ---- building

void AddUvwTag(Scene& scene, Object* object, const aiMesh& mesh, const std::vector<Corners>& polygons) {
    std::vector<PolygonUvw> entries(polygons.size());
    for (size_t p = 0; p < polygons.size(); ++p)
        for (int k = 0; k < 4; ++k) {
            const aiVector3D& uvw = mesh.mTextureCoords[0][polygons[p][k]];
            entries[p].v[3 * k] = uvw.x;
            entries[p].v[3 * k + 1] = uvw.y;
            entries[p].v[3 * k + 2] = uvw.z;
        }
    scene.AddUvwTag(object, std::move(entries));
}

void AddNormalTag(Scene& scene, Object* object, const aiMesh& mesh, const std::vector<Corners>& polygons) {
    std::vector<int16_t> values;
    values.reserve(12 * polygons.size());
    for (const Corners& corners : polygons)
        for (uint32_t vertex : corners) {
            const aiVector3D& n = mesh.mNormals[vertex];
            for (float component : {n.x, n.y, n.z}) values.push_back(NormalToFixed(component));
        }
    scene.AddNormalTag(object, std::move(values), static_cast<int32_t>(polygons.size()), 24);
}

void AddColourTag(Scene& scene, Object* object, const aiMesh& mesh) {
    std::vector<float> values;
    values.reserve(4 * static_cast<size_t>(mesh.mNumVertices));
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        const aiColor4D& c = mesh.mColors[0][v];
        values.insert(values.end(), {c.r, c.g, c.b, c.a});
    }
    scene.AddColourTag(object, true, std::move(values));
}

Object* MeshObject(Scene& scene, const aiMesh& mesh, std::optional<std::string> name,
                   const std::vector<Material*>& materials) {
    const std::vector<Corners> corners = PolygonsOf(mesh);
    std::vector<Vec3> points(mesh.mNumVertices);
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) points[v] = {mesh.mVertices[v].x, mesh.mVertices[v].y, mesh.mVertices[v].z};
    std::vector<Polygon> polygons;
    polygons.reserve(corners.size());
    for (const Corners& c : corners)
        polygons.push_back({static_cast<int32_t>(c[0]), static_cast<int32_t>(c[1]), static_cast<int32_t>(c[2]),
                            static_cast<int32_t>(c[3])});
    Object* object = scene.NewPolygonObject(std::move(points), std::move(polygons), std::move(name));
    if (mesh.HasTextureCoords(0)) AddUvwTag(scene, object, mesh, corners);
    if (mesh.HasNormals()) AddNormalTag(scene, object, mesh, corners);
    if (mesh.HasVertexColors(0)) AddColourTag(scene, object, mesh);
    if (mesh.mMaterialIndex < materials.size()) scene.AddTextureTag(object, materials[mesh.mMaterialIndex], std::nullopt);
    return object;
}

Object* NodeObject(Scene& scene, const aiScene& file, const aiNode& node, const std::vector<Material*>& materials) {
    Object* object = nullptr;
    if (node.mNumMeshes == 1) {
        object = MeshObject(scene, *file.mMeshes[node.mMeshes[0]], NameOf(node.mName), materials);
    } else {
        object = scene.NewObject(type::NullObject, NameOf(node.mName));
        for (unsigned i = 0; i < node.mNumMeshes; ++i) {
            const aiMesh& mesh = *file.mMeshes[node.mMeshes[i]];
            scene.AddChild(object, MeshObject(scene, mesh, NameOf(mesh.mName), materials));
        }
    }
    object->local = LocalMatrix(node.mTransformation);
    return object;
}

std::vector<Material*> BuildMaterials(Scene& scene, const aiScene& file) {
    std::vector<Material*> materials;
    for (unsigned m = 0; m < file.mNumMaterials; ++m) {
        aiString name;
        file.mMaterials[m]->Get(AI_MATKEY_NAME, name);
        materials.push_back(scene.NewMaterial(NameOf(name)));
    }
    return materials;
}

void Build(Scene& scene, const aiScene& file, SceneContents& contents) {
    contents.materials = BuildMaterials(scene, file);
    Document* document = scene.AddDocument(true);
    contents.documents.push_back(document);
    contents.active = document;
    // Breadth first: every child is appended after its parent's mesh objects and earlier siblings.
    std::deque<std::pair<const aiNode*, Object*>> queue{{file.mRootNode, nullptr}};
    while (!queue.empty()) {
        auto [node, parent] = queue.front();
        queue.pop_front();
        Object* object = NodeObject(scene, file, *node, contents.materials);
        if (parent) scene.AddChild(parent, object);
        else scene.AddTop(document, object);
        for (unsigned c = 0; c < node->mNumChildren; ++c) queue.emplace_back(node->mChildren[c], object);
    }
}

}  // namespace

int16_t NormalToFixed(float value) {
    if (std::isnan(value)) return 0;
    const double fixed = std::round(static_cast<double>(value) * kNormalScale);
    if (fixed >= std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
    if (fixed <= std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
    return static_cast<int16_t>(fixed);
}

namespace {

bool ImportHere(const std::string& path, Scene& scene, SceneContents* contents, std::string* error,
                const ImportProgress& progress) {
    Assimp::Importer importer;
    if (progress) importer.SetProgressHandler(new ProgressForwarder(progress));  // the importer deletes it
    const aiScene* file = nullptr;
    std::string why;
    try {
        file = importer.ReadFile(path, 0);
        if (file) {
            GivePointCloudsPointFaces(const_cast<aiScene&>(*file));
            file = importer.ApplyPostProcessing(aiProcess_ValidateDataStructure);
        }
        why = file == nullptr ? importer.GetErrorString() : CheckScene(*file);
    } catch (const std::exception& e) {  // assimp reports its own failures; this is out of memory and the like
        why = e.what();
    }
    if (why.empty() && file == nullptr) why = "assimp gave no reason";
    if (!why.empty()) {
        if (error) *error = path + ": cannot import the model: " + why;
        return false;
    }
    SceneContents built;
    Build(scene, *file, built);
    if (contents) *contents = std::move(built);
    return true;
}


bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// What the child sends, as frames of a kind byte, an 8-byte length and that many bytes: any
// number of progress frames (a float), then the scene as a scene file or the message.
enum FrameKind : char { kProgressFrame = 'p', kSceneFrame = 's', kErrorFrame = 'e' };

bool SendFrame(int fd, FrameKind kind, std::string_view payload) {
    char head[9];
    head[0] = kind;
    const uint64_t size = payload.size();
    std::memcpy(head + 1, &size, sizeof size);
    return WriteAll(fd, std::string_view(head, sizeof head)) && WriteAll(fd, payload);
}

// The child's side: imports into a scene of its own and sends the result. It ends without running
// destructors or exit handlers of the parent's program.
[[noreturn]] void ImportInChild(const std::string& path, int fd, bool withProgress) {
    bool sent = false;
    try {
        Scene scene;
        SceneContents contents;
        std::string why;
        ImportProgress progress;
        if (withProgress)
            progress = [fd](float share) {
                SendFrame(fd, kProgressFrame, std::string_view(reinterpret_cast<const char*>(&share), sizeof share));
            };
        sent = ImportHere(path, scene, &contents, &why, progress) ? SendFrame(fd, kSceneFrame, WriteSceneText(contents))
                                                                  : SendFrame(fd, kErrorFrame, why);
    } catch (const std::exception& e) {
        sent = SendFrame(fd, kErrorFrame, path + ": cannot import the model: " + e.what());
    }
    _exit(sent ? 0 : 1);
}

std::string Seconds(double seconds) {
    std::ostringstream text;
    text << seconds << " s";
    return text.str();
}

// The parent's side: reads frames until the child closes the pipe or the time is up (false),
// handing progress on as it comes; `last` is the final frame, kind byte first.
bool ReadFrames(int fd, double seconds, const ImportProgress& progress, std::string& last) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::string pending;
    char buffer[1 << 16];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) return true;  // the caller finds no final frame
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        pending.append(buffer, static_cast<size_t>(n));
        size_t at = 0;
        for (;;) {
            uint64_t size = 0;
            if (pending.size() - at < 9) break;
            std::memcpy(&size, pending.data() + at + 1, sizeof size);
            if (pending.size() - at - 9 < size) break;
            const char kind = pending[at];
            if (kind == kProgressFrame && size == sizeof(float)) {
                float share = 0;
                std::memcpy(&share, pending.data() + at + 9, sizeof share);
                if (progress) progress(share);
            } else {
                last = pending.substr(at, 1) + pending.substr(at + 9, size);
            }
            at += 9 + size;
        }
        pending.erase(0, at);
    }
}

}  // namespace

double DefaultImportSeconds() {
    if (const char* text = std::getenv("VANTREL_IMPORT_TIMEOUT")) {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (end != text && *end == '\0' && seconds > 0 && std::isfinite(seconds)) return seconds;
    }
    return kDefaultImportSeconds;
}

bool ImportModel(const std::string& path, Scene& scene, SceneContents* contents, std::string* error,
                 const ImportProgress& progress) {
    return ImportModel(path, scene, contents, error, progress, DefaultImportSeconds());
}

bool ImportModel(const std::string& path, Scene& scene, SceneContents* contents, std::string* error,
                 const ImportProgress& progress, double seconds) {
    const auto fail = [&](const std::string& why) {
        if (error) *error = path + ": cannot import the model: " + why;
        return false;
    };
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("no pipe to an import process: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(std::string("no import process: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::close(fds[0]);
        ImportInChild(path, fds[1], static_cast<bool>(progress));
    }
    ::close(fds[1]);
    std::string last;
    const bool finished = ReadFrames(fds[0], seconds, progress, last);
    ::close(fds[0]);
    if (!finished) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!finished)
        return fail("the import did not finish within " + Seconds(seconds) +
                    " (VANTREL_IMPORT_TIMEOUT sets the limit in seconds)");
    if (WIFSIGNALED(status)) return fail("the importer crashed (signal " + std::to_string(WTERMSIG(status)) + ")");
    if (last.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("the import process ended without an answer");
    if (last[0] == kErrorFrame) {
        if (error) *error = last.substr(1);
        return false;
    }
    std::string why;
    if (LoadSceneText(std::string_view(last).substr(1), path, scene, contents, &why)) return true;
    return fail("the imported scene does not read back: " + why);
}

}  // namespace standin

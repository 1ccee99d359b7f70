// Model import through assimp: the file is read and checked first (indices, counts, the node
// tree), then built into the scene, so that a bad file leaves the scene untouched.
#include "model_import.h"

#include "model_build.h"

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

}  // namespace

int16_t NormalToFixed(float value) {
    if (std::isnan(value)) return 0;
    const double fixed = std::round(static_cast<double>(value) * kNormalScale);
    if (fixed >= std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
    if (fixed <= std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
    return static_cast<int16_t>(fixed);
}

namespace {

bool ImportHere(const std::string& path, const ImportSettings& settings, Scene& scene, SceneContents* contents,
                std::string* error, const ImportProgress& progress) {
    Assimp::Importer importer;
    if (progress) importer.SetProgressHandler(new ProgressForwarder(progress));  // the importer deletes it
    const aiScene* file = nullptr;
    std::string why;
    std::vector<MeshPolygons> polygons;
    try {
        file = importer.ReadFile(path, 0);
        if (file) {
            GivePointCloudsPointFaces(const_cast<aiScene&>(*file));
            file = importer.ApplyPostProcessing(aiProcess_ValidateDataStructure);
        }
        why = file == nullptr ? importer.GetErrorString() : CheckScene(*file);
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
    BuildModel(scene, *file, polygons, settings, built);
    if (contents) *contents = std::move(built);
    return true;
}

// The imported scene as the child hands it over: the number of notes, each note's object path
// and text (every count and length 8 bytes, then the bytes), then the scene as a scene file.
void AppendSized(std::string& out, std::string_view bytes) {
    const uint64_t size = bytes.size();
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out.append(bytes);
}

std::string HandOverText(const SceneContents& contents) {
    std::string text;
    const uint64_t count = contents.notes.size();
    text.append(reinterpret_cast<const char*>(&count), sizeof count);
    for (const ImportNote& note : contents.notes) {
        AppendSized(text, note.object);
        AppendSized(text, note.what);
    }
    return text + WriteSceneText(contents);
}

bool TakeSized(std::string_view& text, uint64_t& value) {
    if (text.size() < sizeof value) return false;
    std::memcpy(&value, text.data(), sizeof value);
    text.remove_prefix(sizeof value);
    return true;
}

bool TakeSized(std::string_view& text, std::string& bytes) {
    uint64_t size = 0;
    if (!TakeSized(text, size) || text.size() < size) return false;
    bytes.assign(text.substr(0, size));
    text.remove_prefix(size);
    return true;
}

// Builds the handed-over scene into scene; false with why for a text that does not read back.
bool TakeOver(std::string_view text, const std::string& path, Scene& scene, SceneContents* contents, std::string* why) {
    std::vector<ImportNote> notes;
    uint64_t count = 0;
    bool whole = TakeSized(text, count);
    for (uint64_t i = 0; whole && i < count; ++i) {
        ImportNote note;
        whole = TakeSized(text, note.object) && TakeSized(text, note.what);
        notes.push_back(std::move(note));
    }
    if (!whole) {
        *why = "its notes are cut short";
        return false;
    }
    if (!LoadSceneText(text, path, scene, contents, why)) return false;
    if (contents) contents->notes = std::move(notes);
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
[[noreturn]] void ImportInChild(const std::string& path, const ImportSettings& settings, int fd, bool withProgress) {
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
        sent = ImportHere(path, settings, scene, &contents, &why, progress)
                   ? SendFrame(fd, kSceneFrame, HandOverText(contents))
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
    return ImportModel(path, scene, contents, error, progress, DefaultImportSeconds(), {});
}

bool ImportModel(const std::string& path, Scene& scene, SceneContents* contents, std::string* error,
                 const ImportProgress& progress, double seconds, const ImportSettings& settings) {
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
        ImportInChild(path, settings, fds[1], static_cast<bool>(progress));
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
    if (TakeOver(std::string_view(last).substr(1), path, scene, contents, &why)) return true;
    return fail("the imported scene does not read back: " + why);
}

}  // namespace standin

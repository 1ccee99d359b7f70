/*
 * Turns a run's arrays into a picture in three steps: polygons and loose points are flattened into
 * plain float lists, the lists are written as four .npy files into a private folder, and a Python
 * process reads them there and draws the PNG. The corner indices have to be checked before
 * anything is flattened, because the flattening reads positions and colours through them without
 * bounds checks. The folder lives as long as the call, which waits for the renderer before it
 * returns.
 */
#include "preview.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "geometry.h"
#include "preview_script.h"

extern char** environ;

namespace extract {
namespace {

namespace fs = std::filesystem;

constexpr Rgb kGrey{0.72f, 0.74f, 0.78f};

// Flat rows for the .npy files: nine floats a triangle and three a point, with one r, g, b row for
// each triangle and each point. Whoever adds a triangle or point must add its colour too, or the
// rows no longer pair up.
struct Scene {
    std::vector<float> triangles, triangleColours, points, pointColours;
};

Rgb PointColour(const Extracted& e, uint32_t point) {
    // Colours are stored as four floats a point; the fourth is dropped here.
    const float* c = e.colours + 4 * static_cast<int64_t>(point);
    return {c[0], c[1], c[2]};
}

// A material's colour as the .glb and .mtl give it, within 0..1 for the renderer.
Rgb MaterialRgb(const Run& run, int number) {
    const std::array<float, 4> c = MaterialBaseColour(run, number);
    const auto unit = [](float v) { return v >= 0.0f ? std::min(v, 1.0f) : 0.0f; };  // NaN gives 0
    return {unit(c[0]), unit(c[1]), unit(c[2])};
}

void AddPolygons(const Run& run, const ObjectRange& range, Scene& scene) {
    const Extracted& e = run.arrays;
    // Corners of all polygons lie in one run of indices, so the start of each polygon is found by
    // adding up the sizes before it. Corner counts 4, 3 from offset 10 put the polygons at 10 and
    // 14.
    int64_t first = range.cornerOffset;
    for (int64_t p = range.polygonOffset; p < range.polygonOffset + range.polygonCount; ++p) {
        const uint8_t size = e.cornerCounts[p];
        // The fan hands out corner numbers within the polygon, which is why first is added before
        // each lookup.
        FanTriangles(size, [&](uint32_t a, uint32_t b, uint32_t c) {
            Rgb colour = e.materials ? MaterialRgb(run, e.materials[p]) : kGrey;
            // Vertex colours are averaged over the triangle's own three corners, so the two halves
            // of a quadrangle can differ in colour.
            if (!e.materials && e.colours) {
                colour = {0, 0, 0};
                for (uint32_t k : {a, b, c}) {
                    const Rgb corner = PointColour(e, e.cornerIndices[first + k]);
                    colour = {colour.r + corner.r / 3, colour.g + corner.g / 3, colour.b + corner.b / 3};
                }
            }
            for (uint32_t k : {a, b, c}) {
                const float* point = e.positions + 3 * static_cast<int64_t>(e.cornerIndices[first + k]);
                scene.triangles.insert(scene.triangles.end(), point, point + 3);
            }
            scene.triangleColours.insert(scene.triangleColours.end(), {colour.r, colour.g, colour.b});
        });
        first += size;
    }
}

// Copies the range's positions in one block, then adds one colour per point in the same order: its
// vertex colour, or a fixed blue when the batch has no colours.
void AddPoints(const Extracted& e, const ObjectRange& range, Scene& scene) {
    const float* p = e.positions + 3 * range.pointOffset;
    scene.points.insert(scene.points.end(), p, p + 3 * range.pointCount);
    for (int64_t i = range.pointOffset; i < range.pointOffset + range.pointCount; ++i) {
        const Rgb colour = e.colours ? PointColour(e, static_cast<uint32_t>(i)) : Rgb{0.2f, 0.3f, 0.5f};
        scene.pointColours.insert(scene.pointColours.end(), {colour.r, colour.g, colour.b});
    }
}

// One float32 array of rows of `shape` as dir/name.
bool WriteFloats(const fs::path& dir, const char* name, const std::vector<float>& values, std::vector<int64_t> shape,
                 std::string& error) {
    // The given shape is that of one row; the row count is worked out and put in front. 18 floats
    // with {3, 3} have a width of 9 and become {2, 3, 3}; an empty list becomes {0, 3, 3}.
    int64_t width = 1;
    for (int64_t d : shape) width *= d;
    shape.insert(shape.begin(), static_cast<int64_t>(values.size()) / width);
    const std::string path = (dir / name).string();
    std::ofstream out(path, std::ios::binary);
    out << NpyFile("<f4", shape, values.data(), static_cast<int64_t>(values.size() * sizeof(float)));
    // Closing first flushes the stream, so that a write that fails only then, as on a full disk,
    // still shows in the test below.
    out.close();
    if (!out) error = path + ": cannot write the preview's input";
    return static_cast<bool>(out);
}

bool WriteScene(const fs::path& dir, const Scene& scene, std::string& error) {
    return WriteFloats(dir, "triangles.npy", scene.triangles, {3, 3}, error) &&
           WriteFloats(dir, "triangle_colours.npy", scene.triangleColours, {3}, error) &&
           WriteFloats(dir, "points.npy", scene.points, {3}, error) &&
           WriteFloats(dir, "point_colours.npy", scene.pointColours, {3}, error);
}

// Runs the renderer with an argument vector (no shell) and waits for it. The interpreter runs
// isolated (-I: neither the current folder nor PYTHONPATH nor the user's site on its module path)
// and inside the private folder, so that nothing of the folder the tool runs in (a numpy.py, a
// matplotlibrc) takes part.
bool Render(const fs::path& dir, const std::string& staged, const std::string& png, std::string& error) {
    const std::string width = std::to_string(kPreviewWidth), height = std::to_string(kPreviewHeight);
    std::error_code ec;
    // Both paths are made absolute because the child changes into the folder before it runs, where
    // a relative path would lead elsewhere.
    const std::string folder = fs::absolute(dir, ec).string(), target = fs::absolute(staged, ec).string();
    if (ec) {
        error = png + ": cannot name the file from the renderer's folder: " + ec.message();
        return false;
    }
    // What follows the script text reaches it as sys.argv[1] to [4]: input folder, target file,
    // width and height. The null pointer ends the vector, as posix_spawn requires.
    std::vector<char*> argv = {
        const_cast<char*>(VANTREL_PREVIEW_PYTHON), const_cast<char*>("-I"),           const_cast<char*>("-c"),
        const_cast<char*>(kPreviewScript),         const_cast<char*>(folder.c_str()), const_cast<char*>(target.c_str()),
        const_cast<char*>(width.c_str()),          const_cast<char*>(height.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t child = 0;
    // posix_spawn returns the error number itself and does not report through errno, hence
    // strerror(failed) below.
    const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        error = png + ": cannot start " + std::string(VANTREL_PREVIEW_PYTHON) + ": " + std::strerror(failed);
        return false;
    }
    int status = 0;
    // A signal that interrupts the wait is no failure; the wait is simply repeated.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) {
            error = png + ": lost the renderer: " + std::strerror(errno);
            return false;
        }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    error = png + ": the preview renderer (" + std::string(VANTREL_PREVIEW_PYTHON) + " with matplotlib) " +
            (WIFEXITED(status) ? "failed with exit status " + std::to_string(WEXITSTATUS(status))
                               : "was ended by signal " + std::to_string(WTERMSIG(status)));
    return false;
}

// A fresh private folder for the renderer's input, removed with its contents when it goes: the
// given name, or one in the temporary folder.
class TemporaryFolder {
public:
    bool Make(const std::string& name, const std::string& png, std::string& error) {
        std::error_code ec;
        std::string pattern = name.empty() ? (fs::temp_directory_path(ec) / "vantrel-preview-XXXXXX").string() : name;
        // A given name must not exist yet, as mkdir fails on an existing folder instead of sharing
        // it. Without a name, mkdtemp overwrites the X's in pattern, which then holds the real
        // path. Either way only the owner has access.
        if (ec || (name.empty() ? mkdtemp(pattern.data()) == nullptr : mkdir(name.c_str(), 0700) != 0)) {
            error =
                png + ": cannot make a temporary folder for the preview: " + (ec ? ec.message() : std::strerror(errno));
            return false;
        }
        // Set only once the folder has been made, so the destructor never removes a folder that
        // this object did not create.
        path_ = pattern;
        return true;
    }
    const fs::path& path() const { return path_; }
    ~TemporaryFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }

private:
    fs::path path_;
};

}  // namespace

// The corner check comes first as the later steps rely on it. The && chain stops at the first step
// that fails, whose message is then in error, and the folder is removed on every way out.
bool WritePreview(const std::string& png, const Run& run, StagedFiles& files, std::string& error) {
    if (!CheckCornerPoints(run.arrays, png, error)) return false;
    Scene scene;
    for (const ObjectRange& range : run.ranges) {
        if (range.polygonCount > 0) AddPolygons(run, range, scene);
        else AddPoints(run.arrays, range, scene);
    }
    TemporaryFolder folder;
    return folder.Make(files.ScratchName(png), png, error) && WriteScene(folder.path(), scene, error) &&
           Render(folder.path(), files.Stage(png), png, error);
}

}  // namespace extract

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
//     file (a material without a name stays unnamed), with the base colour (else the
//     diffuse colour) that the file gives it.
#pragma once

#include <cmath>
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

// The bounds of one import.
struct ImportLimits {
    double seconds = 120;  // the whole import
    // How much more memory the import may take than the program held when it began, in GB
    // (1e9 bytes); 0: half of the machine's physical memory.
    double memoryGb = 0;
    // How long assimp may go without a sign of progress; 0: ImportStallSeconds of the file.
    double stallSeconds = 0;
};
constexpr double kMaxImportSeconds = 86400;
constexpr double kMaxImportMemoryGb = 100000;

// The time limit in seconds as given in VANTREL_IMPORT_TIMEOUT or --import-timeout: a decimal
// number above 0 and at most kMaxImportSeconds. False with why not ("abc" is not a number of
// seconds, ...) for anything else.
bool ParseImportSeconds(const std::string& text, double& seconds, std::string* why);
// The memory limit in GB as given in VANTREL_IMPORT_MEMORY or --import-memory: a decimal number
// above 0 and at most kMaxImportMemoryGb.
bool ParseImportMemoryGb(const std::string& text, double& gigabytes, std::string* why);
// The limits that VANTREL_IMPORT_TIMEOUT and VANTREL_IMPORT_MEMORY set (the defaults where they
// are unset). False, with a message naming the variable, when one is set to something else than
// its parser takes (an empty value included).
bool ImportLimitsFromEnvironment(ImportLimits& limits, std::string* error);
// The memory limit of an import in bytes: limits.memoryGb, or half of the physical memory.
uint64_t ImportMemoryBytes(const ImportLimits& limits);
// How long assimp may go without a sign of progress before the import counts as stalled: 10 s,
// and 3 s more per MB of the file, for importers that read a whole file without a word.
double ImportStallSeconds(uint64_t fileBytes);

// Imports the file into scene. On failure answers false with one message naming the file and
// what is wrong; the scene is then unchanged. On success contents->notes names what the import
// left out (lines, point faces, vertices of no face) by the object's path.
//
// assimp can loop forever on a damaged file (some truncated PLY files), take all the memory
// there is (a few hundred bytes of OFF can ask for gigabytes) or crash, so the import runs in a
// child process, which hands the scene over as a flat binary stream (scene_transfer.h) and its
// progress as it goes; progress is called in this process. The child ends with the process that
// started it, and it is killed, failing the import, when
//   - it has not finished within limits.seconds: "the import did not finish within N s (...)";
//   - assimp has given no sign of progress for limits.stallSeconds (by default ImportStallSeconds
//     of the file): "the import made no progress for N s (...)";
//   - it needs more memory than the limit: "the import needed more than N GB (...)". The bound is
//     an address-space limit of the child (RLIMIT_AS) and a check of its resident memory ten
//     times a second; builds with AddressSanitizer, which reserves terabytes of address space up
//     front, have only the check of resident memory.
// The first form takes its limits from the environment (ImportLimitsFromEnvironment) and fails
// with that message when they are bad.
bool ImportModel(const std::string& path, Scene& scene, SceneContents* contents, std::string* error,
                 const ImportProgress& progress = {});
bool ImportModel(const std::string& path, Scene& scene, SceneContents* contents, std::string* error,
                 const ImportProgress& progress, const ImportLimits& limits, const ImportSettings& settings = {});

// One normal component in the host's fixed point: value × 32000, rounded half away from zero,
// clamped to the signed 16-bit range; NaN gives 0. Inline, as an import converts three per corner.
//
// The product of a float and 32000 (125 × 2^8) needs at most 31 bits, so it is exact in a double
// under any rounding mode, and so is adding ±0.5 to it from a magnitude of 0.5 up; below that,
// the sum stays short of 1 in magnitude. Truncating the sum is therefore std::round's result.
inline int16_t NormalToFixed(float value) {
    const double fixed = static_cast<double>(value) * 32000.0;
    if (fixed >= 32767.0) return 32767;
    if (fixed <= -32768.0) return -32768;
    if (std::isnan(fixed)) return 0;
    return static_cast<int16_t>(fixed < 0 ? fixed - 0.5 : fixed + 0.5);
}

}  // namespace standin

// A scene as a flat binary stream, for handing an imported scene from one process to another:
// every document, object, tag and material the contents reach, with every field of each, and the
// large arrays (points, polygons, texture coordinates, raw tag data, selections) as they lie in
// memory, so that writing and reading them costs little more than copying them.
//
// The stream belongs to one build of one program (native byte order and layouts); it is no file
// format. The reader trusts nothing in it: every count is checked against the bytes that are left,
// every reference against what was sent, and a stream that does not hold one whole scene leaves
// the scene as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "scene_file.h"

namespace standin {

// Takes the next `size` bytes of the stream; false stops the writing.
using ByteSink = std::function<bool(const void* bytes, size_t size)>;
// Fills `size` bytes with the next bytes of the stream; false when they are not there.
using ByteSource = std::function<bool(void* bytes, size_t size)>;

// An array that the writer makes as it writes it, standing in for an array field left empty: its
// number of elements, the bytes of each, and a function that hands its bytes to a sink in order,
// in pieces of at most kMadePieceBytes that the sink must not keep (they are made over again in
// one buffer). A process that builds a large scene only to send it sends each array as it makes
// it this way, without holding it whole first.
struct MadeArray {
    uint64_t count = 0;
    size_t elementBytes = 0;
    std::function<bool(const ByteSink& sink)> write;
};
constexpr size_t kMadePieceBytes = 16 << 10;

struct MadeArrays {
    std::unordered_map<const void*, MadeArray> byField;  // by the address of the std::vector it stands for
    std::vector<std::shared_ptr<const void>> sources;    // what they are made from, kept until then
};

// Writes what contents reach: its documents (and which is active), its materials, every object
// below the documents through children, caches and deformed caches, with their tags and the
// materials those refer to, and its notes, with the made arrays in place of the fields they stand
// for. False when the sink refused bytes or a made array gave other than its bytes.
bool WriteSceneStream(const SceneContents& contents, const ByteSink& sink, const MadeArrays* made = nullptr);
// The length of that stream, without making the made arrays.
uint64_t SceneStreamBytes(const SceneContents& contents, const MadeArrays* made = nullptr);

// Reads at most `size` bytes (the length of the stream) and builds what they hold into scene,
// contents as WriteSceneStream was given them. On failure answers false with what is wrong and
// leaves the scene as it was.
bool ReadSceneStream(const ByteSource& source, uint64_t size, Scene& scene, SceneContents* contents,
                     std::string* error);

}  // namespace standin

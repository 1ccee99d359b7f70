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
#include <string>

#include "scene_file.h"

namespace standin {

// Takes the next `size` bytes of the stream; false stops the writing.
using ByteSink = std::function<bool(const void* bytes, size_t size)>;
// Fills `size` bytes with the next bytes of the stream; false when they are not there.
using ByteSource = std::function<bool(void* bytes, size_t size)>;

// Writes what contents reach: its documents (and which is active), its materials, every object
// below the documents through children, caches and deformed caches, with their tags and the
// materials those refer to, and its notes. False when the sink refused bytes.
bool WriteSceneStream(const SceneContents& contents, const ByteSink& sink);

// Reads at most `size` bytes (the length of the stream) and builds what they hold into scene,
// contents as WriteSceneStream was given them. On failure answers false with what is wrong and
// leaves the scene as it was.
bool ReadSceneStream(const ByteSource& source, uint64_t size, Scene& scene, SceneContents* contents,
                     std::string* error);

}  // namespace standin

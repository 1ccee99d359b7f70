// Scene files: a JSON description of documents, objects, tags and materials that the stand-in
// host builds into its scene, and the writer that turns a built scene back into such a file.
// The format is documented in docs/scene-format.md.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "standin.h"

namespace standin {

// A remark on what a model's import left out: the object by its path (the stand-in's path
// syntax, see scene_paths.h; empty for the model as a whole) and what happened.
struct ImportNote {
    std::string object;
    std::string what;
};

// What one scene file (or imported model) added to the host's scene, in file order.
struct SceneContents {
    std::vector<Document*> documents;
    Document* active = nullptr;  // null: the file names no active document
    std::vector<Material*> materials;
    std::vector<ImportNote> notes = {};  // imported models only
};

// Reads a scene file and builds it into scene, streaming through the text once. On failure
// answers false, leaves the scene as it was and writes one message "file: place: what is wrong"
// (place is the JSON path of the element, like objects[2].tags[0].material, or the line and
// column of a syntax error, which is named before any other fault of the file).
bool LoadSceneFile(const std::string& path, Scene& scene, SceneContents* contents, std::string* error);
bool LoadSceneFile(const std::string& path, Scene& scene, std::string* error);
// The same for text in memory; fileName is only used in messages.
bool LoadSceneText(std::string_view text, const std::string& fileName, Scene& scene, SceneContents* contents,
                   std::string* error);

// Writes the documents and materials as a scene file. Every float is written so that reading
// the file gives the same bits back; materials the contents do not list but a texture tag uses
// are added after the listed ones. Any depth of hierarchy is written (without recursion, and
// with the indentation capped); texts that are not UTF-8 get U+FFFD for each byte that starts
// no valid character.
std::string WriteSceneText(const SceneContents& contents);
// Writes the text to a new file in the target's folder and renames it over the target: on
// failure (false, with a message) the target is as it was and nothing else is left behind.
bool WriteSceneFile(const std::string& path, const SceneContents& contents, std::string* error);

}  // namespace standin

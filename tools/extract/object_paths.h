// Picking objects of the active document by their path of names, with the world matrix a script
// would pass for them.
#pragma once

#include <string>
#include <vector>

#include "scene_paths.h"  // the path syntax, segment names and matrix composition of the stand-in
#include "standin.h"

namespace extract {

using standin::Compose;
using standin::EscapedName;
using standin::SegmentNamer;

struct Pick {
    std::string path;  // as given, or as made for a top-level object
    standin::Object* object = nullptr;
    standin::Matrix world;               // composed from the object's and its ancestors' local matrices
    std::vector<standin::Object*> line;  // the top-level ancestor down to the object itself
};

// Picks the object a path names (the stand-in's object path syntax). False with a message naming
// the level where the path breaks off.
bool PickByPath(const standin::Document& document, const std::string& path, Pick& pick, std::string& error);

// Every top-level object, in order, named by its name or "#N".
std::vector<Pick> TopLevelPicks(const standin::Document& document);

}  // namespace extract

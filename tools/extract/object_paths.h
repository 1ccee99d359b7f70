// Picking objects of the active document by their path of names, with the world matrix a script
// would pass for them.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "standin.h"

namespace extract {

struct Pick {
    std::string path;  // as given, or as made for a top-level object
    standin::Object* object = nullptr;
    standin::Matrix world;  // composed from the object's and its ancestors' local matrices
    std::vector<standin::Object*> line;  // the top-level ancestor down to the object itself
};

// A path is names separated by '/', from a top-level object down; "#N" stands for the N-th object
// (from 0) of its level, for unnamed objects or repeated names; a backslash takes the next
// character as it is ("\/", "\#", "\\"). Each name picks the first object of its level so named.
// False with a message naming the level where the path breaks off.
bool PickByPath(const standin::Document& document, const std::string& path, Pick& pick, std::string& error);

// Every top-level object, in order, named by its name or "#N".
std::vector<Pick> TopLevelPicks(const standin::Document& document);

// The path segments of the objects of one level, in order, each one that picks that object: its
// name, or "#N" when it has none or an earlier object of the level has the same name.
class SegmentNamer {
public:
    std::string Next(const standin::Object& object);

private:
    size_t count_ = 0;
    std::unordered_set<std::string> seen_;
};

// The path segment that picks a name: '\\', '/' and a leading '#' escaped.
std::string EscapedName(const std::string& name);

// The world matrix of a child: its parent's world matrix on the left, in the plug-in's order of
// operations, so that a picked object gets the very matrix the plug-in's walk would give it.
standin::Matrix Compose(const standin::Matrix& parent, const standin::Matrix& local);

}  // namespace extract

// Picking objects of the active document by their path of names, with the world matrix a script
// would pass for them.
#pragma once

#include <string>
#include <vector>

#include "standin.h"

namespace extract {

struct Pick {
    std::string path;  // as given, or as made for a top-level object
    standin::Object* object = nullptr;
    standin::Matrix world;  // composed from the object's and its ancestors' local matrices
};

// A path is names separated by '/', from a top-level object down; "#N" stands for the N-th object
// (from 0) of its level, for unnamed objects or repeated names; a backslash takes the next
// character as it is ("\/", "\#", "\\"). Each name picks the first object of its level so named.
// False with a message naming the level where the path breaks off.
bool PickByPath(const standin::Document& document, const std::string& path, Pick& pick, std::string& error);

// Every top-level object, in order, named by its name or "#N".
std::vector<Pick> TopLevelPicks(const standin::Document& document);

// The world matrix of a child: its parent's world matrix on the left, in the plug-in's order of
// operations, so that a picked object gets the very matrix the plug-in's walk would give it.
standin::Matrix Compose(const standin::Matrix& parent, const standin::Matrix& local);

}  // namespace extract

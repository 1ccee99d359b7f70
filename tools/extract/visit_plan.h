// What a script works out before it visits: the assignment string of each picked object, built
// from its own and its ancestors' texture tags, and the polygon objects that the plug-in's walk
// reaches from each pick, in extraction order, each with its world matrix and the assignment
// string it inherits. With these the tool visits every object on its own (--split) and names the
// objects that a problem concerns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "caller_strings.h"
#include "object_paths.h"
#include "outputs.h"

namespace extract {

struct PlanSettings {
    bool children = true;  // the picks' children are walked too
    bool mapping = false;  // materials are numbered: texture tags count
    const std::vector<MaterialEntry>* table = nullptr;  // the material table, when mapping
    const std::optional<std::string>* assignments = nullptr;  // --assign: stands for each pick's tags
};

struct PlannedObject {
    std::string path;  // the pick's path, then one segment per level ("#cache" or "#deformed" into a cache)
    standin::Object* object = nullptr;
    standin::Matrix world;
    std::optional<std::string> assignments;  // none: the visit passes null
    size_t pick = 0;
};

struct Plan {
    std::vector<std::optional<std::string>> pickAssignments;  // one per pick
    size_t picksToVisit = 0;  // the picks before the first whose own string could not be built
    // The polygon objects the walk reaches, before the first object whose texture tags stop it
    // (the plug-in would stop the batch there).
    std::vector<PlannedObject> objects;
    // Every texture tag in the picks' lines and subtrees whose material has no usable number.
    std::vector<Finding> problems;
};

// The walk of each pick as the plug-in makes it: a deformed cache, else a generated cache, in
// place of its owner; a polygon object before its children; siblings in order; world matrices
// composed parent on the left; each object's texture tags appended to what it inherits. The walk
// keeps its own stack, so depth costs no call stack.
Plan PlanVisits(const standin::Document& document, const std::vector<Pick>& picks, const PlanSettings& settings);

}  // namespace extract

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
    bool children = true;                                     // the picks' children are walked too
    bool mapping = false;                                     // materials are numbered: texture tags count
    const std::vector<MaterialEntry>* table = nullptr;        // the material table, when mapping
    const std::optional<std::string>* assignments = nullptr;  // --assign: stands for each pick's tags
};

// Each object the walk takes is a node: its path segment and its own texture tags' assignment
// records, with its parent. Paths and inherited strings are put together from the nodes only when
// asked for, so that a deep hierarchy costs memory in proportion to its objects.
constexpr size_t kNoPlanParent = static_cast<size_t>(-1);
struct PlanNode {
    size_t parent;        // kNoPlanParent for a pick
    std::string segment;  // a pick's whole path; "#cache" or "#deformed" into a cache
    std::string records;  // with mapping: the records of the object's texture tags
    // The nearest node from this one up to below the pick that has records, so that putting an
    // inherited string together skips the untagged levels of a deep hierarchy.
    size_t tagged = kNoPlanParent;
};

struct PlannedObject {
    size_t node = 0;
    standin::Object* object = nullptr;
    standin::Matrix world;
    size_t pick = 0;
};

struct Plan {
    std::vector<std::optional<std::string>> pickAssignments;  // one per pick
    size_t picksToVisit = 0;  // the picks before the first whose own string could not be built
    // The polygon objects the walk reaches, before the first object whose texture tags stop it
    // (the plug-in would stop the batch there).
    std::vector<PlannedObject> objects;
    // The texture tags in the picks' lines and subtrees whose material has no usable number (the
    // first kMaxListed by name, then how many more).
    std::vector<Finding> problems;
    std::vector<PlanNode> nodes;

    // The pick's path, then one segment per level.
    std::string PathOf(size_t node) const;
    // The assignment string the object inherits: its pick's, then the records of every object
    // from below the pick down to it. None: the visit passes null.
    std::optional<std::string> AssignmentsOf(const PlannedObject& object) const;
};

// How many objects a list of findings of one kind names; the rest are counted.
constexpr size_t kMaxListed = 100;

// The walk of each pick as the plug-in makes it: a deformed cache, else a generated cache, in
// place of its owner; a polygon object before its children; siblings in order; world matrices
// composed parent on the left; each object's texture tags appended to what it inherits. The walk
// keeps its own stack, so depth costs no call stack.
Plan PlanVisits(const standin::Document& document, const std::vector<Pick>& picks, const PlanSettings& settings);

}  // namespace extract

// Material assignments handed down the hierarchy, and the caller's assignment string.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

struct Assignment {
    int32_t materialNumber;
    std::vector<std::string> selectionNames;  // empty: every polygon
};

// Applied first to last: a later entry wins where two cover a polygon.
using AssignmentList = std::vector<Assignment>;
// The list in force for one object, read only. During the walk it is a prefix of the walk's one
// list: the entries of the object's ancestors, then its own.
using AssignmentView = std::span<const Assignment>;

// "number [0x1F selection text]" records separated by 0x1E. Never fails; may throw std::bad_alloc.
AssignmentList ParseAssignmentString(const char* text);

}  // namespace vantrel

/*
 * Turns object paths, or the whole top level, into picks with their world matrices. PickByPath
 * goes down one level per path segment; where a segment matches nothing, Label and Listing spell
 * out the objects of that level for the message.
 */
#include "object_paths.h"

namespace extract {
namespace {

std::string Label(const standin::Object* o, size_t index) {
    return o->name ? "\"" + *o->name + "\"" : "#" + std::to_string(index);
}

std::string Listing(const standin::Object* first) {
    std::string list;
    size_t i = 0;
    for (const standin::Node* n = first; n; n = n->next, ++i) {
        // Reached only when a 13th object exists, so a level of exactly 12 is listed without the
        // ellipsis.
        if (i == 12) return list + ", …";
        list += (list.empty() ? "" : ", ") + Label(static_cast<const standin::Object*>(n), i);
    }
    return list.empty() ? "none" : list;
}

}  // namespace

// The pick must come in fresh: its line is appended to, not cleared, and after a failure it still
// holds the part of the path already walked.
bool PickByPath(const standin::Document& document, const std::string& path, Pick& pick, std::string& error) {
    std::vector<standin::PathSegment> segments;
    if (!standin::SplitObjectPath(path, segments, error)) return false;
    standin::Object* level = document.first;
    std::string walked;
    for (size_t s = 0; s < segments.size(); ++s) {
        standin::Object* found = standin::FindInLevel(level, segments[s]);
        if (!found) {
            const std::string where =
                walked.empty() ? "the document has no top-level object" : "\"" + walked + "\" has no child";
            const std::string what =
                segments[s].index ? "#" + std::to_string(*segments[s].index) : "\"" + segments[s].name + "\"";
            error = "no object \"" + path + "\": " + where + " " + what + " (" +
                    (walked.empty() ? "top level: " : "children: ") + Listing(level) + ")";
            return false;
        }
        // pick.world holds the parent's world matrix until this line, so for "A/B" the second step
        // composes A's local matrix, on the left, with B's.
        pick.world = s == 0 ? found->local : Compose(pick.world, found->local);
        pick.object = found;
        pick.line.push_back(found);
        walked += (walked.empty() ? "" : "/") + segments[s].name;
        level = found->down;
    }
    pick.path = path;
    return true;
}

std::vector<Pick> TopLevelPicks(const standin::Document& document) {
    std::vector<Pick> picks;
    SegmentNamer namer;
    for (standin::Node* n = document.first; n; n = n->next) {
        auto* o = static_cast<standin::Object*>(n);
        // With no ancestors, the local matrix is the world matrix and the line holds just the
        // object.
        picks.push_back({namer.Next(*o), o, o->local, {o}});
    }
    return picks;
}

}  // namespace extract

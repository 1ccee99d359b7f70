// Objects of a document named by their path, and the world matrices of the objects along it: the
// one path syntax of the stand-in host, its tools and its C API.
//
// A path is names separated by '/', from a top-level object down; "#N" stands for the N-th object
// (from 0) of its level, for unnamed objects or repeated names; a backslash takes the next
// character as it is ("\/", "\#", "\\"). Each name picks the first object of its level so named.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "standin.h"

namespace standin {

struct PathSegment {
    std::string name;             // unescaped
    std::optional<size_t> index;  // "#N"
    size_t end = 0;               // offset just past the segment in the path text
};

// The segments of a path; false, with a message, for a path that ends in a lone backslash.
bool SplitObjectPath(const std::string& path, std::vector<PathSegment>& segments, std::string& error);

// The object of the level starting at `first` that the segment picks, or null.
Object* FindInLevel(Object* first, const PathSegment& segment);

// The path segment that picks a name: '\\', '/' and a leading '#' escaped.
std::string EscapedName(const std::string& name);

// The path segments of the objects of one level, in order, each one that picks that object: its
// name, or "#N" when it has none or an earlier object of the level has the same name.
class SegmentNamer {
public:
    std::string Next(const Object& object);

private:
    size_t count_ = 0;
    std::unordered_set<std::string> seen_;
};

// The world matrix of a child: its parent's world matrix on the left, each product rounded on its
// own and the sums taken in the plug-in's order, so that an object gets the very matrix the
// plug-in's walk gives it.
Matrix Compose(const Matrix& parent, const Matrix& local);

}  // namespace standin

/*
 * Turns path text into objects and back. SplitObjectPath cuts the text into segments with the
 * escapes resolved, and FindInLevel picks the object for one segment among siblings, so a walk
 * down the tree alternates the two. SegmentNamer goes the other way and writes the segments for
 * one level, while Compose gives the world matrix for one step down.
 */
#include "scene_paths.h"

#include <charconv>

namespace standin {
namespace {

// "#N" with N all digits reads as an index, unless its '#' was escaped.
void ReadIndex(PathSegment& segment, bool literalHash) {
    if (literalHash || segment.name.size() < 2 || segment.name[0] != '#') return;
    size_t n = 0;
    const char* begin = segment.name.data() + 1;
    const char* end = segment.name.data() + segment.name.size();
    const auto [stop, ec] = std::from_chars(begin, end, n);
    // The digits must reach the end of the name and fit a size_t, or the segment stays a plain
    // name: "#12" gives index 12, "#12a" and "#-1" give none.
    if (ec == std::errc() && stop == end) segment.index = n;
}

}  // namespace

bool SplitObjectPath(const std::string& path, std::vector<PathSegment>& segments, std::string& error) {
    PathSegment current;
    bool escaped = false, literalHash = false;
    auto finish = [&](size_t end) {
        ReadIndex(current, literalHash);
        current.end = end;
        segments.push_back(std::move(current));
        // A moved-from optional still holds its value, so without a fresh segment the index of
        // "#2" would carry over to the next name.
        current = PathSegment{};
        literalHash = false;
    };
    for (size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (escaped) {
            if (current.name.empty() && c == '#') literalHash = true;
            current.name += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '/') {
            finish(i);
        } else {
            current.name += c;
        }
    }
    if (escaped) {
        error = "the object path \"" + path + "\" ends in a lone backslash";
        return false;
    }
    // Runs even when no text is left: an empty path gives one segment with an empty name, and "a/"
    // gives two segments.
    finish(path.size());
    return true;
}

Object* FindInLevel(Object* first, const PathSegment& segment) {
    size_t i = 0;
    for (Node* n = first; n; n = n->next, ++i) {
        auto* o = static_cast<Object*>(n);
        if (segment.index ? *segment.index == i : o->name == segment.name) return o;
    }
    return nullptr;
}

std::string EscapedName(const std::string& name) {
    std::string segment;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' || name[i] == '/' || (i == 0 && name[i] == '#')) segment += '\\';
        segment += name[i];
    }
    return segment;
}

std::string SegmentNamer::Next(const Object& object) {
    // Counts named objects too, so Next must be called for each object of the level in order: A,
    // unnamed, A gives "A", "#1", "#2".
    const size_t index = count_++;
    if (object.name && seen_.insert(*object.name).second) return EscapedName(*object.name);
    std::string segment = "#";  // appended, not concatenated: GCC 12 warns falsely about the latter
    segment += std::to_string(index);
    return segment;
}

Matrix Compose(const Matrix& parent, const Matrix& local) {
    const double* P = parent.v;
    const double* L = local.v;
    Matrix w;
    for (int k = 0; k < 3; ++k) {
        w.v[k] = ((P[k] + L[0] * P[3 + k]) + L[1] * P[6 + k]) + L[2] * P[9 + k];
        for (int axis = 1; axis <= 3; ++axis) {
            const double* a = L + 3 * axis;
            w.v[3 * axis + k] = (a[0] * P[3 + k] + a[1] * P[6 + k]) + a[2] * P[9 + k];
        }
    }
    return w;
}

}  // namespace standin

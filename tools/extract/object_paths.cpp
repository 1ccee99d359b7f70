#include "object_paths.h"

#include <charconv>
#include <optional>

namespace extract {
namespace {

struct Segment {
    std::string name;
    std::optional<size_t> index;  // "#N"
};

bool SplitPath(const std::string& path, std::vector<Segment>& segments, std::string& error) {
    Segment current;
    bool escaped = false, literalHash = false;
    auto finish = [&]() {
        if (!literalHash && current.name.size() > 1 && current.name[0] == '#') {
            size_t n = 0;
            const char* begin = current.name.data() + 1;
            const char* end = current.name.data() + current.name.size();
            const auto [stop, ec] = std::from_chars(begin, end, n);
            if (ec == std::errc() && stop == end) current.index = n;
        }
        segments.push_back(std::move(current));
        current = Segment{};
        literalHash = false;
    };
    for (char c : path) {
        if (escaped) {
            if (current.name.empty() && c == '#') literalHash = true;
            current.name += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '/') {
            finish();
        } else {
            current.name += c;
        }
    }
    if (escaped) {
        error = "the object path \"" + path + "\" ends in a lone backslash";
        return false;
    }
    finish();
    return true;
}

std::string Label(const standin::Object* o, size_t index) {
    return o->name ? "\"" + *o->name + "\"" : "#" + std::to_string(index);
}

std::string Listing(const standin::Object* first) {
    std::string list;
    size_t i = 0;
    for (const standin::Node* n = first; n; n = n->next, ++i) {
        if (i == 12) return list + ", …";
        list += (list.empty() ? "" : ", ") + Label(static_cast<const standin::Object*>(n), i);
    }
    return list.empty() ? "none" : list;
}

standin::Object* FindInChain(standin::Object* first, const Segment& segment) {
    size_t i = 0;
    for (standin::Node* n = first; n; n = n->next, ++i) {
        auto* o = static_cast<standin::Object*>(n);
        if (segment.index ? *segment.index == i : o->name == segment.name) return o;
    }
    return nullptr;
}

}  // namespace

standin::Matrix Compose(const standin::Matrix& parent, const standin::Matrix& local) {
    const double* P = parent.v;
    const double* L = local.v;
    standin::Matrix w;
    for (int k = 0; k < 3; ++k) {
        w.v[k] = ((P[k] + L[0] * P[3 + k]) + L[1] * P[6 + k]) + L[2] * P[9 + k];
        for (int axis = 1; axis <= 3; ++axis) {
            const double* a = L + 3 * axis;
            w.v[3 * axis + k] = (a[0] * P[3 + k] + a[1] * P[6 + k]) + a[2] * P[9 + k];
        }
    }
    return w;
}

bool PickByPath(const standin::Document& document, const std::string& path, Pick& pick, std::string& error) {
    std::vector<Segment> segments;
    if (!SplitPath(path, segments, error)) return false;
    standin::Object* level = document.first;
    std::string walked;
    for (size_t s = 0; s < segments.size(); ++s) {
        standin::Object* found = FindInChain(level, segments[s]);
        if (!found) {
            const std::string where = walked.empty() ? "the document has no top-level object" : "\"" + walked + "\" has no child";
            const std::string what = segments[s].index ? "#" + std::to_string(*segments[s].index) : "\"" + segments[s].name + "\"";
            error = "no object \"" + path + "\": " + where + " " + what + " (" + (walked.empty() ? "top level: " : "children: ") +
                    Listing(level) + ")";
            return false;
        }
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
        picks.push_back({namer.Next(*o), o, o->local, {o}});
    }
    return picks;
}

std::string SegmentNamer::Next(const standin::Object& object) {
    const size_t index = count_++;
    if (object.name && seen_.insert(*object.name).second) return EscapedName(*object.name);
    return "#" + std::to_string(index);
}

std::string EscapedName(const std::string& name) {
    std::string segment;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' || name[i] == '/' || (i == 0 && name[i] == '#')) segment += '\\';
        segment += name[i];
    }
    return segment;
}

}  // namespace extract

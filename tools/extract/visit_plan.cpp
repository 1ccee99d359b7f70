#include "visit_plan.h"

#include "scene_materials.h"
#include "vantrel/vantrel.h"

namespace extract {
namespace {

constexpr size_t kNoParent = static_cast<size_t>(-1);

// Paths are built only when needed: each object the walk takes is a node that knows its parent.
struct PathNode {
    size_t parent;
    std::string segment;
};

// One sibling chain being walked: the next object to take and what its objects inherit.
struct Frame {
    standin::Object* next;
    standin::Matrix parentWorld;
    std::optional<std::string> assignments;
    size_t parentNode;
    SegmentNamer namer;
};

class Planner {
public:
    Planner(const PlanSettings& settings, Plan& plan) : settings_(settings), plan_(plan) {}

    void WalkPick(const Pick& pick, size_t index, const std::optional<std::string>& assignments) {
        pick_ = index;
        nodes_.push_back({kNoParent, pick.path});
        VisitObject(*pick.object, pick.world, settings_.children, assignments, nodes_.size() - 1);
        while (!stack_.empty()) TakeNext();
    }

    // The records of the object's texture tags appended to the inherited string; problems are
    // noted with the object's path and stop the plan.
    std::optional<std::string> WithTags(const standin::Object& o, const std::optional<std::string>& inherited,
                                        const std::string& path) {
        std::vector<std::string> problems;
        const std::string records = TextureTagRecords(o, *settings_.table, problems);
        for (std::string& what : problems) plan_.problems.push_back({path, std::move(what)});
        if (!problems.empty()) stopped_ = true;
        if (records.empty()) return inherited;
        if (!inherited || inherited->empty()) return records;
        return *inherited + static_cast<char>(VANTREL_RECORD_SEPARATOR) + records;
    }

private:
    void VisitObject(standin::Object& o, const standin::Matrix& world, bool children,
                     const std::optional<std::string>& assignments, size_t node) {
        if (o.deformCache || o.cache) {
            nodes_.push_back({node, o.deformCache ? "#deformed" : "#cache"});
            Push(o.deformCache ? o.deformCache : o.cache, world, assignments, nodes_.size() - 1);
            return;
        }
        if (o.type == standin::type::PolygonObject && !stopped_)
            plan_.objects.push_back({Path(node), &o, world, assignments, pick_});
        if (children && o.down) Push(o.down, world, assignments, node);
    }

    void Push(standin::Object* first, const standin::Matrix& world, const std::optional<std::string>& assignments,
              size_t node) {
        stack_.push_back({first, world, assignments, node, SegmentNamer()});
    }

    void TakeNext() {
        Frame& frame = stack_.back();
        standin::Object* o = frame.next;
        if (o == nullptr) {
            stack_.pop_back();
            return;
        }
        frame.next = static_cast<standin::Object*>(o->next);
        nodes_.push_back({frame.parentNode, frame.namer.Next(*o)});
        const size_t node = nodes_.size() - 1;
        const std::optional<std::string> assignments =
            settings_.mapping ? WithTags(*o, frame.assignments, Path(node)) : frame.assignments;
        const standin::Matrix world = Compose(frame.parentWorld, o->local);
        VisitObject(*o, world, true, assignments, node);  // may grow the stack: frame is not used after this
    }

    std::string Path(size_t node) const {
        std::vector<const std::string*> segments;
        for (size_t n = node; n != kNoParent; n = nodes_[n].parent) segments.push_back(&nodes_[n].segment);
        std::string path;
        for (auto s = segments.rbegin(); s != segments.rend(); ++s) path += (path.empty() ? "" : "/") + **s;
        return path;
    }

    const PlanSettings& settings_;
    Plan& plan_;
    std::vector<PathNode> nodes_;
    std::vector<Frame> stack_;
    size_t pick_ = 0;
    bool stopped_ = false;
};

// The path of each object of the pick's line, from the top-level one down.
std::vector<std::string> LinePaths(const standin::Document& document, const Pick& pick) {
    std::vector<std::string> paths;
    const standin::Object* level = document.first;
    for (const standin::Object* member : pick.line) {
        SegmentNamer namer;
        std::string segment;
        for (const standin::Node* n = level; n; n = n->next) {
            segment = namer.Next(*static_cast<const standin::Object*>(n));
            if (n == member) break;
        }
        paths.push_back(paths.empty() ? segment : paths.back() + "/" + segment);
        level = member->down;
    }
    return paths;
}

}  // namespace

Plan PlanVisits(const standin::Document& document, const std::vector<Pick>& picks, const PlanSettings& settings) {
    Plan plan;
    plan.picksToVisit = picks.size();
    Planner planner(settings, plan);
    for (size_t i = 0; i < picks.size(); ++i) {
        std::optional<std::string> assignments = settings.assignments ? *settings.assignments : std::nullopt;
        if (!assignments && settings.mapping) {
            // A script sums up the picked object's and its ancestors' texture tags, top down.
            const std::vector<std::string> paths = LinePaths(document, picks[i]);
            const size_t known = plan.problems.size();
            assignments.emplace();
            for (size_t k = 0; k < picks[i].line.size(); ++k)
                assignments = planner.WithTags(*picks[i].line[k], assignments, paths[k]);
            if (plan.problems.size() > known && plan.picksToVisit == picks.size()) plan.picksToVisit = i;
        }
        plan.pickAssignments.push_back(assignments);
        planner.WalkPick(picks[i], i, assignments);
    }
    return plan;
}

}  // namespace extract

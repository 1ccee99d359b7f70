/*
 * Flattens the hierarchy under each pick into one list of nodes linked by parent index, and notes
 * which of them are polygon objects to visit. PlanVisits first settles a pick's own assignment
 * string, then has Planner walk everything below it with an explicit stack of sibling chains. The
 * tag problems met on the way share one count and one stop flag across the picks. PathOf and
 * AssignmentsOf later climb the parent links to rebuild a path or an inherited string.
 */
#include "visit_plan.h"

#include "scene_materials.h"
#include "vantrel/vantrel.h"

namespace extract {
namespace {

constexpr char kRecord = VANTREL_RECORD_SEPARATOR;

// One sibling chain being walked: the next object to take and what its objects inherit.
struct Frame {
    standin::Object* next;
    standin::Matrix parentWorld;
    size_t parentNode;
    SegmentNamer namer;
};

// Empty records add no separator, so an untagged object leaves no empty record in the list.
void AppendRecords(std::string& list, const std::string& records) {
    if (records.empty()) return;
    if (!list.empty()) list += kRecord;
    list += records;
}

class Planner {
public:
    Planner(const PlanSettings& settings, Plan& plan) : settings_(settings), plan_(plan) {}

    void WalkPick(const Pick& pick, size_t index) {
        pick_ = index;
        // The pick's node stays without records: its own tags are already in pickAssignments, and
        // AssignmentsOf would otherwise add them twice.
        plan_.nodes.push_back({kNoPlanParent, pick.path, {}});
        VisitObject(*pick.object, pick.world, settings_.children, plan_.nodes.size() - 1);
        while (!stack_.empty()) TakeNext();
    }

    // The records of the object's texture tags; problems are noted with the object's path (its
    // node, or the given path) and stop the plan.
    std::string TagRecords(const standin::Object& o, size_t node, const std::string& path = {}) {
        std::vector<std::string> problems;
        std::string records = TextureTagRecords(o, *settings_.table, problems);
        for (std::string& what : problems) {
            if (listed_ < kMaxListed)
                plan_.problems.push_back({path.empty() ? plan_.PathOf(node) : path, std::move(what)});
            // Counts past the cap too: with 130 problems, 100 are listed and CountUnlisted adds
            // one finding for the other 30.
            ++listed_;
        }
        // Never reset, so no polygon object of this or a later pick is planned any more, while the
        // walk goes on to collect nodes and problems.
        if (!problems.empty()) stopped_ = true;
        return records;
    }

    size_t ProblemCount() const { return listed_; }

    void CountUnlisted() {
        if (listed_ > kMaxListed)
            plan_.problems.push_back({"",
                                      "and " + std::to_string(listed_ - kMaxListed) +
                                          " more texture tags whose material has no usable number",
                                      listed_ - kMaxListed});
    }

private:
    void VisitObject(standin::Object& o, const standin::Matrix& world, bool children, size_t node) {
        if (o.deformCache || o.cache) {
            // A cache node has no records of its own, so it takes over its owner's tagged link.
            // The return below keeps the owner's own polygons and children out of the plan.
            plan_.nodes.push_back({node, o.deformCache ? "#deformed" : "#cache", {}, plan_.nodes[node].tagged});
            Push(o.deformCache ? o.deformCache : o.cache, world, plan_.nodes.size() - 1);
            return;
        }
        if (o.type == standin::type::PolygonObject && !stopped_) plan_.objects.push_back({node, &o, world, pick_});
        if (children && o.down) Push(o.down, world, node);
    }

    void Push(standin::Object* first, const standin::Matrix& world, size_t node) {
        stack_.push_back({first, world, node, SegmentNamer()});
    }

    void TakeNext() {
        Frame& frame = stack_.back();
        standin::Object* o = frame.next;
        if (o == nullptr) {
            stack_.pop_back();
            return;
        }
        // Advanced before the visit, so that the chain resumes at the next sibling once the chains
        // pushed above it are used up.
        frame.next = static_cast<standin::Object*>(o->next);
        plan_.nodes.push_back({frame.parentNode, frame.namer.Next(*o), {}});
        const size_t node = plan_.nodes.size() - 1;
        if (settings_.mapping) plan_.nodes[node].records = TagRecords(*o, node);
        PlanNode& made = plan_.nodes[node];
        // Parents are added before their children, so the parent's link is already final. If node
        // 1 has records and its child 2 has none, 2 points to 1.
        made.tagged = made.records.empty() ? plan_.nodes[made.parent].tagged : node;
        const standin::Matrix world = Compose(frame.parentWorld, o->local);
        VisitObject(*o, world, true, node);  // may grow the stack: frame is not used after this
    }

    const PlanSettings& settings_;
    Plan& plan_;
    std::vector<Frame> stack_;
    size_t pick_ = 0;
    size_t listed_ = 0;
    bool stopped_ = false;
};

// The path of each object of the pick's line, from the top-level one down.
std::vector<std::string> LinePaths(const standin::Document& document, const Pick& pick) {
    // Each level gets a fresh namer that is fed the siblings from the first up to the member, as
    // TakeNext does, so both name an object alike.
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

std::string Plan::PathOf(size_t node) const {
    std::vector<const std::string*> segments;
    for (size_t n = node; n != kNoPlanParent; n = nodes[n].parent) segments.push_back(&nodes[n].segment);
    std::string path;
    for (auto s = segments.rbegin(); s != segments.rend(); ++s) path += (path.empty() ? "" : "/") + **s;
    return path;
}

std::optional<std::string> Plan::AssignmentsOf(const PlannedObject& object) const {
    std::vector<const std::string*> below;
    // Hops from one node with records to the next above it. A pick never has records, so each node
    // reached here has a valid parent.
    for (size_t n = nodes[object.node].tagged; n != kNoPlanParent; n = nodes[nodes[n].parent].tagged)
        below.push_back(&nodes[n].records);
    std::optional<std::string> list = pickAssignments[object.pick];
    if (below.empty()) return list;
    if (!list) list.emplace();
    for (auto r = below.rbegin(); r != below.rend(); ++r) AppendRecords(*list, **r);
    return list;
}

Plan PlanVisits(const standin::Document& document, const std::vector<Pick>& picks, const PlanSettings& settings) {
    Plan plan;
    plan.picksToVisit = picks.size();
    Planner planner(settings, plan);
    for (size_t i = 0; i < picks.size(); ++i) {
        std::optional<std::string> assignments = settings.assignments ? *settings.assignments : std::nullopt;
        if (!assignments && settings.mapping) {
            // A script sums up the picked object's and its ancestors' texture tags, top down.
            const std::vector<std::string> paths = LinePaths(document, picks[i]);
            const size_t known = planner.ProblemCount();
            assignments.emplace();
            for (size_t k = 0; k < picks[i].line.size(); ++k)
                AppendRecords(*assignments, planner.TagRecords(*picks[i].line[k], 0, paths[k]));
            // Only the first failing pick sets this: if the second of three fails, it becomes 1
            // and a later failure leaves it alone.
            if (planner.ProblemCount() > known && plan.picksToVisit == picks.size()) plan.picksToVisit = i;
        }
        plan.pickAssignments.push_back(assignments);
        planner.WalkPick(picks[i], i);
    }
    planner.CountUnlisted();
    return plan;
}

}  // namespace extract

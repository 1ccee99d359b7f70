#include "batch_run.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "geometry.h"

namespace extract {
namespace {

int32_t RequestFlags(const Options& o) {
    return (o.uvs ? VANTREL_REQUEST_UVS : 0) | (o.normals ? VANTREL_REQUEST_NORMALS : 0) |
           (o.colours ? VANTREL_REQUEST_COLOURS : 0);
}

// The status word as a problem of the visit that set it.
void NoteStatusProblem(Run& run, uint32_t status, const std::string& object) {
    std::string what = "the batch stopped with status " + StatusText(status);
    if (status & VANTREL_STATUS_OUT_OF_MEMORY) what += "; the host allocator refused to grow an output array";
    if (status & VANTREL_STATUS_UV_TAG_SHORT)
        what += "; a texture-coordinate tag holds fewer entries than its object has polygons";
    if (status & VANTREL_STATUS_TOO_MANY_POINTS)
        what += "; the batch would hold more points than 32-bit corner indices reach";
    if (status & VANTREL_STATUS_MATERIAL_UNMAPPED)
        what += "; a texture tag's material has no number in the material table";
    run.problems.push_back({object, what});
}

// What the host answers the plug-in about an object: the counts it goes by.
int32_t PointCount(const standin::Object& o) {
    if (!o.points || o.points->empty()) return 0;  // no point data: the plug-in skips the object
    return o.pointCountOverride.value_or(static_cast<int32_t>(o.points->size()));
}
int32_t PolygonCount(const standin::Object& o) {
    if (!o.polygons || o.polygons->empty()) return 0;
    return o.polygonCountOverride.value_or(static_cast<int32_t>(o.polygons->size()));
}
const standin::Tag* FirstTag(const standin::Object& o, int32_t type) {
    for (const standin::Node* t = o.firstTag; t; t = t->next)
        if (t->type == type) return static_cast<const standin::Tag*>(t);
    return nullptr;
}

// Why the plug-in finds no usable normals on the object, or "".
std::string NormalsUnusable(const standin::Object& o) {
    const standin::Tag* tag = FirstTag(o, standin::type::NormalTag);
    if (tag == nullptr) return "it has no normal tag";
    if (!tag->hasData || tag->raw.empty()) return "its normal tag has no data";
    const int64_t bytes = static_cast<int64_t>(tag->entryCountOverride.value_or(tag->entryCount)) * tag->entrySize;
    const int64_t needed = static_cast<int64_t>(PolygonCount(o)) * 24;
    if (bytes != needed)
        return "its normal tag holds " + std::to_string(bytes) + " bytes where its " + std::to_string(PolygonCount(o)) +
               " polygons need " + std::to_string(needed);
    return {};
}

// The planned objects the plug-in extracted: in the walk's order those with points, as many as it
// counted (the first problem ends the batch, so no later object was counted).
std::vector<const PlannedObject*> ExtractedObjects(const Plan& plan, uint32_t objectCount) {
    std::vector<const PlannedObject*> extracted;
    for (const PlannedObject& p : plan.objects) {
        if (extracted.size() == objectCount) break;
        if (PointCount(*p.object) > 0) extracted.push_back(&p);
    }
    return extracted;
}

// The path table's entry of each plan node, made for a node when first asked for, after the
// entries of its ancestors.
class PlanPaths {
public:
    PlanPaths(const Plan& plan, PathTable& table) : plan_(plan), table_(table), entries_(plan.nodes.size(), kNone) {}

    size_t EntryOf(size_t node) {
        std::vector<size_t> missing;
        for (size_t n = node; n != kNoPlanParent && entries_[n] == kNone; n = plan_.nodes[n].parent)
            missing.push_back(n);
        for (auto n = missing.rbegin(); n != missing.rend(); ++n) {
            const size_t parent = plan_.nodes[*n].parent;
            entries_[*n] =
                table_.Add(parent == kNoPlanParent ? PathTable::kTop : entries_[parent], plan_.nodes[*n].segment);
        }
        return entries_[node];
    }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    const Plan& plan_;
    PathTable& table_;
    std::vector<size_t> entries_;
};

constexpr const char* kNoUvTag = "it has no texture-coordinate tag, so its UVs are zeros";

// Objects without polygons have no corners, so neither normals nor UVs are asked of them.
void NoteLostChannels(Run& run, const Options& o, const Plan& plan) {
    const std::vector<const PlannedObject*> extracted = ExtractedObjects(plan, run.record.objectCount);
    if (o.normals && run.record.normalsOk == 0)
        for (const PlannedObject* p : extracted) {
            if (PolygonCount(*p->object) <= 0) continue;
            if (const std::string why = NormalsUnusable(*p->object); !why.empty()) {
                run.notes.push_back({plan.PathOf(p->node), why + ", so the batch has no normals"});
                break;  // the plug-in looks at no later object's normals
            }
        }
    if (!o.uvs) return;
    size_t withoutUvs = 0;
    for (const PlannedObject* p : extracted)
        if (PolygonCount(*p->object) > 0 && FirstTag(*p->object, standin::type::UvwTag) == nullptr &&
            ++withoutUvs <= kMaxListed)
            run.notes.push_back({plan.PathOf(p->node), kNoUvTag});
    if (withoutUvs > kMaxListed)
        run.notes.push_back({"",
                             "and " + std::to_string(withoutUvs - kMaxListed) +
                                 " more objects without a texture-coordinate tag, whose UVs are zeros",
                             withoutUvs - kMaxListed, kNoUvTag});
}

bool Mirrors(const standin::Matrix& m) {
    const double* a = m.v + 3;
    const double* b = m.v + 6;
    const double* c = m.v + 9;
    const double determinant =
        (a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2])) + a[2] * (b[0] * c[1] - b[1] * c[0]);
    return determinant < 0;
}

// What one visit added and the planned objects it reached, in the walk's order.
struct VisitSpan {
    ObjectRange range;
    std::vector<const PlannedObject*> objects;
    uint32_t extracted = 0;  // how many objects the plug-in counted in the visit
};

// Per polygon, whether its object's world matrix mirrors. The planned objects of a visit give
// each object's share of the visit's polygons; where their counts do not add up to what the
// visit appended, the visit's own matrix stands for all of its polygons.
std::vector<uint8_t> MirroredPolygons(const std::vector<VisitSpan>& spans, int64_t polygons) {
    std::vector<uint8_t> mirrored(static_cast<size_t>(std::max<int64_t>(polygons, 0)), 0);
    auto mark = [&](int64_t from, int64_t count, bool value) {
        for (int64_t p = std::max<int64_t>(from, 0); p < std::min(from + count, polygons); ++p)
            mirrored[static_cast<size_t>(p)] = value;
    };
    for (const VisitSpan& span : spans) {
        // The objects the plug-in extracted: those with points, as many as it counted.
        std::vector<const PlannedObject*> extracted;
        int64_t planned = 0;
        for (const PlannedObject* p : span.objects)
            if (PointCount(*p->object) > 0 && extracted.size() < span.extracted) {
                extracted.push_back(p);
                planned += PolygonCount(*p->object);
            }
        if (planned != span.range.polygonCount) {
            mark(span.range.polygonOffset, span.range.polygonCount, span.range.mirrored);
            continue;
        }
        int64_t at = span.range.polygonOffset;
        for (const PlannedObject* p : extracted) {
            mark(at, PolygonCount(*p->object), Mirrors(p->world));
            at += PolygonCount(*p->object);
        }
    }
    return mirrored;
}

// A run that extracts nothing writes files without geometry; say so rather than end silently.
void NoteNothingExtracted(Run& run) {
    if (run.record.objectCount == 0 && run.record.status == 0)
        run.notes.push_back({"", "nothing was extracted: no visited object is a polygon object with points"});
}

}  // namespace

Run RunBatch(standin::Plugin& plugin, const Options& o, const std::vector<MaterialEntry>& table,
             const std::vector<Pick>& picks, const Plan& plan) {
    Run run;
    run.input = o.input;
    run.requestFlags = RequestFlags(o);
    run.vectorWidth = standin::PluginVectorWidth();
    run.mapping = o.mapping;
    run.problems = plan.problems;
    const std::string tableString = MaterialTableString(o.defaultMaterial, table);
    const auto start = std::chrono::steady_clock::now();
    plugin.Begin(run.requestFlags, o.mapping ? tableString.c_str() : nullptr);
    std::vector<VisitSpan> spans;
    VantrelResultRecord before{};
    plugin.Result(&before);
    auto visit = [&](size_t path, standin::Object* object, const standin::Matrix& world, bool children,
                     const std::optional<std::string>& assignments, std::vector<const PlannedObject*> reached) {
        const int32_t code = plugin.Visit(standin::host().Wrap(object), world.v, children ? 1 : 0,
                                          assignments ? assignments->c_str() : nullptr);
        VantrelResultRecord after{};
        plugin.Result(&after);
        run.visits.push_back({path, code});
        if (after.objectCount != before.objectCount || after.totalPoints != before.totalPoints) {
            spans.push_back(
                {RangeBetween(path, before, after), std::move(reached), after.objectCount - before.objectCount});
            spans.back().range.mirrored = Mirrors(world);
        }
        if (after.status != 0 && before.status == 0) NoteStatusProblem(run, after.status, run.paths.Full(path));
        before = after;
    };
    // Every pick that can be visited, or with --split every planned object on its own; the
    // inherited strings are put together one visit at a time.
    if (o.split) {
        PlanPaths paths(plan, run.paths);
        for (const PlannedObject& p : plan.objects)
            visit(paths.EntryOf(p.node), p.object, p.world, false, plan.AssignmentsOf(p), {&p});
    } else {
        std::vector<std::vector<const PlannedObject*>> reached(plan.picksToVisit);
        for (const PlannedObject& p : plan.objects)
            if (p.pick < reached.size()) reached[p.pick].push_back(&p);
        for (size_t i = 0; i < plan.picksToVisit; ++i)
            visit(run.paths.Add(PathTable::kTop, picks[i].path), picks[i].object, picks[i].world, o.children,
                  plan.pickAssignments[i], std::move(reached[i]));
    }
    run.record = before;
    run.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.arrays = ConsistentArrays(run.record);
    std::vector<ObjectRange> ranges;
    for (const VisitSpan& span : spans) ranges.push_back(span.range);
    run.ranges = ClipRanges(ranges, run.arrays);
    run.mirroredPolygons = MirroredPolygons(spans, run.arrays.polygons);
    NoteLostChannels(run, o, plan);
    NoteNothingExtracted(run);
    return run;
}

void UseUnitNormals(Run& run) {
    Extracted& e = run.arrays;
    if (e.normals == nullptr) return;
    run.unitNormals.assign(e.normals, e.normals + 3 * e.corners);
    for (int64_t k = 0; k < e.corners; ++k) {
        float* n = run.unitNormals.data() + 3 * k;
        const std::array<float, 3> unit = UnitLength(n);
        std::copy(unit.begin(), unit.end(), n);
    }
    e.normals = run.unitNormals.data();
}

}  // namespace extract

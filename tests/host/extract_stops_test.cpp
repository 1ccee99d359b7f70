// The first problem ends the batch: which arrays grew, which status bit is set and whether the
// object was counted, for every stop of a polygon object and of its colour step, driven through
// the host allocator's fault injection; later visits of a stopped batch append nothing.
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/plugin_fixture.h"
#include "host/reference.h"

namespace vantrel_test {
namespace {

using ref::SameBits;
using standin::Object;
using standin::Polygon;
using standin::PolygonUvw;
using standin::Vec3;

constexpr uint32_t kOutOfMemory = VANTREL_STATUS_OUT_OF_MEMORY;

// Everything a batch reported, copied out while the addresses are valid.
struct Snapshot {
    VantrelResultRecord r{};
    std::vector<float> positions, colours, normals, uvs;
    std::vector<int16_t> materials;
    std::vector<uint8_t> counts;
    std::vector<uint32_t> indices;
};

// Copies what the counts say is complete. Corner counts and indices only of a batch without a
// problem: after a failed count or index append the other one's new entries are never written.
Snapshot Take(const VantrelResultRecord& r) {
    Snapshot s;
    s.r = r;
    if (r.positionData) s.positions.assign(r.positionData, r.positionData + 3 * r.totalPoints);
    if (r.colourPoints) s.colours.assign(r.colourData, r.colourData + 4 * r.colourPoints);
    if (r.normalCorners) s.normals.assign(r.normalData, r.normalData + 3 * r.normalCorners);
    if (r.uvCorners) s.uvs.assign(r.uvData, r.uvData + 2 * r.uvCorners);
    if (r.materialPolygons) s.materials.assign(r.materialData, r.materialData + r.materialPolygons);
    if (r.status == 0) {
        s.counts.assign(r.cornerCountData, r.cornerCountData + r.totalPolygons);
        s.indices.assign(r.cornerPointIndexData, r.cornerPointIndexData + r.totalCorners);
    }
    return s;
}

template <class T>
bool IsPrefix(const std::vector<T>& part, const std::vector<T>& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

bool IsPrefixBits(const std::vector<float>& part, const std::vector<float>& whole) {
    if (part.size() > whole.size()) return false;
    return SameBits(part.data(),
                    std::vector<float>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(part.size())));
}

class ExtractStops : public PluginTest {
protected:
    // A polygon object with every channel: per-point colours, normals, texture coordinates.
    Object* Full(int points, std::vector<Polygon> polygons, float colour) {
        std::vector<Vec3> p;
        for (int i = 0; i < points; ++i) p.push_back({0.5 * i, 1.0 + i, -0.25 * i});
        Object* o = scene().NewPolygonObject(p, polygons);
        scene().AddColourTag(o, true, std::vector<float>(4 * static_cast<size_t>(points), colour));
        const auto n = static_cast<int32_t>(polygons.size());
        scene().AddNormalTag(o, std::vector<int16_t>(12 * polygons.size(), 16000), n, 24);
        PolygonUvw uvw{};
        for (int i = 0; i < 12; ++i) uvw.v[i] = 0.125 * i;
        scene().AddUvwTag(o, std::vector<PolygonUvw>(polygons.size(), uvw));
        return o;
    }

    static standin::Tag* UvTag(Object* o) {
        for (standin::Node* t = o->firstTag; t != nullptr; t = t->next)
            if (t->type == standin::type::UvwTag) return static_cast<standin::Tag*>(t);
        return nullptr;
    }

    // A fresh batch (no memory kept from before) with every channel and material mapping.
    Snapshot Run(Object* root, int64_t failAt = 0) {
        plugin->Release();
        if (failAt > 0) standin::host().FailReallocAt(failAt);
        EXPECT_EQ(plugin->Begin(kAllChannels, "0"), 4);
        EXPECT_EQ(Visit(root, Identity(), true), 1);
        standin::host().ClearFaults();
        return Take(Result());
    }

    // A visit of a stopped batch: it appends nothing, asks the allocator nothing and walks nothing.
    void ExpectStoppedVisitChangesNothing(Object* object) {
        const VantrelResultRecord before = Result();
        const int64_t reallocs = standin::host().Alloc().reallocCalls;
        standin::host().ResetCallCounts();
        EXPECT_EQ(Visit(object, Identity(), true), 1);
        const VantrelResultRecord after = Result();
        EXPECT_EQ(standin::host().Alloc().reallocCalls, reallocs);
        EXPECT_EQ(standin::host().Calls(standin::Fn::GetDeformCache), 0) << "the walk must not start";
        EXPECT_EQ(standin::host().Calls(standin::Fn::ObjectGetDataR), 0);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    }
};

// One polygon object with every channel: the k-th growth of a fresh batch fails in the fixed
// order positions, colours, material numbers, corner counts, corner indices, normals, uvs.
TEST_F(ExtractStops, EachFailedGrowthLeavesExactlyTheStepsBeforeIt) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* first = Full(5, {{0, 1, 2, 3}, {1, 2, 3, 4}}, 0.5f);
    Object* second = Full(3, {{0, 1, 2, 2}}, 0.25f);
    scene().AddChild(root, first);
    scene().AddChild(root, second);
    const Snapshot clean = Run(root);
    ASSERT_EQ(clean.r.status, 0u);
    ASSERT_EQ(clean.r.objectCount, 2u);

    struct Row {
        const char* failing;
        int64_t points, polygons, corners;
        bool positions, colours, materials, counts, indices, normals, uvs;
    };
    const Row rows[] = {
        {"positions", 0, 0, 0, false, false, false, false, false, false, false},
        {"colours", 5, 0, 0, true, false, false, false, false, false, false},
        {"material numbers", 5, 0, 0, true, true, false, false, false, false, false},
        {"corner counts", 5, 0, 8, true, true, true, false, true, false, false},
        {"corner indices", 5, 2, 0, true, true, true, true, false, false, false},
        {"normals", 5, 2, 8, true, true, true, true, true, false, false},
        {"uvs", 5, 2, 8, true, true, true, true, true, true, false},
    };
    for (size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        const Snapshot s = Run(root, static_cast<int64_t>(k + 1));
        const VantrelResultRecord& r = s.r;
        EXPECT_EQ(r.status, kOutOfMemory) << row.failing;
        EXPECT_EQ(r.objectCount, 1u) << row.failing << ": counted once it passed its checks";
        EXPECT_EQ(r.totalPoints, row.points) << row.failing;
        EXPECT_EQ(r.totalPolygons, row.polygons) << row.failing;
        EXPECT_EQ(r.totalCorners, row.corners) << row.failing;
        EXPECT_EQ(r.positionData != nullptr, row.positions) << row.failing;
        EXPECT_EQ(r.colourData != nullptr, row.colours) << row.failing;
        EXPECT_EQ(r.materialData != nullptr, row.materials) << row.failing;
        EXPECT_EQ(r.cornerCountData != nullptr, row.counts) << row.failing;
        EXPECT_EQ(r.cornerPointIndexData != nullptr, row.indices) << row.failing;
        EXPECT_EQ(r.normalData != nullptr, row.normals) << row.failing;
        EXPECT_EQ(r.uvData != nullptr, row.uvs) << row.failing;
        EXPECT_EQ(r.colourPoints, row.colours ? 5 : 0) << row.failing;
        EXPECT_EQ(r.materialPolygons, row.materials && row.counts ? 2 : 0) << row.failing;
        EXPECT_EQ(r.normalCorners, row.normals ? 8 : 0) << row.failing;
        EXPECT_EQ(r.uvCorners, 0) << row.failing;
        // What was written before the stop is what a clean run writes.
        EXPECT_TRUE(IsPrefixBits(s.positions, clean.positions)) << row.failing;
        EXPECT_TRUE(IsPrefixBits(s.colours, clean.colours)) << row.failing;
        EXPECT_TRUE(IsPrefixBits(s.normals, clean.normals)) << row.failing;
        if (row.counts && row.indices) {
            EXPECT_EQ(std::vector<uint8_t>(r.cornerCountData, r.cornerCountData + 2),
                      std::vector<uint8_t>(clean.counts.begin(), clean.counts.begin() + 2));
            EXPECT_EQ(std::vector<uint32_t>(r.cornerPointIndexData, r.cornerPointIndexData + 8),
                      std::vector<uint32_t>(clean.indices.begin(), clean.indices.begin() + 8));
        }
        ExpectStoppedVisitChangesNothing(second);
    }
}

// Whichever growth fails, the batch stops with the out-of-memory bit alone, stays readable, keeps
// what it wrote, and gives every block back; past the last growth the batch completes.
TEST_F(ExtractStops, FailingEveryGrowthInTurnKeepsTheBatchConsistent) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* plain = scene().NewPolygonObject({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{0, 1, 2, 2}});
    Object* tagged = Full(6, {{0, 1, 2, 3}, {2, 3, 4, 5}, {5, 4, 3, 3}}, 0.75f);
    Object* generator = scene().NewObject(standin::type::NullObject);
    scene().SetCache(generator, Full(20, std::vector<Polygon>(30, Polygon{0, 5, 10, 15}), 0.125f));
    Object* cornerColoured = scene().NewPolygonObject(std::vector<Vec3>(4, Vec3{1, 1, 1}), {{0, 1, 2, 3}});
    scene().AddColourTag(cornerColoured, false, std::vector<float>(16, 0.5f));
    scene().AddNormalTag(cornerColoured, std::vector<int16_t>(12, -300), 1, 24);
    scene().AddNormalTag(plain, std::vector<int16_t>(12, 300), 1, 24);
    for (Object* o : {plain, tagged, generator, cornerColoured}) scene().AddChild(root, o);

    const int64_t blocksBefore = standin::host().Alloc().liveBlocks;
    const int64_t reallocsBefore = standin::host().Alloc().reallocCalls;
    const Snapshot clean = Run(root);
    const int64_t growths = standin::host().Alloc().reallocCalls - reallocsBefore;
    ASSERT_EQ(clean.r.status, 0u);
    ASSERT_EQ(clean.r.objectCount, 4u);
    ASSERT_GT(growths, 10);

    for (int64_t k = 1; k <= growths + 1; ++k) {
        const Snapshot s = Run(root, k);
        const VantrelResultRecord& r = s.r;
        if (k > growths) {
            EXPECT_EQ(r.status, 0u) << "past the last growth";
            break;
        }
        EXPECT_EQ(r.status, kOutOfMemory) << "growth " << k;
        EXPECT_LE(r.objectCount, clean.r.objectCount) << "growth " << k;
        EXPECT_LE(r.totalPoints, clean.r.totalPoints) << "growth " << k;
        EXPECT_TRUE(IsPrefixBits(s.positions, clean.positions)) << "growth " << k;
        EXPECT_TRUE(IsPrefixBits(s.colours, clean.colours)) << "growth " << k;
        EXPECT_TRUE(IsPrefixBits(s.normals, clean.normals)) << "growth " << k;
        EXPECT_TRUE(IsPrefixBits(s.uvs, clean.uvs)) << "growth " << k;
        EXPECT_TRUE(IsPrefix(s.materials, clean.materials)) << "growth " << k;
        ExpectStoppedVisitChangesNothing(plain);
        plugin->Release();
        EXPECT_EQ(standin::host().Alloc().liveBlocks, blocksBefore) << "growth " << k;
    }
}

TEST_F(ExtractStops, EveryGrowthFailingFromTheKthOnStopsAtTheKth) {
    Object* root = scene().NewObject(standin::type::NullObject);
    scene().AddChild(root, Full(5, {{0, 1, 2, 3}}, 0.5f));
    scene().AddChild(root, Full(40, std::vector<Polygon>(20, Polygon{0, 1, 2, 3}), 0.5f));
    for (int64_t k = 1; k <= 14; ++k) {
        plugin->Release();
        standin::host().FailReallocFrom(k);
        ASSERT_EQ(plugin->Begin(kAllChannels, "0"), 4);
        const int64_t before = standin::host().Alloc().reallocCalls;
        ASSERT_EQ(Visit(root, Identity(), true), 1);
        const VantrelResultRecord r = Result();
        standin::host().ClearFaults();
        EXPECT_EQ(r.status, kOutOfMemory) << "from growth " << k;
        // Nothing is asked for after the failure, but for the corner indices, which are grown
        // even when the corner counts (growths 4 and 11) could not be.
        const int64_t indicesAfterCounts = k == 4 || k == 11 ? 1 : 0;
        EXPECT_EQ(standin::host().Alloc().reallocCalls - before, k + indicesAfterCounts) << "from growth " << k;
        ExpectStoppedVisitChangesNothing(root);
    }
}

// The colour step appends the white for earlier points and then the object's own entries; when
// the second append fails, the first stays.
TEST_F(ExtractStops, ColourStepKeepsTheWhiteFillWhenItsOwnAppendFails) {
    Object* root = scene().NewObject(standin::type::NullObject);
    scene().AddChild(root, scene().NewPolygonObject(std::vector<Vec3>(3), {}));
    Object* tagged = scene().NewPolygonObject(std::vector<Vec3>(2), {});
    scene().AddColourTag(tagged, true, std::vector<float>(8, 0.5f));
    scene().AddChild(root, tagged);
    // Growths of a fresh batch: positions of both (one block), the white for three points (room
    // for 16 floats), then this object's 8 floats, which do not fit.
    const Snapshot fillFails = Run(root, 2);
    EXPECT_EQ(fillFails.r.status, kOutOfMemory);
    EXPECT_EQ(fillFails.r.totalPoints, 5);
    EXPECT_EQ(fillFails.r.objectCount, 2u);
    EXPECT_EQ(fillFails.r.colourData, nullptr);

    const Snapshot ownFails = Run(root, 3);
    const VantrelResultRecord& r = ownFails.r;
    EXPECT_EQ(r.status, kOutOfMemory);
    EXPECT_EQ(r.totalPoints, 5);
    EXPECT_EQ(r.objectCount, 2u);
    EXPECT_EQ(r.colourPoints, 0) << "12 floats for 5 points";
    ASSERT_NE(r.colourData, nullptr);
    EXPECT_TRUE(SameBits(r.colourData, std::vector<float>(12, 1.0f)));

    EXPECT_EQ(Run(root).r.colourPoints, 5);
}

TEST_F(ExtractStops, AShortTextureCoordinateTagStopsTheBatchBeforeTheObject) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* before = Full(3, {{0, 1, 2, 2}}, 0.5f);
    Object* shortTag = Full(4, {{0, 1, 2, 3}, {0, 1, 2, 2}}, 0.5f);
    standin::Tag* uvTag = UvTag(shortTag);
    scene().AddUvwTag(shortTag, {});  // a second, empty one: only the first counts
    Object* after = Full(3, {{0, 1, 2, 2}}, 0.5f);
    for (Object* o : {before, shortTag, after}) scene().AddChild(root, o);
    uvTag->entryCountOverride = 1;

    const Snapshot s = Run(root);
    EXPECT_EQ(s.r.status, static_cast<uint32_t>(VANTREL_STATUS_UV_TAG_SHORT));
    EXPECT_EQ(s.r.objectCount, 1u) << "the short object is not counted";
    EXPECT_EQ(s.r.totalPoints, 3);
    EXPECT_EQ(s.r.totalPolygons, 1);
    EXPECT_EQ(s.r.uvCorners, 3);
    EXPECT_EQ(s.r.colourPoints, 3);
    ExpectStoppedVisitChangesNothing(after);

    // As many entries as polygons, or more, pass.
    for (int32_t entries : {2, 3}) {
        uvTag->entryCountOverride = entries;
        const Snapshot passing = Run(root);
        EXPECT_EQ(passing.r.status, 0u) << entries << " entries";
        EXPECT_EQ(passing.r.objectCount, 3u) << entries << " entries";
    }
    // Without texture coordinates asked for, the tag is not looked at.
    uvTag->entryCountOverride = 0;
    plugin->Release();
    ASSERT_EQ(plugin->Begin(VANTREL_REQUEST_NORMALS | VANTREL_REQUEST_COLOURS, "0"), 4);
    ASSERT_EQ(Visit(root, Identity(), true), 1);
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.objectCount, 3u);
}

// After the first problem the walk takes no further sibling, of this level or any above: a later
// object whose texture tag has no number would otherwise add its own bit.
TEST_F(ExtractStops, TheWalkTakesNoObjectAfterTheFirstProblem) {
    struct Case {
        const char* what;
        int64_t failAt;
        bool shortUvTag;
        uint32_t status;
    };
    const Case cases[] = {
        {"out of memory", 1, false, kOutOfMemory},
        {"out of memory in the corner indices", 4, false, kOutOfMemory},
        {"short texture coordinate tag", 0, true, static_cast<uint32_t>(VANTREL_STATUS_UV_TAG_SHORT)},
    };
    for (const Case& c : cases) {
        Object* root = scene().NewObject(standin::type::NullObject);
        Object* parent = scene().NewObject(standin::type::NullObject);
        Object* failing = scene().NewPolygonObject(std::vector<Vec3>(3), {{0, 1, 2, 2}});
        if (c.shortUvTag) scene().AddUvwTag(failing, {});
        Object* laterSibling = scene().NewPolygonObject(std::vector<Vec3>(3), {{0, 1, 2, 2}});
        Object* parentsSibling = scene().NewPolygonObject(std::vector<Vec3>(3), {{0, 1, 2, 2}});
        for (Object* later : {laterSibling, parentsSibling})
            scene().AddTextureTag(later, scene().NewMaterial("Nowhere"), std::nullopt);
        scene().AddChild(root, parent);
        scene().AddChild(parent, failing);
        scene().AddChild(parent, laterSibling);
        scene().AddChild(root, parentsSibling);
        const Snapshot s = Run(root, c.failAt);
        EXPECT_EQ(s.r.status, c.status) << c.what;
        EXPECT_LE(s.r.objectCount, 1u) << c.what;
    }
}

// A small object into arrays an earlier batch left with room for its points and its corners: only
// its material numbers must grow. When they cannot, it stops as in fresh arrays, its positions
// appended and no corners; when they can, it gives what a fresh batch gives.
TEST_F(ExtractStops, SmallObjectInKeptArraysStopsAtItsMaterialNumbersAsInFreshOnes) {
    std::vector<Vec3> many;
    for (int i = 0; i < 64; ++i) many.push_back({0.5 * i, 0.25, 1.0});
    std::vector<Polygon> quads;
    for (int32_t i = 0; i + 3 < 64; i += 2) quads.push_back({i, i + 1, i + 2, i + 3});
    Object* large = scene().NewPolygonObject(many, quads);
    Object* small =
        scene().NewPolygonObject({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {-1, 0.5, 2}}, {{0, 1, 2, 3}, {1, 2, 3, 3}});
    const standin::Matrix world = {{1.5, -2.25, 3.125, 0.8, 0.6, 0.1, -0.6, 0.8, 0.2, 0.05, -0.1, 1.9}};
    const auto smallAfterLarge = [&](int64_t failAt) {
        plugin->Release();
        EXPECT_EQ(plugin->Begin(0, nullptr), 4);
        EXPECT_EQ(Visit(large, Identity()), 1);
        EXPECT_EQ(Result().status, 0u);
        EXPECT_EQ(plugin->Begin(0, "0"), 4);  // keeps the blocks; the material numbers have none
        if (failAt > 0) standin::host().FailReallocAt(failAt);
        EXPECT_EQ(Visit(small, world), 1);
        standin::host().ClearFaults();
        return Take(Result());
    };
    plugin->Release();
    ASSERT_EQ(plugin->Begin(0, "0"), 4);
    ASSERT_EQ(Visit(small, world), 1);
    const Snapshot fresh = Take(Result());
    ASSERT_EQ(fresh.r.status, 0u);

    const Snapshot kept = smallAfterLarge(0);
    EXPECT_EQ(kept.r.status, 0u);
    ASSERT_EQ(kept.positions.size(), fresh.positions.size());
    EXPECT_TRUE(SameBits(kept.positions.data(), fresh.positions));
    EXPECT_EQ(kept.counts, fresh.counts);
    EXPECT_EQ(kept.indices, fresh.indices);
    EXPECT_EQ(kept.materials, fresh.materials);

    const Snapshot failed = smallAfterLarge(1);
    EXPECT_EQ(failed.r.status, kOutOfMemory);
    EXPECT_EQ(failed.r.objectCount, 1u);
    ASSERT_EQ(failed.r.totalPoints, 4);
    EXPECT_TRUE(SameBits(failed.positions.data(), fresh.positions));
    EXPECT_EQ(failed.r.totalPolygons, 0);
    EXPECT_EQ(failed.r.totalCorners, 0);
    EXPECT_EQ(failed.r.materialPolygons, 0);
}

TEST_F(ExtractStops, ProblemBitsStayUntilTheNextBeginAndAddNoOthers) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* shortTag = scene().NewPolygonObject(std::vector<Vec3>(3), {{0, 1, 2, 2}});
    scene().AddUvwTag(shortTag, {});
    scene().AddChild(root, shortTag);
    Object* unmapped = scene().NewPolygonObject(std::vector<Vec3>(3), {{0, 1, 2, 2}});
    scene().AddTextureTag(unmapped, scene().NewMaterial("Nowhere"), std::nullopt);
    Object* holder = scene().NewObject(standin::type::NullObject);
    scene().AddChild(holder, unmapped);

    ASSERT_EQ(plugin->Begin(kAllChannels, "0"), 4);
    ASSERT_EQ(Visit(root, Identity(), true), 1);
    EXPECT_EQ(Result().status, static_cast<uint32_t>(VANTREL_STATUS_UV_TAG_SHORT));
    ExpectStoppedVisitChangesNothing(holder);
    EXPECT_EQ(Result().status, static_cast<uint32_t>(VANTREL_STATUS_UV_TAG_SHORT));

    ASSERT_EQ(plugin->Begin(kAllChannels, "0"), 4);
    EXPECT_EQ(Result().status, 0u);
    ASSERT_EQ(Visit(holder, Identity(), true), 1);
    EXPECT_EQ(Result().status, static_cast<uint32_t>(VANTREL_STATUS_MATERIAL_UNMAPPED));
}

}  // namespace
}  // namespace vantrel_test

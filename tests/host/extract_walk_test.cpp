// Which objects a visit extracts and in which order (depth first, a cache in place of its owner,
// the deformed cache before the generated one), the corner indices raised by the points before,
// and hierarchies and cache chains a million levels deep.
#include <optional>
#include <vector>

#include "host/plugin_fixture.h"

namespace vantrel_test {
namespace {

using standin::Matrix;
using standin::Object;
using standin::Polygon;
using standin::Vec3;

constexpr int32_t kNull = standin::type::NullObject;

class ExtractWalk : public PluginTest {
protected:
    // A polygon object with one point whose x is its id: the positions then spell the order.
    Object* Marked(int id) { return scene().NewPolygonObject({{static_cast<double>(id), 0, 0}}, {{0, 0, 0, 0}}); }

    // The ids of the extracted objects, in the order of the positions.
    std::vector<int> VisitOrder(Object* root, bool children, const Matrix& world = Identity()) {
        EXPECT_EQ(plugin->Begin(0, nullptr), 4);
        EXPECT_EQ(Visit(root, world, children), 1);
        const VantrelResultRecord r = Result();
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(static_cast<int64_t>(r.objectCount), r.totalPoints);
        std::vector<int> ids;
        for (int64_t i = 0; i < r.totalPoints; ++i) ids.push_back(static_cast<int>(r.positionData[3 * i]));
        return ids;
    }
};

// root 1
// ├── 2 ── 3, 4
// ├── generator: cache 5 (its child 7, its sibling 6), own child 8
// ├── polygon object 20: deformed cache 9, generated cache 10, own child 21
// ├── null object ── 11
// ├── polygon object without points ── 13
// └── 14
TEST_F(ExtractWalk, DepthFirstWithCachesInPlaceOfTheirOwners) {
    Object* root = Marked(1);
    Object* two = Marked(2);
    scene().AddChild(root, two);
    scene().AddChild(two, Marked(3));
    scene().AddChild(two, Marked(4));
    Object* generator = scene().NewObject(kNull);
    scene().AddChild(root, generator);
    Object* cache = Marked(5);
    scene().SetCache(generator, cache);
    scene().AddChild(cache, Marked(7));
    scene().AddSibling(cache, Marked(6));
    scene().AddChild(generator, Marked(8));
    Object* deformed = Marked(20);
    scene().AddChild(root, deformed);
    scene().SetDeformCache(deformed, Marked(9));
    scene().SetCache(deformed, Marked(10));
    scene().AddChild(deformed, Marked(21));
    Object* null = scene().NewObject(kNull);
    scene().AddChild(root, null);
    scene().AddChild(null, Marked(11));
    Object* empty = scene().NewPolygonObject({}, {});
    scene().AddChild(root, empty);
    scene().AddChild(empty, Marked(13));
    scene().AddChild(root, Marked(14));

    EXPECT_EQ(VisitOrder(root, true), (std::vector<int>{1, 2, 3, 4, 5, 7, 6, 9, 11, 13, 14}));
    EXPECT_EQ(VisitOrder(root, false), (std::vector<int>{1}));
    // At the root too a cache stands for its owner, and its own hierarchy is walked in full.
    EXPECT_EQ(VisitOrder(generator, false), (std::vector<int>{5, 7, 6}));
    EXPECT_EQ(VisitOrder(generator, true), (std::vector<int>{5, 7, 6}));
    EXPECT_EQ(VisitOrder(deformed, true), (std::vector<int>{9}));
    EXPECT_EQ(VisitOrder(null, false), (std::vector<int>{}));
    EXPECT_EQ(VisitOrder(null, true), (std::vector<int>{11}));
    EXPECT_EQ(VisitOrder(empty, true), (std::vector<int>{13}));
}

TEST_F(ExtractWalk, AnyNonZeroChildrenFlagMeansYes) {
    Object* root = Marked(1);
    scene().AddChild(root, Marked(2));
    for (int32_t flag : {1, 2, -1, 0x100}) {
        ASSERT_EQ(plugin->Begin(0, nullptr), 4);
        ASSERT_EQ(plugin->Visit(standin::host().Wrap(root), Identity().v, flag, nullptr), 1);
        EXPECT_EQ(Result().totalPoints, 2) << "flag " << flag;
    }
}

TEST_F(ExtractWalk, CacheOwnersAreNotExtractedThemselves) {
    // A cache chain whose owners are polygon objects: only the innermost cache is extracted.
    Object* outer = Marked(1);
    Object* middle = Marked(2);
    scene().SetCache(outer, middle);
    scene().SetDeformCache(middle, Marked(3));
    EXPECT_EQ(VisitOrder(outer, true), (std::vector<int>{3}));
}

// Corner indices carry the points extracted before the object, points-only objects and earlier
// visits of the batch included; c == d makes a triangle whatever else repeats.
TEST_F(ExtractWalk, CornerIndicesAreRaisedByThePointsBefore) {
    Object* root = scene().NewPolygonObject(std::vector<Vec3>(6), {{0, 1, 2, 2}, {0, 1, 1, 2}, {5, 5, 5, 5}});
    Object* pointsOnly = scene().NewPolygonObject(std::vector<Vec3>(2), {});
    Object* noPolygonData = scene().NewObject(standin::type::PolygonObject);
    noPolygonData->points = std::vector<Vec3>(3);
    noPolygonData->polygonCountOverride = 5;  // a count without data: the object has no polygons
    Object* last = scene().NewPolygonObject(std::vector<Vec3>(4), {{3, 2, 1, 0}, {-1, 0, 1, 1}});
    for (Object* o : {pointsOnly, noPolygonData, last}) scene().AddChild(root, o);
    Object* second = scene().NewPolygonObject(std::vector<Vec3>(3), {{2, 1, 0, 0}});

    ASSERT_EQ(plugin->Begin(0, nullptr), 4);
    ASSERT_EQ(Visit(root, Identity(), true), 1);
    ASSERT_EQ(Visit(second, Identity()), 1);
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.objectCount, 5u);
    EXPECT_EQ(r.totalPoints, 18);
    const std::vector<uint8_t> counts = {3, 4, 3, 4, 3, 3};
    ASSERT_EQ(r.totalPolygons, 6);
    EXPECT_EQ(std::vector<uint8_t>(r.cornerCountData, r.cornerCountData + 6), counts);
    // The host's index is not checked: -1 on top of 11 points is 10.
    const std::vector<uint32_t> indices = {0, 1, 2, 0, 1, 1, 2, 5, 5, 5, 14, 13, 12, 11, 10, 11, 12, 17, 16, 15};
    ASSERT_EQ(r.totalCorners, static_cast<int64_t>(indices.size()));
    EXPECT_EQ(std::vector<uint32_t>(r.cornerPointIndexData, r.cornerPointIndexData + indices.size()), indices);
}

// An object whose corners only partly fit the room an earlier batch left: it comes out as in a
// fresh batch, and the index array grows once, to what the growth rule gives for the exact total
// (never to room for them all as quadrangles). The room ends within a four, at a triangle, after one.
TEST_F(ExtractWalk, CornersPartlyInTheRoomLeftComeOutWholeAndTheArrayGrowsOnceByTheTotal) {
    // Room for 4208 indices and 1408 counts: 1400 triangles, 3 points (positions room 16 floats).
    Object* before = scene().NewPolygonObject(std::vector<Vec3>(3), std::vector<Polygon>(1400, Polygon{0, 1, 2, 2}));
    const auto grown = [](int64_t capacity, int64_t n) { return ((capacity + n) * 3 / 2 + 15) / 16 * 16; };
    for (int triangleEvery : {0, 8, 3, 2})
        for (int first : {0, 1, 5}) {  // where the first triangle is
            if (triangleEvery == 0 && first != 0) continue;
            std::vector<Polygon> polygons;
            std::vector<uint8_t> counts;
            std::vector<uint32_t> indices;
            for (int i = 0; i < 1300; ++i) {
                const bool triangle = triangleEvery > 0 && i % triangleEvery == first % triangleEvery;
                polygons.push_back({i, i + 1, i + 2, triangle ? i + 2 : i + 3});
                counts.push_back(triangle ? 3 : 4);
                for (int k = 0; k < counts.back(); ++k) indices.push_back(static_cast<uint32_t>(i + k));
            }
            Object* o = scene().NewPolygonObject(std::vector<Vec3>(40), polygons);
            const auto what = ::testing::Message() << "a triangle every " << triangleEvery << " from " << first;

            plugin->Release();
            ASSERT_EQ(plugin->Begin(0, nullptr), 4);
            ASSERT_EQ(Visit(before, Identity()), 1);
            ASSERT_EQ(plugin->Begin(0, nullptr), 4);
            const size_t requestsBefore = standin::host().Alloc().requestBytes.size();
            ASSERT_EQ(Visit(o, Identity()), 1);
            const VantrelResultRecord r = Result();
            const std::vector<int64_t>& requests = standin::host().Alloc().requestBytes;
            const auto total = static_cast<int64_t>(indices.size());
            EXPECT_EQ(
                std::vector<int64_t>(requests.begin() + static_cast<std::ptrdiff_t>(requestsBefore), requests.end()),
                (std::vector<int64_t>{4 * grown(16, 120), 4 * grown(4208, total)}))
                << what << ": positions, then the indices once (the counts fit)";
            ASSERT_EQ(r.status, 0u) << what;
            ASSERT_EQ(r.totalCorners, total) << what;
            EXPECT_EQ(std::vector<uint8_t>(r.cornerCountData, r.cornerCountData + counts.size()), counts) << what;
            EXPECT_EQ(std::vector<uint32_t>(r.cornerPointIndexData, r.cornerPointIndexData + total), indices) << what;
        }
}

TEST_F(ExtractWalk, ObjectsWithoutPointsAddNothingAndAreNotCounted) {
    struct Case {
        const char* what;
        std::optional<std::vector<Vec3>> points;
        std::optional<int32_t> countOverride;
    };
    // clang-format off
    const Case cases[] = {
        {"no point data", std::nullopt, std::nullopt},
        {"zero points", std::vector<Vec3>{}, std::nullopt},
        {"a count of 0 over data", std::vector<Vec3>(3), 0},
        {"a negative count over data", std::vector<Vec3>(3), -3},
        {"a count without data", std::nullopt, 3},
    };
    // clang-format on
    for (const Case& c : cases) {
        Object* root = scene().NewObject(kNull);
        Object* o = scene().NewObject(standin::type::PolygonObject);
        o->points = c.points;
        o->pointCountOverride = c.countOverride;
        o->polygons = std::vector<Polygon>{{0, 1, 2, 2}};
        scene().AddChild(root, o);
        scene().AddChild(root, Marked(7));  // the walk goes on after it
        EXPECT_EQ(VisitOrder(root, true), (std::vector<int>{7})) << c.what;
        EXPECT_EQ(Result().totalPolygons, 1) << c.what;
    }
}

TEST_F(ExtractWalk, AVisitWithoutBeginGathersPositionsAndPolygonsOnly) {
    Object* o = scene().NewPolygonObject({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{0, 1, 2, 2}});
    scene().AddUvwTag(o, {});  // short, but nobody asked for texture coordinates
    scene().AddColourTag(o, true, std::vector<float>(12, 0.5f));
    scene().AddNormalTag(o, std::vector<int16_t>(12, 1000), 1, 24);
    ASSERT_EQ(Visit(o, Identity()), 1);
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.totalPoints, 3);
    EXPECT_EQ(r.totalCorners, 3);
    EXPECT_EQ(r.uvData, nullptr);
    EXPECT_EQ(r.normalData, nullptr);
    EXPECT_EQ(r.colourData, nullptr);
    EXPECT_EQ(r.materialData, nullptr);
}

// ---- a million levels

constexpr int kLevels = 1000000;

// Each level is a polygon object with one point, moved one unit along x from its parent: the
// point of level k lands at x = k, and the positions spell the order of extraction.
TEST_F(ExtractWalk, AHierarchyAMillionLevelsDeepExtractsInOrder) {
    Object* root = Marked(0);
    Object* parent = root;
    for (int level = 1; level < kLevels; ++level) {
        Object* child = scene().NewPolygonObject({{0, 0, 0}}, {{0, 0, 0, 0}});
        child->local = Translation(1, 0, 0);
        scene().AddChild(parent, child);
        parent = child;
    }
    scene().AddSibling(root->down, Marked(-5));  // a sibling of level 1, taken after its whole subtree

    ASSERT_EQ(plugin->Begin(0, nullptr), 4);
    ASSERT_EQ(Visit(root, Identity(), true), 1);
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.objectCount, static_cast<uint32_t>(kLevels + 1));
    ASSERT_EQ(r.totalPoints, kLevels + 1);
    int outOfPlace = 0;
    for (int level = 0; level < kLevels; ++level) outOfPlace += r.positionData[3 * level] != static_cast<float>(level);
    EXPECT_EQ(outOfPlace, 0);
    EXPECT_EQ(r.positionData[3 * kLevels], -5.0f);
    EXPECT_EQ(r.cornerPointIndexData[3 * (kLevels - 1)], static_cast<uint32_t>(kLevels - 1));
}

// Each cache holds the next one; every cache has a sibling, walked after the cache's own chain.
TEST_F(ExtractWalk, ACacheChainAMillionLevelsDeepExtractsInOrder) {
    Object* root = scene().NewObject(kNull);
    Object* owner = root;
    std::vector<Object*> siblings;
    for (int level = 1; level <= kLevels; ++level) {
        Object* cache = scene().NewObject(kNull);
        cache->local = Translation(1, 0, 0);
        scene().SetCache(owner, cache);
        if (level % 100000 == 0) {
            Object* sibling = scene().NewPolygonObject({{0.5, 0, 0}}, {});
            scene().AddSibling(cache, sibling);
        }
        owner = cache;
    }
    owner->type = standin::type::PolygonObject;  // the innermost cache carries the geometry
    owner->points = std::vector<Vec3>{{0, 0, 0}};

    ASSERT_EQ(plugin->Begin(0, nullptr), 4);
    ASSERT_EQ(Visit(root, Identity(), false), 1);
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.totalPoints, 11);
    // The innermost cache sits a million units out; each sibling half a unit past its owner's
    // world offset, innermost first.
    std::vector<float> xs;
    for (int i = 0; i < 11; ++i) xs.push_back(r.positionData[3 * i]);
    std::vector<float> expected = {static_cast<float>(kLevels)};
    for (int level = kLevels; level >= 100000; level -= 100000)
        expected.push_back(static_cast<float>(level - 1) + 0.5f);
    EXPECT_EQ(xs, expected);
}

}  // namespace
}  // namespace vantrel_test

// One whole batch as a script runs it: begin, visit a quad and a triangle, read the result, release.
#include "host/plugin_fixture.h"

namespace vantrel_test {
namespace {

using standin::Polygon;
using standin::Vec3;

TEST_F(PluginTest, OneBatchFromBeginToRelease) {
    auto* quad = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}});
    auto* tri = scene().NewPolygonObject({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {{0, 1, 2, 2}});
    scene().AddChild(quad, tri);

    const int64_t blocksBefore = standin::host().Alloc().liveBlocks;  // the library path's holder
    ASSERT_EQ(plugin->Begin(0, nullptr), 4);
    ASSERT_EQ(Visit(quad, Identity(), true), 1);
    const VantrelResultRecord r = Result();

    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.objectCount, 2u);
    EXPECT_EQ(r.totalPoints, 7);
    EXPECT_EQ(r.totalPolygons, 2);
    EXPECT_EQ(r.totalCorners, 7);
    const uint32_t expectedIndices[] = {0, 1, 2, 3, 4, 5, 6};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(r.cornerPointIndexData[i], expectedIndices[i]);
    EXPECT_EQ(r.cornerCountData[0], 4);
    EXPECT_EQ(r.cornerCountData[1], 3);
    EXPECT_EQ(r.positionData[3 * 6 + 1], 1.0f);
    EXPECT_EQ(r.positionData[3 * 6 + 2], 1.0f);

    plugin->Release();
    EXPECT_EQ(standin::host().Alloc().liveBlocks, blocksBefore);
}

}  // namespace
}  // namespace vantrel_test

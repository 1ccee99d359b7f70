// A per-corner colour tag holds entry count x entry size bytes, 64 of them per polygon. The host
// reads polygon j's corners at data + 64 j without a check of its own, so the plug-in must ask for
// no polygon beyond the tag: those polygons' corners keep (0, 0, 0, 1), as when the host writes
// nothing. The tag data here is exactly as long as the tag says, so a read past it is caught.
#include <cstdint>
#include <limits>
#include <vector>

#include "host/plugin_fixture.h"
#include "host/reference.h"

namespace vantrel_test {
namespace {

using standin::Fn;
using standin::Polygon;
using standin::Tag;
using standin::Vec3;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

class CornerColourTag : public PluginTest {};

TEST_F(CornerColourTag, ThePluginAsksOnlyForThePolygonsTheTagHolds) {
    struct Case {
        const char* what;
        int32_t entries, entrySize;
        int polygonsHeld;   // polygons of data the host holds (64 bytes each); never fewer than may be asked
        int polygonsAsked;  // of the object's three
    };
    const Case cases[] = {
        {"one polygon of three", 1, 64, 1, 1},
        {"two of three", 2, 64, 2, 2},
        {"as many as the object", 3, 64, 3, 3},
        {"more than the object", 5, 64, 5, 3},
        {"bytes that end inside the second polygon", 3, 40, 1, 1},
        {"the bytes as one entry", 1, 128, 2, 2},
        {"entries of one byte", 191, 1, 2, 2},
        {"fewer bytes than one polygon", 1, 63, 1, 0},
        {"no entries", 0, 64, 1, 0},
        {"a negative count", -1, 64, 1, 0},
        {"a negative size", 1, -64, 1, 0},
        {"both negative, a positive product", -2, -64, 1, 0},
        {"the most negative count", kMin, 64, 1, 0},
        {"the most negative count and size", kMin, kMin, 1, 0},
        {"a count beyond 32-bit bytes", kMax, 64, 3, 3},
    };
    const std::vector<Polygon> polygons = {{0, 1, 2, 3}, {1, 2, 3, 3}, {3, 2, 1, 0}};
    for (const Case& c : cases) {
        standin::host().Reset();
        std::vector<float> corners;
        for (int i = 0; i < 16 * c.polygonsHeld; ++i) corners.push_back(0.0625f * static_cast<float>(i % 13 + 1));
        standin::Object* o = scene().NewPolygonObject(std::vector<Vec3>(4), polygons);
        Tag* tag = scene().AddColourTag(o, false, corners);
        tag->entryCount = c.entries;
        tag->entrySize = c.entrySize;

        ASSERT_EQ(plugin->Begin(VANTREL_REQUEST_COLOURS, nullptr), 4);
        ASSERT_EQ(Visit(o, Identity()), 1);
        const VantrelResultRecord r = Result();
        EXPECT_EQ(r.status, 0u) << c.what;
        EXPECT_EQ(standin::host().Calls(Fn::GetPolygonCornerColours), c.polygonsAsked) << c.what;
        ASSERT_EQ(r.totalPoints, 4) << c.what;
        ASSERT_NE(r.colourData, nullptr) << c.what;
        corners.resize(16 * static_cast<size_t>(c.polygonsAsked));
        EXPECT_TRUE(ref::SameBits(r.colourData, ref::AverageCornerColours(4, polygons, corners))) << c.what;
    }
}

// A polygon the tag does not reach still counts its corners as (0, 0, 0, 1): point 2, shared by a
// covered and an uncovered polygon, averages the two.
TEST_F(CornerColourTag, PolygonsBeyondTheTagCountAsOpaqueBlackCorners) {
    standin::Object* o = scene().NewPolygonObject(std::vector<Vec3>(4), {{0, 1, 2, 2}, {2, 3, 3, 3}});
    scene().AddColourTag(o, false, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5f, 0, 0, 1, 1, 1, 1});
    ASSERT_EQ(plugin->Begin(VANTREL_REQUEST_COLOURS, nullptr), 4);
    ASSERT_EQ(Visit(o, Identity()), 1);
    const VantrelResultRecord r = Result();
    ASSERT_EQ(r.colourPoints, 4);
    // Point 2: its corners c and d of the first polygon, and (0, 0, 0, 1) as a of the second.
    const auto third = [](double sum) { return static_cast<float>(sum / 3.0); };
    const std::vector<float> expected = {1, 1, 1, 1, 1, 1, 1, 1, third(2), third(1.5), third(1), third(2), 0, 0, 0, 1};
    EXPECT_TRUE(ref::SameBits(r.colourData, expected));
}

}  // namespace
}  // namespace vantrel_test

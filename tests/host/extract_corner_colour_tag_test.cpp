// A per-corner colour tag holds entry count x entry size bytes, 64 of them per polygon. The host
// reads polygon j's corners at data + 64 j without a check of its own, so the plug-in must ask for
// no polygon beyond the tag: those polygons' corners keep (0, 0, 0, 1), as when the host writes
// nothing. The tag data here is exactly as long as the tag says, so a read past it is caught.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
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

// The averaging against the plain reference, bit for bit: sums that cancel (B, -B and 1 with
// B = 2^60, in every order, in every channel and at every corner position), NaN, infinities, -0.0,
// subnormals, sums beyond the largest float, triangles, corners outside the points, and random
// meshes. Two channels share one vector register in the plug-in, so each case puts different
// orders into neighbouring channels.
TEST_F(CornerColourTag, AveragesMatchThePlainSumsBitForBit) {
    struct Mesh {
        const char* what;
        int32_t points;
        std::vector<Polygon> polygons;
        std::vector<float> corners;  // 16 per polygon
    };
    constexpr float kB = 0x1p60f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float big = std::numeric_limits<float>::max();

    // Points 0..5 take three contributions each, one order of (B, -B, 1) per point and channel;
    // contribution k of point t comes at corner (t + k) % 4 of its own polygon, whose other corners
    // name point 6 or points outside the object. Points 8..31 take theirs from one polygon that
    // names the point at three corners, the fourth corner (at each position in turn) naming point 7.
    Mesh cancelling{"cancelling terms in every order and position", 32, {}, {}};
    std::array<float, 3> terms = {kB, -kB, 1.0f};
    std::vector<std::array<float, 3>> orders;
    std::sort(terms.begin(), terms.end());
    do orders.push_back(terms);
    while (std::next_permutation(terms.begin(), terms.end()));
    const int32_t others[3] = {6, -1, 7};
    for (int32_t t = 0; t < 6; ++t) {
        for (int k = 0; k < 3; ++k) {
            int32_t slots[4] = {others[0], others[1], others[2], others[0]};
            const int position = (t + k) % 4;
            slots[position] = t;
            cancelling.polygons.push_back({slots[0], slots[1], slots[2], slots[3]});
            for (int corner = 0; corner < 4; ++corner)
                for (int channel = 0; channel < 4; ++channel)
                    cancelling.corners.push_back(corner == position ? orders[(t + channel) % 6][k]
                                                                    : 0.25f * static_cast<float>(channel + 1));
        }
    }
    for (int32_t t = 0; t < 6; ++t) {
        for (int apart = 0; apart < 4; ++apart) {
            const int32_t point = 8 + 4 * t + apart;
            int32_t slots[4] = {point, point, point, point};
            slots[apart] = 7;
            cancelling.polygons.push_back({slots[0], slots[1], slots[2], slots[3]});
            int k = 0;
            for (int corner = 0; corner < 4; ++corner) {
                for (int channel = 0; channel < 4; ++channel)
                    cancelling.corners.push_back(corner == apart ? 0.5f : orders[(t + channel) % 6][k]);
                if (corner != apart) ++k;
            }
        }
    }

    // clang-format off
    Mesh specials{"NaN, infinities, -0.0, subnormals and sums past the largest float",
                        4,
                        {{0, 1, 2, 3}, {1, 2, 3, 3}, {3, 2, 1, 0}},
                        {nan, -0.0f, inf, tiny,     -inf, -0.0f, big, -tiny,    tiny, 1.0f, big, 0.5f,
                         -0.0f, -0.0f, -0.0f, -0.0f,  // first polygon
                         inf, -0.0f, 3 * tiny, big,   -inf, nan, -tiny, big,    1.0f, -0.0f, tiny, -big,
                         0x1p-126f, 0x1p-127f, -0x1p-149f, 0x1.fffffep-127f,  // second, a triangle
                         -0.0f, nan, 0.0f, -big,      tiny, tiny, tiny, tiny,   -big, -big, inf, 1.0f,
                         0x1p-149f, -0x1p-149f, 0x1p-148f, 0.1f}};
    // clang-format on

    Mesh random{"random polygons, corners partly outside the points", 50, {}, {}};
    std::mt19937_64 rng(20261218);
    for (int j = 0; j < 200; ++j) {
        const auto corner = [&] { return static_cast<int32_t>(rng() % 56) - 3; };
        Polygon p{corner(), corner(), corner(), corner()};
        if (j % 5 == 0) p.d = p.c;
        random.polygons.push_back(p);
        for (int k = 0; k < 16; ++k) {
            const auto exponent = static_cast<int>(rng() % 80) - 40;
            random.corners.push_back(std::ldexp(static_cast<float>(rng() % 2000001) / 1e6f - 1.0f, exponent));
        }
    }

    for (const Mesh* m : {&cancelling, &specials, &random}) {
        standin::host().Reset();
        standin::Object* o = scene().NewPolygonObject(std::vector<Vec3>(static_cast<size_t>(m->points)), m->polygons);
        scene().AddColourTag(o, false, m->corners);
        ASSERT_EQ(plugin->Begin(VANTREL_REQUEST_COLOURS, nullptr), 4);
        ASSERT_EQ(Visit(o, Identity()), 1);
        const VantrelResultRecord r = Result();
        ASSERT_EQ(r.status, 0u) << m->what;
        ASSERT_EQ(r.colourPoints, m->points) << m->what;
        EXPECT_TRUE(ref::SameBits(r.colourData, ref::AverageCornerColours(m->points, m->polygons, m->corners)))
            << m->what;
    }
}

}  // namespace
}  // namespace vantrel_test

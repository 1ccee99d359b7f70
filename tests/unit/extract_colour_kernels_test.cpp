// Per-corner colours averaged per point: the fast form against the plain form, bit for bit, at
// each width. Meshes whose polygons name points near one another (grids in row order, with
// triangles, with a corner that comes back to an early point long after), which keep their sums
// in a ring of slots, and meshes that reach far apart (scattered corners, a grid walked backwards),
// which take a slot per point; corners outside the points; runs on both sides of the plain-code
// threshold and of the runs' length; colours of ordinary values, special values, and terms that
// cancel (B, -B and 1 with B = 2^60), whose sums show any change in the order of the additions;
// every output alignment, streaming or not; random rounding and flush states of the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "extract/colour_kernels.h"
#include "fp_test_values.h"
#include "widths.h"

namespace {

using vantrel::HostPolygon;
namespace kernels = vantrel::kernels;

// The host's side: 16 floats per polygon, and the polygons it was asked for, in order.
struct CornerTag {
    std::vector<float> colours;
    mutable std::vector<int32_t> asked;
};

void FillCorners(const void* data, int32_t polygon, float* out16) {
    const auto* tag = static_cast<const CornerTag*>(data);
    tag->asked.push_back(polygon);
    std::memcpy(out16, &tag->colours[16 * static_cast<size_t>(polygon)], 16 * sizeof(float));
}

enum class Values { kOrdinary, kSpecial, kCancelling };

float ColourValue(std::mt19937_64& rng, Values kind) {
    switch (kind) {
    case Values::kSpecial: return static_cast<float>(fptest::Special(rng));
    case Values::kCancelling: {
        static const float terms[] = {0x1p60f, -0x1p60f, 1.0f};
        return terms[rng() % 3];
    }
    default: return std::ldexp(static_cast<float>(rng() % 2000001) / 1e6f - 1.0f, static_cast<int>(rng() % 40) - 20);
    }
}

CornerTag RandomTag(std::mt19937_64& rng, size_t polygons, Values kind) {
    CornerTag tag;
    tag.colours.resize(16 * polygons);
    for (float& v : tag.colours) v = ColourValue(rng, kind);
    return tag;
}

struct Mesh {
    std::string what;
    int32_t points;
    std::vector<HostPolygon> polygons;
};

// A grid of w x h quadrangles in row order over (w + 1) x (h + 1) points; with triangleEvery,
// every so many a triangle (d = c).
Mesh Grid(int32_t w, int32_t h, int triangleEvery = 0) {
    Mesh m{"grid " + std::to_string(w) + "x" + std::to_string(h), (w + 1) * (h + 1), {}};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t a = y * (w + 1) + x;
            HostPolygon p{a, a + 1, a + w + 2, a + w + 1};
            if (triangleEvery > 0 && static_cast<int>(m.polygons.size()) % triangleEvery == 0) p.d = p.c;
            m.polygons.push_back(p);
        }
    if (triangleEvery > 0) m.what += ", every " + std::to_string(triangleEvery) + " a triangle";
    return m;
}

// Corners anywhere in -3 .. points + 2: some outside the points.
Mesh Scattered(std::mt19937_64& rng, int32_t points, int32_t polygons) {
    Mesh m{"scattered, " + std::to_string(points) + " points", points, {}};
    for (int32_t j = 0; j < polygons; ++j) {
        const auto corner = [&] { return static_cast<int32_t>(rng() % static_cast<uint64_t>(points + 6)) - 3; };
        HostPolygon p{corner(), corner(), corner(), corner()};
        if (j % 4 == 0) p.d = p.c;
        m.polygons.push_back(p);
    }
    return m;
}

// Polygons naming one point at several of their corners, in every pattern (the others naming the
// next point or none): the order of the corners shows in that point's sums.
Mesh RepeatedCorners() {
    Mesh m{"corners repeating a point in every pattern", 64, {}};
    for (int32_t j = 0; j < 64 * 15 * 2; ++j) {
        const int32_t t = j % 64, pattern = 1 + (j / 64) % 15;
        int32_t named[4];
        for (int k = 0; k < 4; ++k) named[k] = (pattern >> k & 1) ? t : k % 2 ? -1 : (t + 1) % 64;
        m.polygons.push_back({named[0], named[1], named[2], named[3]});
    }
    return m;
}

std::vector<Mesh> Meshes(std::mt19937_64& rng) {
    std::vector<Mesh> meshes;
    for (int32_t w : {31, 32, 33, 40}) meshes.push_back(Grid(w, 1));    // around the plain-code threshold
    meshes.push_back(Grid(16, 16));                                     // a run and one polygon
    meshes.push_back(Grid(64, 48));                                     // a ring that wraps many times
    meshes.push_back(Grid(64, 48, 3));                                  // with triangles
    meshes.push_back(Grid(257, 3));                                     // rows longer than a run
    Mesh late = Grid(300, 300);                                         // more points than the ring's most slots
    late.what += ", the last polygons back at points 40000 and 50000";  // long-lived sums that still fit a ring
    late.polygons.push_back({40000, 40000 + 17, -5, 90600});
    late.polygons.push_back({50000, 40000, 40001, 40001});
    meshes.push_back(late);
    Mesh early = Grid(64, 48);
    early.what += ", the last polygon back at point 0";  // fits no ring: a slot per point
    early.polygons.push_back({0, 3, 65 * 49, -1});
    meshes.push_back(early);
    Mesh backwards = Grid(64, 48);
    backwards.what += ", walked backwards";
    std::reverse(backwards.polygons.begin(), backwards.polygons.end());
    meshes.push_back(backwards);
    meshes.push_back(RepeatedCorners());
    meshes.push_back(Scattered(rng, 40, 300));
    meshes.push_back(Scattered(rng, 5000, 3000));
    meshes.push_back(Scattered(rng, 20, 100));  // fewer points than the threshold
    return meshes;
}

// The same bits; where both are NaN, any NaN (which operand's payload survives where two NaNs
// meet follows the compiler's register order, in the plain form too).
bool SameFloats(const float* a, const float* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}

std::vector<int32_t> Sequence(int32_t n) {
    std::vector<int32_t> s(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = i;
    return s;
}

class CornerColoursAtWidth : public widths::AtEachWidth {};
VANTREL_AT_EACH_WIDTH(CornerColoursAtWidth);

// Each mesh with each kind of value and with the host's data covering all, some or none of the
// polygons (none: also without a host function), into output at every alignment, streaming and
// not: the plain form's bits, each covered polygon asked for once and in order, and nothing
// written past the points.
TEST_P(CornerColoursAtWidth, AveragesMatchThePlainFormBitForBit) {
    std::mt19937_64 rng(17);
    for (const Mesh& m : Meshes(rng))
        for (Values kind : {Values::kOrdinary, Values::kSpecial, Values::kCancelling}) {
            fptest::CallerState state(rng);
            const auto count = static_cast<int32_t>(m.polygons.size());
            const CornerTag tag = RandomTag(rng, m.polygons.size(), kind);
            const auto n = 4 * static_cast<size_t>(m.points);
            for (int32_t covered : {count, count / 3, 0}) {
                const kernels::CornerColourSource source{covered > 0 ? FillCorners : nullptr, &tag, covered};
                std::vector<float> plain(n);
                ASSERT_TRUE(
                    kernels::AverageCornerColoursPlain(source, m.polygons.data(), count, m.points, plain.data()));
                for (int shift = 0; shift < 4; ++shift)
                    for (bool streaming : {false, true}) {
                        std::vector<float> block(n + 8, -7.0f);
                        float* out = block.data() + shift;
                        tag.asked.clear();
                        ASSERT_TRUE(
                            kernels::AverageCornerColours(source, m.polygons.data(), count, m.points, out, streaming));
                        EXPECT_TRUE(SameFloats(out, plain.data(), n))
                            << m.what << ", values " << static_cast<int>(kind) << ", covered " << covered << ", shift "
                            << shift << ", streaming " << streaming;
                        EXPECT_EQ(out[n], -7.0f) << m.what << ": written past the points";
                        EXPECT_EQ(tag.asked, Sequence(covered)) << m.what;
                    }
            }
        }
}

// The plain form itself on the small cases whose averages are known: a point shared by two
// quadrangles, a lone triangle's repeated corner, a point no corner names, corners outside.
TEST(CornerColours, PlainAveragesOfKnownCases) {
    struct Case {
        const char* what;
        int32_t points;
        std::vector<HostPolygon> polygons;
        std::vector<float> corners;
        std::vector<float> expected;
    };
    const auto corners = [](std::initializer_list<std::initializer_list<float>> cs) {
        std::vector<float> v;
        for (const auto& c : cs) v.insert(v.end(), c.begin(), c.end());
        return v;
    };
    const std::vector<Case> cases = {
        {"a point of two quadrangles",
         1,
         {{0, -1, 5, 1}, {1, 0, 7, -9}},
         corners({{1, 0, 0, 1},
                  {9, 9, 9, 9},
                  {9, 9, 9, 9},
                  {9, 9, 9, 9},
                  {9, 9, 9, 9},
                  {0, 0, 1, 1},
                  {9, 9, 9, 9},
                  {9, 9, 9, 9}}),
         {0.5f, 0, 0.5f, 1}},
        {"a lone triangle",
         3,
         {{0, 1, 2, 2}},
         corners({{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}}),
         {1, 0, 0, 1, 0, 1, 0, 1, 0.5f, 0.5f, 1, 1}},
        {"a point no corner names",
         2,
         {{0, 0, 0, 0}},
         corners({{0.5f, 0.25f, 2, 1}, {0.5f, 0.25f, 2, 1}, {0.5f, 0.25f, 2, 1}, {0.5f, 0.25f, 2, 1}}),
         {0.5f, 0.25f, 2, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        CornerTag tag{c.corners, {}};
        std::vector<float> out(4 * static_cast<size_t>(c.points), -1.0f);
        const auto count = static_cast<int32_t>(c.polygons.size());
        ASSERT_TRUE(kernels::AverageCornerColoursPlain({FillCorners, &tag, count}, c.polygons.data(), count, c.points,
                                                       out.data()));
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

}  // namespace

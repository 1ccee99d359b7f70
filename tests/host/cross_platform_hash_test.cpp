// One fixed scene, every channel, hashed: the same 64-bit hash on every platform and compiler
// proves the arrays are bit for bit the same (the Windows build runs this very test under Wine).
#include <cstdint>
#include <vector>

#include "host/plugin_fixture.h"

namespace vantrel_test {
namespace {

// A small deterministic generator, so the scene is the same everywhere.
struct Lcg {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint32_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Returns the upper half of the state, because the low bits of a generator that wraps
        // modulo 2^64 repeat after short periods.
        return static_cast<uint32_t>(state >> 32);
    }
    // Values with awkward low bits: products and sums round differently from any shortcut.
    double Real() { return (static_cast<int32_t>(Next()) / 65536.0) * (1.0 + Next() / 4294967296.0); }
};

// An FNV-1a hash: each byte is mixed in before the multiply, so order matters. A length of zero
// leaves the hash as it was and never reads the pointer.
struct Fnv {
    uint64_t hash = 0xCBF29CE484222325ull;
    void Add(const void* data, int64_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (int64_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 0x100000001B3ull;
    }
};

// The order of draws is part of the expected hash: adding, dropping or moving one shifts every
// value drawn after it.
standin::Object* MakeObject(standin::Scene& scene, Lcg& rng, int points, int polygons) {
    std::vector<standin::Vec3> p;
    for (int i = 0; i < points; ++i) p.push_back({rng.Real(), rng.Real(), rng.Real()});
    std::vector<standin::Polygon> f;
    for (int i = 0; i < polygons; ++i) {
        const int32_t a = static_cast<int32_t>(rng.Next() % points), b = static_cast<int32_t>(rng.Next() % points);
        const int32_t c = static_cast<int32_t>(rng.Next() % points);
        // Polygons 0, 3, 6 and so on repeat c as their last index, which makes them triangles.
        // They also draw one number fewer, since the other branch isn't evaluated.
        f.push_back({a, b, c, (i % 3 == 0) ? c : static_cast<int32_t>(rng.Next() % points)});
    }
    auto* o = scene.NewPolygonObject(std::move(p), std::move(f));
    for (double& v : o->local.v) v = rng.Real() / 1024.0;
    std::vector<int16_t> normals;
    // Four corners of three 16-bit components make 12 values, which are the 24 bytes per polygon
    // passed to AddNormalTag.
    for (int i = 0; i < 12 * polygons; ++i) normals.push_back(static_cast<int16_t>(rng.Next()));
    scene.AddNormalTag(o, normals, polygons, 24);
    std::vector<standin::PolygonUvw> uvw(static_cast<size_t>(polygons));
    for (auto& e : uvw)
        for (double& v : e.v) v = rng.Real();
    scene.AddUvwTag(o, uvw);
    std::vector<float> colours;
    for (int i = 0; i < 16 * polygons; ++i) colours.push_back(static_cast<float>(rng.Real()));
    scene.AddColourTag(o, false, colours);
    return o;
}

uint64_t HashResult(const VantrelResultRecord& r) {
    Fnv h;
    // The plain fields are hashed as two byte ranges, so changing the record's layout changes the
    // hash. The arrays are hashed by content, since their addresses differ between runs.
    h.Add(&r.status, 16);
    h.Add(&r.totalPoints, 48);
    h.Add(r.positionData, 12 * r.totalPoints);
    h.Add(r.cornerPointIndexData, 4 * r.totalCorners);
    h.Add(r.cornerCountData, r.totalPolygons);
    h.Add(r.uvData, 8 * r.uvCorners);
    h.Add(r.normalData, 12 * r.normalCorners);
    h.Add(r.colourData, 16 * r.colourPoints);
    h.Add(r.materialData, 2 * r.materialPolygons);
    return h.hash;
}

TEST_F(PluginTest, ResultHashIsTheSameOnEveryPlatform) {
    Lcg rng;
    auto* root = scene().NewObject(standin::type::NullObject);
    auto* first = MakeObject(scene(), rng, 200, 300);
    auto* second = MakeObject(scene(), rng, 150, 120);
    scene().AddChild(root, first);
    scene().AddChild(first, second);
    auto* red = scene().NewMaterial(std::string("Red"));
    scene().AddTextureTag(second, red, std::nullopt);

    standin::Matrix world;
    for (double& v : world.v) v = rng.Real() / 256.0;
    // The literal is split because a hex escape takes every hex digit that follows: joined up,
    // \x1e and 3 would read as one escape.
    const char table[] = "7\x1e"
                         "3\x1fRed";
    ASSERT_EQ(plugin->Begin(VANTREL_REQUEST_UVS | VANTREL_REQUEST_NORMALS | VANTREL_REQUEST_COLOURS, table), 4);
    ASSERT_EQ(Visit(root, world, true, "5"), 1);
    const VantrelResultRecord r = Result();
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.objectCount, 2u);
    ASSERT_EQ(r.normalCorners, r.totalCorners);
    // Colours are counted per point, 200 + 150, and materials per polygon, 300 + 120.
    ASSERT_EQ(r.colourPoints, 350);
    ASSERT_EQ(r.materialPolygons, 420);
    // Any deliberate change to the scene, the request or the record needs a new constant; a
    // mismatch prints the actual hash in hex.
    EXPECT_EQ(HashResult(r), 0x35310901292a95c5ull) << std::hex << HashResult(r);
}

}  // namespace
}  // namespace vantrel_test

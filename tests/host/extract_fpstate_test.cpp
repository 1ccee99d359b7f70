// Extraction gives the same bits whatever floating-point state the caller runs under (flush to
// zero, denormals are zero, any rounding mode, unmasked exceptions), and the caller gets its own
// state back from every call.
#include <cfenv>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>
#include <xmmintrin.h>

#include "host/plugin_fixture.h"
#include "host/reference.h"

namespace vantrel_test {
namespace {

using ref::SameBits;
using standin::Matrix;
using standin::Object;
using standin::Polygon;
using standin::PolygonUvw;
using standin::Vec3;

constexpr uint32_t kDefaultCsr = 0x1F80;  // every exception masked, nearest, no FTZ or DAZ
constexpr uint32_t kFlushToZero = 0x8000;
constexpr uint32_t kDenormalsAreZero = 0x0040;
// Bits 6 to 15: denormals-are-zero, the exception masks, the rounding mode and flush-to-zero. The
// six flags below them are left out because arithmetic raises them as it goes, so they are
// compared by a looser rule.
constexpr uint32_t kControlBits = 0xFFC0;  // all but the six exception flags
constexpr uint32_t kFlags = 0x003F;

struct FpState {
    const char* name;
    uint32_t csr;  // the whole MXCSR
    int rounding;  // for the x87 unit, through fesetround
};

// Builds a whole MXCSR value by adding bits to the default, with the rounding mode in bits 13 and
// 14: Csr(0x21, FE_UPWARD) is 0x1F80 | 0x21 | 0x4000 = 0x5FA1. It can only set bits, so the states
// with unmasked exceptions clear the mask bits themselves afterwards.
uint32_t Csr(uint32_t extra, int rounding) {
    const uint32_t mode = rounding == FE_UPWARD       ? 0x4000
                          : rounding == FE_DOWNWARD   ? 0x2000
                          : rounding == FE_TOWARDZERO ? 0x6000
                                                      : 0;
    return kDefaultCsr | extra | mode;
}

// AVisitThatStopsPartWayStillGivesTheStateBack picks entries 2 and 7 by index, so new states
// belong at the end. The unmasked state comes to 0, and the last one to 0xA07F.
const FpState kStates[] = {
    {"flush to zero", Csr(kFlushToZero, FE_TONEAREST), FE_TONEAREST},
    {"denormals are zero", Csr(kDenormalsAreZero, FE_TONEAREST), FE_TONEAREST},
    {"flush to zero and denormals are zero", Csr(kFlushToZero | kDenormalsAreZero, FE_TONEAREST), FE_TONEAREST},
    {"upward, with the invalid and inexact flags raised", Csr(0x21, FE_UPWARD), FE_UPWARD},
    {"downward", Csr(0, FE_DOWNWARD), FE_DOWNWARD},
    {"toward zero", Csr(0, FE_TOWARDZERO), FE_TOWARDZERO},
    {"every exception unmasked", Csr(0, FE_TONEAREST) & ~0x1F80u, FE_TONEAREST},
    {"all at once", (Csr(kFlushToZero | kDenormalsAreZero | 0x3F, FE_DOWNWARD) & ~0x1F80u), FE_DOWNWARD},
};

// Noinline and through memory, so that the compiler keeps the arithmetic between the two.
[[gnu::noinline]] void Enter(const FpState& state) {
    // fesetround comes first because it may write the rounding bits of MXCSR as well as the x87
    // control word. Loading MXCSR last leaves exactly the value the state asks for.
    std::fesetround(state.rounding);
    _mm_setcsr(state.csr);
}
// The masks come back before the library call, so nothing after the first line can trap on an
// unmasked exception.
[[gnu::noinline]] void Leave() {
    _mm_setcsr(kDefaultCsr);
    std::fesetround(FE_TONEAREST);
}

struct Seen {
    uint32_t csr;
    int rounding;
};
// Reads both units, because MXCSR and the x87 control word each hold a rounding mode of their own
// and one could be restored without the other.
[[gnu::noinline]] Seen Look() { return {_mm_getcsr(), std::fegetround()}; }

// What one batch gathered, copied out of the arrays.
struct Gathered {
    uint32_t status = 0;
    std::vector<float> positions, normals, uvs, colours;
};

// The copies let one batch be compared with another after the plug-in has been released or has
// begun again. A channel that was not written leaves its vector empty, which ExpectSame then sees
// as a size of 0.
Gathered Copy(const VantrelResultRecord& r) {
    Gathered g;
    g.status = r.status;
    if (r.positionData) g.positions.assign(r.positionData, r.positionData + 3 * r.totalPoints);
    if (r.normalCorners) g.normals.assign(r.normalData, r.normalData + 3 * r.normalCorners);
    if (r.uvCorners) g.uvs.assign(r.uvData, r.uvData + 2 * r.uvCorners);
    if (r.colourPoints) g.colours.assign(r.colourData, r.colourData + 4 * r.colourPoints);
    return g;
}

void ExpectSame(const Gathered& expected, const Gathered& got, const char* what) {
    EXPECT_EQ(got.status, expected.status) << what;
    for (auto [e, g, channel] :
         {std::tuple{&expected.positions, &got.positions, "positions"},
          std::tuple{&expected.normals, &got.normals, "normals"}, std::tuple{&expected.uvs, &got.uvs, "uvs"},
          std::tuple{&expected.colours, &got.colours, "colours"}}) {
        // The size has to match first, because SameBits gets only a pointer for the gathered side
        // and takes the length from the expected vector. A failed assertion leaves this helper
        // only, not the test that called it.
        ASSERT_EQ(g->size(), e->size()) << what << ": " << channel;
        EXPECT_TRUE(SameBits(g->data(), *e)) << what << ": " << channel;
    }
}

// Keeps the top 53 bits of the draw, scales them to below 1 and adds 0.5, so the value lies
// between 0.5 and 1.5 and is never zero.
double Random(std::mt19937_64& rng) { return 0.5 + static_cast<double>(rng() >> 11) * 0x1p-53; }

class ExtractFpState : public PluginTest {
protected:
    // Holds what the object was built from, so that Reference can compute the expected arrays
    // without going through the plug-in.
    struct Input {
        Object* object;
        std::vector<Vec3> points;
        std::vector<Polygon> polygons;
        std::vector<int16_t> normals;
        std::vector<float> corners;
    };

    // Three objects under a null root, each with normals, texture coordinates and per-corner
    // colours: one with inexact everything (for the rounding modes), one whose points are 64-bit
    // denormals (for denormals-are-zero), one whose world positions, texture coordinates and
    // colours are 32-bit denormals (for both).
    void BuildScene() {
        // The fixed seed gives each test the same scene. The draws happen in the order written, so
        // adding or moving one changes the values after it.
        std::mt19937_64 rng(314);
        // No offset, so that the denormal points' tiny world positions are not absorbed by it.
        world = Matrix{
            {0, 0, 0, Random(rng), 0.1, -Random(rng), Random(rng), Random(rng), 0.3, -0.7, Random(rng), Random(rng)}};
        root = scene().NewObject(standin::type::NullObject);
        const std::vector<Polygon> polygons = {{0, 1, 2, 3}, {1, 2, 3, 3}};
        std::vector<Vec3> inexact, tinyDoubles, tinyFloats;
        // 1e-310 lies below the smallest normal double, about 2.2e-308, so these points are
        // denormal as they stand. 1e-39 is an ordinary double but lies below the smallest normal
        // float, about 1.2e-38, so it turns denormal only when narrowed to 32 bits.
        for (int i = 0; i < 4; ++i) {
            inexact.push_back({Random(rng) * 3, -Random(rng) / 3, Random(rng) * 7});
            tinyDoubles.push_back({1e-310 * (i + 1), -3e-311 * (i + 2), 5e-320});
            tinyFloats.push_back({1e-39 * (i + 1), -1e-40 * (i + 3), 1e-41});
        }
        // A scale of 2^1000, about 1.07e301, lifts a coordinate of 1e-310 to about 1e-9, an
        // ordinary float. If the denormal input were read as zero, the position would visibly
        // become 0. Entries 0 to 2 are the offset, so 3, 7 and 11 are the diagonal.
        Matrix huge = Matrix::Identity();
        for (int i : {3, 7, 11}) huge.v[i] = 0x1p1000;
        const Matrix inexactLocal{{0.1, 0.2, 0.3, 1.1, 0.2, -0.3, 0.1, 0.9, 0.4, 0.2, -0.1, 1.3}};
        const Matrix scale{{0, 0, 0, 1.5, 0, 0, 0, 1.5, 0, 0, 0, 1.5}};
        AddInput(inexact, polygons, inexactLocal, rng, 1.0f, 1.0);
        AddInput(tinyDoubles, polygons, huge, rng, 1.0f, 1.0);
        AddInput(tinyFloats, polygons, scale, rng, 1e-39f, 1e-39);
    }

    void AddInput(std::vector<Vec3> points, std::vector<Polygon> polygons, const Matrix& local, std::mt19937_64& rng,
                  float colourScale, double uvScale) {
        Input in{scene().NewPolygonObject(points, polygons), points, polygons, {}, {}};
        in.object->local = local;
        // Twelve 16-bit values per polygon, three for each of four corners, make the 24 bytes
        // given as the entry size below. A triangle has a fourth corner's values too.
        for (size_t i = 0; i < 12 * polygons.size(); ++i) in.normals.push_back(static_cast<int16_t>(rng()));
        for (size_t i = 0; i < 16 * polygons.size(); ++i)
            in.corners.push_back(colourScale * static_cast<float>(Random(rng) / 3));
        scene().AddNormalTag(in.object, in.normals, static_cast<int32_t>(polygons.size()), 24);
        std::vector<PolygonUvw> uvw(polygons.size());
        for (PolygonUvw& record : uvw)
            for (double& v : record.v) v = uvScale * Random(rng) / 3;
        scene().AddUvwTag(in.object, uvw);
        scene().AddColourTag(in.object, false, in.corners);
        scene().AddChild(root, in.object);
        // The inputs stay in the order of the children under the root. Reference appends object by
        // object in this order, and its arrays are compared with the batch's as a whole.
        inputs.push_back(std::move(in));
    }

    // The positions, normals and colours of the scene by the reference, in the current state.
    [[gnu::noinline]] Gathered Reference() const {
        // The texture coordinates stay empty here, so they are compared only between one batch and
        // another, never with the reference.
        Gathered g;
        for (const Input& in : inputs) {
            const Matrix w = ref::Compose(world, in.object->local);
            const std::vector<float> p = ref::TransformPoints(w, in.points);
            const std::vector<float> n = ref::CornerNormals(w, in.polygons, in.normals);
            const std::vector<float> c = ref::AverageCornerColours(4, in.polygons, in.corners);
            g.positions.insert(g.positions.end(), p.begin(), p.end());
            g.normals.insert(g.normals.end(), n.begin(), n.end());
            g.colours.insert(g.colours.end(), c.begin(), c.end());
        }
        return g;
    }

    // Begin, visit and result, all three called under `state`; answers what the batch gathered and
    // checks that every call handed the state back.
    Gathered RunUnder(const FpState& state) {
        void* script = standin::host().Wrap(root);
        VantrelResultRecord r;
        // The object is wrapped before this point and the checks wait until after Leave, so that
        // only the plug-in's calls and Look run under the unusual state. With exceptions unmasked,
        // an inexact result in the test's own code would trap.
        Enter(state);
        const int32_t begun = plugin->Begin(kAllChannels, nullptr);
        const Seen afterBegin = Look();
        const int32_t visited = plugin->Visit(script, world.v, 1, nullptr);
        const Seen afterVisit = Look();
        const int32_t reported = plugin->Result(&r);
        const Seen afterResult = Look();
        Leave();
        EXPECT_EQ(begun, 4);
        EXPECT_EQ(visited, 1);
        EXPECT_EQ(reported, 1);
        for (const Seen& seen : {afterBegin, afterVisit, afterResult}) {
            EXPECT_EQ(seen.csr & kControlBits, state.csr & kControlBits) << state.name;
            // The caller's flags must survive, but a call may raise more. With 0x21 raised before,
            // 0x31 afterwards passes and 0x20 fails.
            EXPECT_EQ(seen.csr & state.csr & kFlags, state.csr & kFlags) << state.name << ": the caller's flags stay";
            EXPECT_EQ(seen.rounding, state.rounding) << state.name;
        }
        return Copy(r);
    }

    Matrix world;
    Object* root = nullptr;
    std::vector<Input> inputs;
};

TEST_F(ExtractFpState, EveryStateGivesTheBitsOfTheStandardState) {
    BuildScene();
    const Gathered standard = RunUnder({"standard", kDefaultCsr, FE_TONEAREST});
    ASSERT_EQ(standard.status, 0u);
    // Three objects of 4 points give 12 points, so 36 position and 48 colour values. Each object
    // has a quadrangle and a triangle, 7 corners, so 21 corners in all give 63 normal and 42
    // texture values.
    ASSERT_EQ(standard.positions.size(), 36u);
    ASSERT_EQ(standard.normals.size(), 63u);
    ASSERT_EQ(standard.uvs.size(), 42u);
    ASSERT_EQ(standard.colours.size(), 48u);
    // The standard batch is held against the reference first; otherwise the loop below could pass
    // with results that are equally wrong in every state.
    const Gathered reference = Reference();
    EXPECT_TRUE(SameBits(standard.positions.data(), reference.positions));
    EXPECT_TRUE(SameBits(standard.normals.data(), reference.normals));
    EXPECT_TRUE(SameBits(standard.colours.data(), reference.colours));

    for (const FpState& state : kStates) {
        ExpectSame(standard, RunUnder(state), state.name);
        plugin->Release();
    }
}

// The inputs are chosen so that each state would change the bits of a plain computation.
TEST_F(ExtractFpState, TheSceneIsSensitiveToEveryState) {
    BuildScene();
    const Gathered standard = Reference();
    for (const FpState& state : kStates) {
        // With the masks set, the state that only unmasks exceptions becomes the default 0x1F80
        // and is skipped, since it changes no result. The last state becomes 0xBFFF and still
        // flushes, reads denormals as zero and rounds downward.
        const FpState masked{state.name, state.csr | 0x1F80, state.rounding};  // traps would only stop us
        if (masked.csr == kDefaultCsr) continue;
        Enter(masked);
        const Gathered changed = Reference();
        Leave();
        // One differing channel is enough, because a state need not affect all three. If this
        // fails, the comparison under that state in the test above no longer proves anything.
        EXPECT_FALSE(SameBits(changed.positions.data(), standard.positions) &&
                     SameBits(changed.normals.data(), standard.normals) &&
                     SameBits(changed.colours.data(), standard.colours))
            << state.name;
    }
}

TEST_F(ExtractFpState, AVisitThatStopsPartWayStillGivesTheStateBack) {
    BuildScene();
    for (int64_t failing = 1; failing <= 6; ++failing) {
        for (const FpState& state : {kStates[2], kStates[7]}) {
            // Releasing first makes the batch allocate its arrays afresh, so the failing
            // allocation is reached in both states. RunUnder still expects the usual answers from
            // Begin, Visit and Result: running out of memory shows only in the status.
            plugin->Release();
            standin::host().FailReallocAt(failing);
            const Gathered g = RunUnder(state);
            EXPECT_EQ(g.status, static_cast<uint32_t>(VANTREL_STATUS_OUT_OF_MEMORY)) << "allocation " << failing;
            standin::host().ClearFaults();
        }
    }
}

TEST_F(ExtractFpState, CallsThatComputeNothingLeaveTheStateAsItWas) {
    BuildScene();
    void* script = standin::host().Wrap(root);
    int32_t type = 0, points = 0, polygons = 0;
    void* object = nullptr;
    for (const FpState& state : kStates) {
        Enter(state);
        // No Begin precedes this call in the test and the matrix is null, so the visit is refused
        // with 0. One Look after all four calls is enough, as none of them should change the state
        // it finds.
        const int32_t nullMatrix = plugin->Visit(script, nullptr, 0, nullptr);
        const int32_t resolved = plugin->Resolve(script, &object, &type, &points, &polygons);
        const int32_t sized = plugin->ObjectSizes(inputs[0].object, &type, &points, &polygons);
        plugin->Release();
        const Seen seen = Look();
        Leave();
        EXPECT_EQ(nullMatrix, 0);
        EXPECT_EQ(resolved, 1);
        EXPECT_EQ(sized, 1);
        EXPECT_EQ(seen.csr & kControlBits, state.csr & kControlBits) << state.name;
        EXPECT_EQ(seen.rounding, state.rounding) << state.name;
    }
}

}  // namespace
}  // namespace vantrel_test

// Every float that extraction writes, bit for bit: positions on the identity and the general path,
// world matrices composed down a hierarchy and through caches, corner normals, texture coordinates
// and vertex colours, against hand-worked values and the slow reference of reference.h.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "host/plugin_fixture.h"
#include "host/reference.h"

namespace vantrel_test {
namespace {

using ref::Bits;
using ref::FloatFromBits;
using ref::SameBits;
using standin::Matrix;
using standin::Object;
using standin::Polygon;
using standin::PolygonUvw;
using standin::Tag;
using standin::Vec3;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Fills the expected lists where the result has to be a NaN. Tests that pin a NaN's sign and
// payload compare through Bits with a written-out pattern instead.
const float kAnyNaN = std::numeric_limits<float>::quiet_NaN();

// The twelve doubles are the offset in 0-2, then the axes a1 in 3-5, a2 in 6-8 and a3 in 9-11.
// Element i therefore feeds output coordinate i % 3, and the ones of the identity sit at 3, 7 and
// 11. Tests that poke single elements of v rely on this layout.
Matrix Axes(Vec3 a1, Vec3 a2, Vec3 a3, Vec3 offset = {0, 0, 0}) {
    return Matrix{{offset.x, offset.y, offset.z, a1.x, a1.y, a1.z, a2.x, a2.y, a2.z, a3.x, a3.y, a3.z}};
}

// A double of either sign with a random 53-bit mantissa and a binary exponent in [minExp, maxExp]:
// spread magnitudes make the order of the additions show in the rounded result.
double RandomValue(std::mt19937_64& rng, int minExp, int maxExp) {
    // One draw gives both the exponent, from its remainder, and the sign, from its top bit; the
    // mantissa takes a second draw. Each value thus uses up exactly two draws, and changing that
    // shifts all later data of a seeded test.
    const uint64_t r = rng();
    const int exponent = minExp + static_cast<int>(r % static_cast<uint64_t>(maxExp - minExp + 1));
    // The shifted draw is an integer below 2^53, so the sum lies from 1 to 2. The very largest
    // draw, 2^53 - 1, is halfway below 2 and rounds up to it, so a magnitude can reach 2^(maxExp +
    // 1) exactly. Zero, infinity and NaN do not occur.
    const double mantissa = 1.0 + static_cast<double>(rng() >> 11) * 0x1p-53;
    const double value = std::ldexp(mantissa, exponent);
    return (r >> 63) != 0 ? -value : value;
}

// All twelve elements have a magnitude from 1/64 to 128. None is zero, so such a matrix never
// equals the identity, and products of a few of them stay far from overflow.
Matrix RandomMatrix(std::mt19937_64& rng) {
    Matrix m;
    for (double& v : m.v) v = RandomValue(rng, -6, 6);
    return m;
}

// Coordinates have magnitudes from 2^-10 to 2^11. The braced list is evaluated left to right, so
// the draws go to x, y and z in that order on any compiler; a call with three plain arguments
// would not promise that.
std::vector<Vec3> RandomPoints(std::mt19937_64& rng, int count) {
    std::vector<Vec3> points;
    for (int i = 0; i < count; ++i)
        points.push_back({RandomValue(rng, -10, 10), RandomValue(rng, -10, 10), RandomValue(rng, -10, 10)});
    return points;
}

// Joins the expected floats of several objects or polygons into one array, in the order given,
// which has to be the order in which the extraction appends them.
std::vector<float> Concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Runs one batch per extraction: Begin, a single Visit, then Result. Subclasses add helpers for
// normals and colours on top of ExtractOne, and the object tree has to be complete before that
// call, as the visit happens inside it.
class ExtractNumbers : public PluginTest {
protected:
    // Without polygons an object yields positions but no corners, so a test of points or of
    // per-point colours is not mixed up with corner data.
    Object* PointsOnly(std::vector<Vec3> points) { return scene().NewPolygonObject(std::move(points), {}); }

    // Begins a batch with `flags`, visits `object` with `world` and answers the result record.
    VantrelResultRecord ExtractOne(Object* object, const Matrix& world, int32_t flags = 0, bool children = false) {
        // These are EXPECT checks because ASSERT returns without a value and cannot be used in a
        // function that answers a record. After a failure the helper still goes on to read the
        // result.
        EXPECT_EQ(plugin->Begin(flags, nullptr), 4);
        EXPECT_EQ(Visit(object, world, children), 1);
        return Result();
    }

    std::vector<float> PositionsOf(Object* object, const Matrix& world) {
        const VantrelResultRecord r = ExtractOne(object, world);
        EXPECT_EQ(r.status, 0u);
        // The record only points at the positions, three floats per point. They are copied out so
        // that the test can keep them while later batches run.
        return std::vector<float>(r.positionData, r.positionData + 3 * r.totalPoints);
    }
};

// ---- positions

TEST_F(ExtractNumbers, IdentityPathRoundsEachCoordinateOnceToNearestEven) {
    // One input serves as x, y and z of its point, so the expected bits hold for each of the three
    // axes.
    struct Case {
        double in;
        uint32_t out;
    };
    // Two rows by numbers: float denormals are multiples of 2^-149, about 1.4013e-45, so -1e-40
    // becomes -71362 steps, 0x116C2 with the sign bit. 1e-45 is about 0.71 of a step and rounds up
    // to one, while 1e-46 is about 0.07 and rounds to zero.
    const Case cases[] = {
        {-0.0, 0x80000000u},
        {kInf, 0x7F800000u},
        {-kInf, 0xFF800000u},
        {1e300, 0x7F800000u},                    // beyond the float range: infinity
        {1.0 + 0x1p-24, 0x3F800000u},            // halfway, to the even neighbour below
        {1.0 + 3 * 0x1p-24, 0x3F800002u},        // halfway, to the even neighbour above
        {1.0 + 0x1p-24 + 0x1p-52, 0x3F800001u},  // just above halfway
        {-1e-40, 0x800116C2u},                   // a float denormal
        {1e-45, 0x00000001u},
        {1e-46, 0x00000000u},
        {ref::DoubleFromBits(0x7FFA000000000000u), 0x7FD00000u},  // NaN payload and sign kept
        {ref::DoubleFromBits(0xFFF8000000000000u), 0xFFC00000u},
    };
    std::vector<Vec3> points;
    for (const Case& c : cases) points.push_back({c.in, c.in, c.in});
    const std::vector<float> got = PositionsOf(PointsOnly(points), Identity());
    ASSERT_EQ(got.size(), 3 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Comparing bit patterns keeps -0.0 apart from +0.0 and checks NaNs, which a float
        // comparison could do for neither.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(Bits(got[3 * i + k]), cases[i].out) << "case " << i << " axis " << k;
    }
}

// Negative zeros equal positive ones in a comparison by value, so these matrices count as the
// identity although their bytes differ. A bytewise comparison would send them down the general
// path and change the results.
TEST_F(ExtractNumbers, MatricesEqualToTheIdentityTakeTheIdentityPath) {
    Matrix negativeOffset = Identity();
    negativeOffset.v[0] = negativeOffset.v[1] = negativeOffset.v[2] = -0.0;
    Matrix negativeAxisZeros = Identity();
    // These are the zeros among the axis elements; 3, 7 and 11 hold the ones and stay as they are.
    for (int i : {4, 5, 6, 8, 9, 10}) negativeAxisZeros.v[i] = -0.0;
    Matrix allZerosNegative = negativeAxisZeros;
    allZerosNegative.v[0] = allZerosNegative.v[1] = allZerosNegative.v[2] = -0.0;
    // Here just one of the nine zeros is negative, so the test does not depend on the signs
    // changing together.
    Matrix oneNegativeZero = Identity();
    oneNegativeZero.v[10] = -0.0;
    // The general path would turn -0.0 into +0.0 and infinity times zero into NaN.
    const std::vector<Vec3> points = {{-0.0, -0.0, -0.0}, {kInf, -kInf, 2.0}};
    const uint32_t expected[] = {0x80000000u, 0x80000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x40000000u};
    for (const Matrix& m : {Identity(), negativeOffset, negativeAxisZeros, allZerosNegative, oneNegativeZero}) {
        const std::vector<float> got = PositionsOf(PointsOnly(points), m);
        ASSERT_EQ(got.size(), 6u);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(Bits(got[i]), expected[i]) << "coordinate " << i;
    }
}

TEST_F(ExtractNumbers, ANaNAnywhereInTheMatrixTakesTheGeneralPath) {
    // On the general path -0.0 * 1 + 0 gives +0.0; the NaN reaches only the coordinate it feeds.
    for (int i = 0; i < 12; ++i) {
        Matrix m = Identity();
        m.v[i] = kNaN;
        const std::vector<float> got = PositionsOf(PointsOnly({{-0.0, -0.0, -0.0}}), m);
        ASSERT_EQ(got.size(), 3u);
        for (int k = 0; k < 3; ++k) {
            // Element i feeds coordinate i % 3 only. With i = 7, a2.y is NaN and y becomes NaN
            // even though the point's own y is zero, because 0 * NaN is NaN; x and z come out as
            // +0.0.
            if (k == i % 3) EXPECT_TRUE(std::isnan(got[k])) << "NaN at " << i << ", axis " << k;
            else EXPECT_EQ(Bits(got[k]), 0x00000000u) << "NaN at " << i << ", axis " << k;
        }
    }
}

// Each coordinate is ((p.x * a1 + offset) + p.y * a2) + p.z * a3 in doubles, rounded to float once
// on store. In the cancellation row 1e16 + 1 rounds back to 1e16, as doubles there are 2 apart, so
// x is 0. Adding the offset last would give (1e16 - 1e16) + 1 = 1.
TEST_F(ExtractNumbers, GeneralPathSumsInOrderWithSeparateRoundings) {
    struct Case {
        const char* what;
        Matrix m;
        Vec3 p;
        float x, y, z;
    };
    // clang-format off
    const Case cases[] = {
        {"-0.0 becomes +0.0", Translation(0, 1, 0), {-0.0, -0.0, -0.0}, 0.0f, 1.0f, 0.0f},
        {"infinity times a zero axis is NaN", Translation(1, 0, 0), {kInf, 0, 0}, INFINITY, kAnyNaN, kAnyNaN},
        {"NaN offset", Translation(0, 0, kNaN), {-0.0, 2, 3}, 0.0f, 2.0f, kAnyNaN},
        // ((1e16 + 1) - 1e16) is 0: the offset is added right after the first product.
        {"cancellation", Axes({1e16, 0, 0}, {-1e16, 1, 0}, {0, 0, 1}, {1, 0, 0}), {1, 1, 0}, 0.0f, 1.0f, 0.0f},
        // The product rounds to 1 + 2^-29 before the offset cancels it; a fused multiply-add
        // would leave 2^-60.
        {"no fused multiply-add", Axes({1 + 0x1p-30, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-(1 + 0x1p-29), 0, 0}),
         {1 + 0x1p-30, 0, 0}, 0.0f, 0.0f, 0.0f},
        {"ties to even on store", Translation(0x1p-24, 3 * 0x1p-24, 0), {1, 1, 0}, 1.0f, 1.0f + 0x1p-22f, 0.0f},
        {"overflow on store", Translation(0, 1, 0), {1e39, 0, 0}, INFINITY, 1.0f, 0.0f},
    };
    // clang-format on
    for (const Case& c : cases) {
        const std::vector<float> got = PositionsOf(PointsOnly({c.p}), c.m);
        // SameBits receives the result as a bare pointer and cannot know its length. The size is
        // therefore asserted first, which ends the test before a short array could be read past
        // its end.
        ASSERT_EQ(got.size(), 3u) << c.what;
        EXPECT_TRUE(SameBits(got.data(), {c.x, c.y, c.z})) << c.what;
        // The same floats are also held against the reference. The worked values thereby check the
        // reference itself, on which the random tests depend.
        float reference[3];
        ref::TransformPoint(c.m, c.p, reference);
        EXPECT_TRUE(SameBits(got.data(), {reference[0], reference[1], reference[2]})) << c.what << " (reference)";
    }
}

TEST_F(ExtractNumbers, RandomMatricesMatchTheReference) {
    // The seed is fixed and the engine's sequence is laid down by the C++ standard. RandomValue
    // avoids the library's distributions, whose results differ between implementations, so a
    // failing round can be repeated anywhere.
    std::mt19937_64 rng(20261001);
    for (int round = 0; round < 40; ++round) {
        const Matrix m = RandomMatrix(rng);
        const std::vector<Vec3> points = RandomPoints(rng, 25);
        const std::vector<float> got = PositionsOf(PointsOnly(points), m);
        ASSERT_EQ(got.size(), 75u);
        EXPECT_TRUE(SameBits(got.data(), ref::TransformPoints(m, points))) << "round " << round;
    }
}

TEST_F(ExtractNumbers, TheNamedObjectsOwnLocalMatrixIsNotApplied) {
    Object* object = PointsOnly({{1, 2, 3}});
    object->local = Translation(100, 200, 300);
    // The matrix handed to Visit already is the world matrix of the named object. Composing it
    // with the object's own local matrix as well would give (101, 202, 303).
    EXPECT_TRUE(SameBits(PositionsOf(object, Identity()).data(), {1, 2, 3}));
}

// The world matrix of every object: its parent's world matrix composed with its own local matrix,
// the parent on the left; a cache stands below its owner.
TEST_F(ExtractNumbers, WorldMatricesComposeDownTheHierarchyAndThroughCaches) {
    std::mt19937_64 rng(7);
    // Every object gets three points of its own and its own local matrix, so a wrong matrix, a
    // missing object or a swapped order shows in the floats.
    auto object = [&]() {
        Object* o = scene().NewPolygonObject(RandomPoints(rng, 3), {{0, 1, 2, 2}});
        o->local = RandomMatrix(rng);
        return o;
    };
    const Matrix world = RandomMatrix(rng);
    Object* root = object();
    Object* a = object();
    Object* b = object();
    scene().AddChild(root, a);
    scene().AddChild(a, b);
    Object* generator = scene().NewObject(standin::type::NullObject);
    generator->local = RandomMatrix(rng);
    scene().AddChild(root, generator);
    scene().AddChild(generator, object());  // not visited: the cache stands for the generator
    Object* cache = object();
    Object* cacheChild = object();
    scene().SetCache(generator, cache);
    scene().AddChild(cache, cacheChild);
    // The deformed object has points too, but they are missing from the expected list: its deform
    // cache takes its place and is composed with the deformed object's world matrix.
    Object* deformed = object();
    Object* deformCache = object();
    scene().AddChild(root, deformed);
    scene().SetDeformCache(deformed, deformCache);

    // The root's local matrix appears nowhere below, since `world` already stands for the root.
    // Each further level puts its local matrix on the right of its parent's world matrix.
    const Matrix wa = ref::Compose(world, a->local);
    const Matrix wb = ref::Compose(wa, b->local);
    const Matrix wCache = ref::Compose(ref::Compose(world, generator->local), cache->local);
    const Matrix wCacheChild = ref::Compose(wCache, cacheChild->local);
    const Matrix wDeformCache = ref::Compose(ref::Compose(world, deformed->local), deformCache->local);
    // Depth first: an object comes before its children, and siblings follow in the order they were
    // added. The generator has no points, so only its cache and the cache's child show up in its
    // place.
    const std::vector<float> expected = Concat({
        ref::TransformPoints(world, *root->points),
        ref::TransformPoints(wa, *a->points),
        ref::TransformPoints(wb, *b->points),
        ref::TransformPoints(wCache, *cache->points),
        ref::TransformPoints(wCacheChild, *cacheChild->points),
        ref::TransformPoints(wDeformCache, *deformCache->points),
    });

    const VantrelResultRecord r = ExtractOne(root, world, 0, true);
    EXPECT_EQ(r.status, 0u);
    // Six objects with three points each: root, a, b, cache, cacheChild and deformCache. Visiting
    // the generator's child or keeping the deformed object's own points would add three for each.
    ASSERT_EQ(r.totalPoints, 18);
    EXPECT_TRUE(SameBits(r.positionData, expected));
}

// Objects below the named one, each a few points and a polygon as in a scene of many small objects,
// pick the identity or the general path by their own composed world matrix: -0.0 keeps its sign
// and an infinity stays one only on the identity path.
TEST_F(ExtractNumbers, ObjectsBelowTheNamedOneTakeThePathTheirWorldMatrixGives) {
    Matrix negativeZeros = Identity();
    // Only some of the zeros are negative here, so the composition adds zeros of both signs. The
    // composed matrix must still compare equal to the identity, whichever sign each zero ends up
    // with.
    for (int i : {0, 1, 2, 4, 8, 10}) negativeZeros.v[i] = -0.0;
    Matrix nanAxis = Identity();
    // Composition spreads this NaN. Each component of the world matrix's second axis includes a
    // product with it, and 0 * NaN is NaN, so all of that axis and then every coordinate of every
    // point turn into NaN, unlike a NaN put straight into a matrix given to Visit.
    nanAxis.v[7] = kNaN;
    std::mt19937_64 rng(17);
    const struct {
        const char* what;
        Matrix parent, local;
    } cases[] = {
        {"identity below identity", Identity(), Identity()},
        {"negative zeros in the local matrix", Identity(), negativeZeros},
        {"negative zeros in the parent", negativeZeros, Identity()},
        {"a NaN in the local matrix", Identity(), nanAxis},
        {"a translation", Identity(), Translation(0, 1, 0)},
        {"random", RandomMatrix(rng), RandomMatrix(rng)},
    };
    const std::vector<Vec3> points = {{-0.0, -0.0, -0.0}, {kInf, -kInf, 2.0}, {1.5, -0.0, 1e300}, {3, 2, 1}};
    for (const auto& c : cases) {
        // The null object adds no points, so the four points counted below are the child's alone,
        // and `parent` acts as the world matrix above it.
        Object* root = scene().NewObject(standin::type::NullObject);
        Object* child = scene().NewPolygonObject(points, {{0, 1, 2, 3}});
        child->local = c.local;
        scene().AddChild(root, child);
        const VantrelResultRecord r = ExtractOne(root, c.parent, 0, true);
        EXPECT_EQ(r.status, 0u) << c.what;
        ASSERT_EQ(r.totalPoints, 4) << c.what;
        EXPECT_TRUE(SameBits(r.positionData, ref::TransformPoints(ref::Compose(c.parent, c.local), points))) << c.what;
    }
}

// Cancelling terms show the order of the sums of W = P o L: the offset takes P.o first, then each
// product in turn; an axis adds its three products left to right.
TEST_F(ExtractNumbers, CompositionSumsLeftToRight) {
    const Matrix parent = Axes({1e16, 0, 0}, {-1e16, 1, 0}, {1, 0, 1}, {1, 0, 0});
    Object* root = scene().NewObject(standin::type::NullObject);
    // W.o.x = ((1 + 1 * 1e16) + 1 * -1e16) + 0 * 1 = 0: with x = 0 the point lands on W.o.
    Object* offset = PointsOnly({{0, 0, 0}});
    offset->local = Translation(1, 1, 0);
    // W.a1.x = (1 * 1e16 + 1 * -1e16) + 1 * 1 = 1: the point (1, 0, 0) lands on W.o + W.a1.
    Object* axis = PointsOnly({{1, 0, 0}});
    // The parent's offset is carried over unchanged as (1, 0, 0), because this local matrix has
    // none. W.a1 is (1, 1, 1), so the point lands on (2, 1, 1).
    axis->local = Axes({1, 1, 1}, {0, 1, 0}, {0, 0, 1});
    scene().AddChild(root, offset);
    scene().AddChild(root, axis);
    const VantrelResultRecord r = ExtractOne(root, parent, 0, true);
    ASSERT_EQ(r.totalPoints, 2);
    // Other orders would show in x. With P.o added last the first point would get (1e16 - 1e16) +
    // 1 = 1 instead of 0. With the axis summed from the right, 1 - 1e16 rounds to -1e16, W.a1.x
    // becomes 0 and the second point gets 1 instead of 2.
    EXPECT_TRUE(SameBits(r.positionData, {0, 1, 0, 2, 1, 1}));
    const Matrix wOffset = ref::Compose(parent, offset->local);
    const Matrix wAxis = ref::Compose(parent, axis->local);
    EXPECT_TRUE(SameBits(r.positionData, Concat({ref::TransformPoints(wOffset, *offset->points),
                                                 ref::TransformPoints(wAxis, *axis->points)})));
}

TEST_F(ExtractNumbers, AnIdentityLocalMatrixLeavesTheParentsWorldMatrix) {
    std::mt19937_64 rng(11);
    const std::vector<Vec3> points = RandomPoints(rng, 4);
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* child = scene().NewPolygonObject(points, {});
    scene().AddChild(root, child);
    const Matrix world = RandomMatrix(rng);
    const VantrelResultRecord r = ExtractOne(root, world, 0, true);
    ASSERT_EQ(r.totalPoints, 4);
    // No composition is needed to work out the expected floats: multiplying the finite random
    // elements by ones and zeros and adding the products reproduces them exactly.
    EXPECT_TRUE(SameBits(r.positionData, ref::TransformPoints(world, points)));
}

// ---- normals

class ExtractNormals : public ExtractNumbers {
protected:
    // One triangle whose three corners carry the same stored normal.
    std::vector<float> NormalsOf(const Matrix& world, int16_t nx, int16_t ny, int16_t nz) {
        // A polygon whose last two indices are equal is a triangle and gives three corners;
        // otherwise it gives four.
        Object* o = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}});
        // The tag still holds four normals per polygon: 4 corners of 3 int16 values, 12 values or
        // 24 bytes. The zeros fill the fourth slot, which a triangle does not use.
        scene().AddNormalTag(o, {nx, ny, nz, nx, ny, nz, nx, ny, nz, 0, 0, 0}, 1, 24);
        const VantrelResultRecord r = ExtractOne(o, world, VANTREL_REQUEST_NORMALS);
        EXPECT_EQ(r.normalsOk, 1u);
        EXPECT_EQ(r.normalCorners, 3);
        // Answering an empty vector makes the caller's size assertion fail in place of a read
        // through a null pointer.
        if (r.normalData == nullptr) return {};
        return std::vector<float>(r.normalData, r.normalData + 9);
    }
};

// The expected values follow nx * (a2 x a3) + ny * (a3 x a1) + nz * (a1 x a2), with the stored
// integers divided by 32000. Nothing is normalised afterwards: uniform scale 2 makes each cross
// product 4 long, and doubling a1 alone leaves a stored x at 1 but takes a stored y to 2.
TEST_F(ExtractNormals, WorkedExamples) {
    const Matrix rotateZ = Axes({0, 1, 0}, {-1, 0, 0}, {0, 0, 1});
    const Matrix scale2 = Axes({2, 0, 0}, {0, 2, 0}, {0, 0, 2});
    const Matrix scaleX2 = Axes({2, 0, 0}, {0, 1, 0}, {0, 0, 1});
    // Negating a1 leaves a2 x a3 as it was but turns a3 x a1 into (0, -1, 0). A stored x therefore
    // keeps its sign, while a stored y is flipped although the y axis itself is not mirrored.
    const Matrix mirrorX = Axes({-1, 0, 0}, {0, 1, 0}, {0, 0, 1});
    struct Case {
        const char* what;
        Matrix m;
        int16_t n[3];
        float out[3];
    };
    // clang-format off
    const Case cases[] = {
        {"identity x", Identity(), {32000, 0, 0}, {1, 0, 0}},
        {"identity -y", Identity(), {0, -32000, 0}, {0, -1, 0}},
        {"rotation 90 about z", rotateZ, {32000, 0, 0}, {0, 1, 0}},
        {"uniform scale 2", scale2, {32000, 0, 0}, {4, 0, 0}},
        {"scale x by 2, x", scaleX2, {32000, 0, 0}, {1, 0, 0}},
        {"scale x by 2, y", scaleX2, {0, 32000, 0}, {0, 2, 0}},
        {"mirror x, y", mirrorX, {0, 32000, 0}, {0, -1, 0}},
        {"mirror x, x", mirrorX, {32000, 0, 0}, {1, 0, 0}},
        // Y = (s - s) + (-2^-60 s): the first two terms cancel before the third is added.
        {"sums left to right", Axes({1, 0, 0}, {1, 1, 0x1p-60}, {0, 0, 1}), {1, 1, 1},
         {FloatFromBits(0x3803126Fu), FloatFromBits(0x9A03126Fu), FloatFromBits(0x3803126Fu)}},
    };
    // clang-format on
    for (const Case& c : cases) {
        const std::vector<float> got = NormalsOf(c.m, c.n[0], c.n[1], c.n[2]);
        ASSERT_EQ(got.size(), 9u) << c.what;
        const std::vector<float> corner(c.out, c.out + 3);
        const std::vector<float> expected = Concat({corner, corner, corner});
        EXPECT_TRUE(SameBits(got.data(), expected)) << c.what;
        // This repeats the block that NormalsOf writes into the tag, fourth slot included, so the
        // two must change together.
        const std::vector<int16_t> block = {c.n[0], c.n[1], c.n[2], c.n[0], c.n[1], c.n[2],
                                            c.n[0], c.n[1], c.n[2], 0,      0,      0};
        EXPECT_TRUE(SameBits(got.data(), ref::CornerNormals(c.m, {{0, 1, 2, 2}}, block))) << c.what << " (reference)";
    }
}

TEST_F(ExtractNormals, TheOffsetPlaysNoPart) {
    // The axes are those of the 90 degree rotation, for which a stored x gives (0, 1, 0). An
    // offset that leaked into the sums would shift each component by 5, -6 or 7.
    const Matrix shifted = Axes({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {5, -6, 7});
    const std::vector<float> got = NormalsOf(shifted, 32000, 0, 0);
    ASSERT_EQ(got.size(), 9u);
    EXPECT_TRUE(SameBits(got.data(), {0, 1, 0, 0, 1, 0, 0, 1, 0}));
}

TEST_F(ExtractNormals, TrianglesSkipTheFourthCornerAndEveryPolygonStarts24BytesOn) {
    std::vector<int16_t> values(36);
    // Each slot gets a different value with alternating signs, so a wrong stride or a swapped
    // component is visible. From i = 32 on the product no longer fits an int16 and wraps: 33000
    // becomes -32536. The expected list reads the same array, so the wrapped value is what gets
    // compared.
    for (int i = 0; i < 36; ++i) values[i] = static_cast<int16_t>(1000 * (i + 1) * (i % 2 == 0 ? 1 : -1));
    const std::vector<Polygon> polygons = {{0, 1, 2, 2}, {0, 1, 2, 3}, {3, 2, 1, 1}};
    Object* o = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, polygons);
    scene().AddNormalTag(o, values, 3, 24);
    const VantrelResultRecord r = ExtractOne(o, Identity(), VANTREL_REQUEST_NORMALS);
    ASSERT_EQ(r.normalCorners, 10);
    std::vector<float> expected;
    // Slots 9-11 and 33-35 are left out: they are the fourth normals of the first and the last
    // polygon, both triangles. The quadrangle in between uses all of 12-23, which gives 3 + 4 + 3
    // = 10 corners.
    for (int index : {0,  1,  2,  3,  4,  5,  6,  7,  8,  12, 13, 14, 15, 16, 17,
                      18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32})
        expected.push_back(ref::Store(static_cast<double>(values[index]) * ref::kNormalScale));
    EXPECT_TRUE(SameBits(r.normalData, expected));
}

TEST_F(ExtractNormals, RandomMatricesAndNormalsMatchTheReference) {
    std::mt19937_64 rng(99);
    // Only equal third and fourth indices make a triangle. The last polygon repeats its first
    // index as well and still gives three corners, so the total is 4 + 3 + 4 + 3 = 14.
    const std::vector<Polygon> polygons = {{0, 1, 2, 3}, {0, 1, 2, 2}, {1, 2, 3, 0}, {3, 3, 1, 1}};
    for (int round = 0; round < 30; ++round) {
        std::vector<int16_t> values(12 * polygons.size());
        // The cast keeps the low 16 bits of a draw, so the whole int16 range can occur, including
        // values beyond 32000, whose scaled size exceeds 1.
        for (int16_t& v : values) v = static_cast<int16_t>(rng());
        Object* o = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, polygons);
        scene().AddNormalTag(o, values, 4, 24);
        const Matrix m = RandomMatrix(rng);
        const VantrelResultRecord r = ExtractOne(o, m, VANTREL_REQUEST_NORMALS);
        ASSERT_EQ(r.normalCorners, 14);
        EXPECT_TRUE(SameBits(r.normalData, ref::CornerNormals(m, polygons, values))) << "round " << round;
    }
}

// Only the product of entry count and entry size counts, and neither may be negative.
TEST_F(ExtractNormals, SizeTestTakesTheProductOfNonNegativeCountAndSize) {
    // A tag is usable when entries * size is exactly 24 bytes per polygon, however it is split:
    // for two polygons 4 x 12 and 1 x 48 both make 48. Too many bytes are refused like too few,
    // and -2 x -24 is refused although its product is 48.
    struct Case {
        int32_t polygons, entries, size;
        bool usable;
    };
    // clang-format off
    const Case cases[] = {
        {2, 2, 24, true},   {2, 4, 12, true},   {2, 48, 1, true},   {2, 1, 48, true},  {1, 2, 12, true},
        {2, 2, 12, false},  {2, 3, 24, false},  {2, 0, 0, false},   {2, 1, 24, false}, {1, -2, -12, false},
        {2, -2, -24, false}, {2, -4, -12, false}, {1, 24, 0, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::vector<Polygon> polygons(static_cast<size_t>(c.polygons), Polygon{0, 1, 2, 2});
        // The data itself has full size in every case. Only the count and entry size declared on
        // the tag vary.
        std::vector<int16_t> values(12 * polygons.size(), 32000);
        Object* o = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, polygons);
        scene().AddNormalTag(o, values, c.entries, c.size);
        const VantrelResultRecord r = ExtractOne(o, Identity(), VANTREL_REQUEST_NORMALS | VANTREL_REQUEST_UVS);
        const int64_t corners = 3 * c.polygons;
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.normalsOk, c.usable ? 1u : 0u) << c.entries << " x " << c.size;
        EXPECT_EQ(r.normalCorners, c.usable ? corners : 0) << c.entries << " x " << c.size;
        // One plugin serves all the cases, so the null pointer wanted after a usable case also
        // means that the normals of an earlier batch must not show through.
        EXPECT_EQ(r.normalData != nullptr, c.usable) << c.entries << " x " << c.size;
        EXPECT_EQ(r.uvCorners, corners) << "texture coordinates follow either way";
    }
}

TEST_F(ExtractNormals, NoTagOrNoDataClearsNormalsForTheWholeBatch) {
    for (bool hasTagWithoutData : {false, true}) {
        Object* root = scene().NewObject(standin::type::NullObject);
        const std::vector<Polygon> tri = {{0, 1, 2, 2}};
        const std::vector<int16_t> values = {32000, 0, 0, 0, 32000, 0, 0, 0, 32000, 0, 0, 0};
        Object* first = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, tri);
        scene().AddNormalTag(first, values, 1, 24);
        Object* lacking = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, tri);
        // The tag remains on the object and only its data is gone; that has to count the same as
        // having no tag.
        if (hasTagWithoutData) scene().AddNormalTag(lacking, values, 1, 24)->hasData = false;
        // A complete tag after the gap must not switch normals on again for the batch.
        Object* last = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, tri);
        scene().AddNormalTag(last, values, 1, 24);
        for (Object* o : {first, lacking, last}) scene().AddChild(root, o);

        const VantrelResultRecord r = ExtractOne(root, Identity(), VANTREL_REQUEST_NORMALS, true);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.objectCount, 3u);
        EXPECT_EQ(r.totalCorners, 9);
        // The reader has to go by normalsOk and normalCorners. The data pointer alone says
        // nothing, as it can still lead to the normals written before the gap.
        EXPECT_EQ(r.normalsOk, 0u);
        EXPECT_EQ(r.normalCorners, 0);
        // The first object's normals stay where they were written.
        EXPECT_TRUE(SameBits(r.normalData, ref::CornerNormals(Identity(), tri, values)));
    }
}

TEST_F(ExtractNormals, AfterNormalsAreClearedALaterPerfectTagAppendsNothing) {
    // The same batch with and without the last object's tag asks the allocator the same.
    std::vector<int64_t> requests[2];
    for (int withLastTag = 0; withLastTag < 2; ++withLastTag) {
        Object* root = scene().NewObject(standin::type::NullObject);
        Object* lacking = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}});
        // Forty quadrangles make 160 corners, and with the triangle of the first object 163.
        // Appending their normals would need room that shows up in the allocator's log.
        std::vector<Polygon> many(40, Polygon{0, 1, 2, 3});
        Object* last = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, many);
        if (withLastTag != 0) scene().AddNormalTag(last, std::vector<int16_t>(12 * 40, 100), 40, 24);
        scene().AddChild(root, lacking);
        scene().AddChild(root, last);
        // Both runs must start without arrays kept from earlier batches, or the second would ask
        // for less memory and the two logs could not be compared.
        plugin->Release();
        // The scene is already built at this point, so the entries from here on belong to the
        // batch alone.
        const size_t before = standin::host().Alloc().requestBytes.size();
        const VantrelResultRecord r = ExtractOne(root, Identity(), VANTREL_REQUEST_NORMALS, true);
        EXPECT_EQ(r.normalData, nullptr);
        EXPECT_EQ(r.totalCorners, 163);
        const auto& all = standin::host().Alloc().requestBytes;
        requests[withLastTag].assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    EXPECT_EQ(requests[0], requests[1]);
}

// ---- texture coordinates

TEST_F(ExtractNumbers, TextureCoordinatesPassUAndVPerCornerRoundedOnce) {
    // Twelve doubles per polygon, three for each of the corners a, b, c and d. The third of each
    // triple is not passed on; it is mostly 7 here, a number that appears nowhere in the expected
    // list.
    auto record = [](std::initializer_list<double> values) {
        PolygonUvw uvw{};
        std::copy(values.begin(), values.end(), uvw.v);
        return uvw;
    };
    const std::vector<Polygon> polygons = {{0, 1, 2, 2}, {0, 1, 2, 3}};
    Object* o = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, polygons);
    // clang-format off
    scene().AddUvwTag(o, {
        record({0.25, 0.75, 0.5, 0.1, -0.0, 7, 1 + 0x1p-24, 1e300, 7, 9, 9, 9}),  // d of a triangle is not read
        record({kNaN, -kInf, 7, 1 + 3 * 0x1p-24, -1e-40, 7, 2, 3, 7, 4, 5, 7}),
    });
    // clang-format on
    const VantrelResultRecord r = ExtractOne(o, Identity(), VANTREL_REQUEST_UVS);
    ASSERT_EQ(r.uvCorners, 7);
    // clang-format off
    const std::vector<float> expected = {0.25f, 0.75f, FloatFromBits(0x3DCCCCCDu), -0.0f, 1.0f, INFINITY,
                                         kAnyNaN, -INFINITY, FloatFromBits(0x3F800002u), FloatFromBits(0x800116C2u),
                                         2, 3, 4, 5};
    // clang-format on
    EXPECT_TRUE(SameBits(r.uvData, expected));
}

TEST_F(ExtractNumbers, WithoutATextureCoordinateTagEveryCornerGetsPositiveZeros) {
    // A missing texture coordinate tag does not switch the output off as a missing normal tag
    // does. Each corner still gets its pair, here 4 + 3 corners and 14 floats, so the array stays
    // in step with the corners.
    Object* o = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}, {0, 1, 2, 2}});
    const VantrelResultRecord r = ExtractOne(o, Identity(), VANTREL_REQUEST_UVS);
    ASSERT_EQ(r.uvCorners, 7);
    EXPECT_TRUE(SameBits(r.uvData, std::vector<float>(14, 0.0f)));
}

// ---- vertex colours

class ExtractColours : public ExtractNumbers {
protected:
    static constexpr int32_t kColours = VANTREL_REQUEST_COLOURS;

    // Reads four floats for every point of the batch. The length comes from the caller's point
    // count and not from colourPoints, which can be 0 while the array holds white.
    std::vector<float> ColoursOf(Object* o, int64_t points) {
        const VantrelResultRecord r = ExtractOne(o, Identity(), kColours);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.totalPoints, points);
        if (r.colourData == nullptr) return {};
        return std::vector<float>(r.colourData, r.colourData + 4 * points);
    }
};

TEST_F(ExtractColours, PerPointColoursAreCopiedBitForBit) {
    // The first pattern is a signalling NaN, which a conversion to double and back would make
    // quiet, and the last is a denormal, which flushing to zero would lose. Only a plain copy
    // keeps all eight.
    const uint32_t bits[] = {0x7FA12345u, 0xFFC00001u, 0x80000000u, 0x00000001u,
                             0x7F800000u, 0x3DCCCCCDu, 0x3F800000u, 0x807FFFFFu};
    std::vector<float> values;
    for (uint32_t b : bits) values.push_back(FloatFromBits(b));
    Object* o = PointsOnly({{0, 0, 0}, {1, 0, 0}});
    scene().AddColourTag(o, true, values);
    const std::vector<float> got = ColoursOf(o, 2);
    ASSERT_EQ(got.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Bits(got[i]), bits[i]) << "float " << i;
}

// A per-point tag whose bytes (entry count x entry size) cover fewer points than the object has:
// the points beyond get white, and nothing past the tag's data is read.
TEST_F(ExtractColours, PerPointTagCoveringFewerPointsGivesWhiteBeyond) {
    struct Case {
        int floats;  // floats of tag data
        int32_t entries, entrySize;
        // `covered` is entries * entrySize / 16 rounded down, at most the number of points, and 0
        // when either factor is negative. 5 x 8 is 40 bytes: two whole points, with the remaining
        // 8 bytes unused.
        int points, covered;
    };
    const Case cases[] = {
        {8, 2, 16, 4, 2},   // two of four points
        {10, 5, 8, 3, 2},   // 40 bytes: the third point would be half covered
        {12, 3, 16, 2, 2},  // more entries than points
        {8, -2, 16, 2, 0}, {8, 2, -16, 2, 0}, {8, 2, 0, 2, 0},
    };
    for (const Case& c : cases) {
        std::vector<float> values;
        for (int i = 0; i < c.floats; ++i) values.push_back(0.125f * static_cast<float>(i + 1));
        Object* o = PointsOnly(std::vector<Vec3>(static_cast<size_t>(c.points), Vec3{0, 0, 0}));
        Tag* tag = scene().AddColourTag(o, true, values);
        // Count and size are overwritten once the tag exists, so they can disagree with the length
        // of the data, which stays at `floats`.
        tag->entryCount = c.entries;
        tag->entrySize = c.entrySize;
        std::vector<float> expected(values.begin(), values.begin() + 4 * c.covered);
        expected.resize(4 * static_cast<size_t>(c.points), 1.0f);
        const std::vector<float> got = ColoursOf(o, c.points);
        ASSERT_EQ(got.size(), expected.size()) << c.entries << " x " << c.entrySize;
        EXPECT_TRUE(SameBits(got.data(), expected)) << c.entries << " x " << c.entrySize;
    }
}

// Colours of more than 8 MB go around the cache once the batch's array is already large enough
// (the second batch): the same bits either way, the white beyond a shorter tag included.
TEST_F(ExtractColours, LargePerPointTagsComeOutBitForBitIntoFreshAndReusedArrays) {
    // At 16 bytes a point this makes 9,600,016 bytes, just above 8 MB.
    constexpr int32_t kPoints = 600001;
    std::vector<float> values(4 * static_cast<size_t>(kPoints));
    // The multiplier is odd, so the 2,400,004 floats all get different 32-bit patterns, and a
    // block copied to the wrong place cannot match by chance.
    for (size_t i = 0; i < values.size(); ++i) values[i] = FloatFromBits(static_cast<uint32_t>(i * 2654435761u));
    Object* o = PointsOnly(std::vector<Vec3>(static_cast<size_t>(kPoints), Vec3{0, 0, 0}));
    Tag* tag = scene().AddColourTag(o, true, values);
    // The last three points lie beyond the tag. They account for the 12 floats cut from the
    // expected list and replaced by white.
    tag->entryCount = kPoints - 3;
    std::vector<float> expected(values.begin(), values.end() - 12);
    expected.resize(values.size(), 1.0f);
    for (const char* batch : {"fresh", "reused"}) {
        const std::vector<float> got = ColoursOf(o, kPoints);
        ASSERT_EQ(got.size(), expected.size()) << batch;
        EXPECT_TRUE(SameBits(got.data(), expected)) << batch;
    }
}

TEST_F(ExtractColours, ObjectsWithoutATagAreFilledWithWhiteOnceColoursHaveStarted) {
    Object* root = scene().NewObject(standin::type::NullObject);
    // This object is visited before any colour tag has been met. Its ten points still need white
    // in front of the tag's own colours, or every later colour would belong to the wrong point.
    Object* before = PointsOnly(std::vector<Vec3>(10));
    Object* tagged = PointsOnly(std::vector<Vec3>(5));
    Object* after = PointsOnly(std::vector<Vec3>(3));
    std::vector<float> own;
    // The values run from 0 to 0.95 and never reach 1, so none of them can be mistaken for the
    // white fill.
    for (int i = 0; i < 20; ++i) own.push_back(0.05f * static_cast<float>(i));
    scene().AddColourTag(tagged, true, own);
    for (Object* o : {before, tagged, after}) scene().AddChild(root, o);

    const VantrelResultRecord r = ExtractOne(root, Identity(), kColours, true);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.totalPoints, 18);
    EXPECT_EQ(r.colourPoints, 18);
    const std::vector<float> expected = Concat({std::vector<float>(40, 1.0f), own, std::vector<float>(12, 1.0f)});
    EXPECT_TRUE(SameBits(r.colourData, expected));
}

TEST_F(ExtractColours, NoTagInTheBatchLeavesColoursEmpty) {
    Object* root = PointsOnly(std::vector<Vec3>(40));
    scene().AddChild(root, PointsOnly(std::vector<Vec3>(20)));
    // Asked for colours or not, the batch makes the same allocations.
    std::vector<int64_t> requests[2];
    for (int32_t flags : {0, kColours}) {
        // Releasing before each run gives both the same starting point, so a request made only for
        // colours would stand out in the comparison.
        plugin->Release();
        const size_t before = standin::host().Alloc().requestBytes.size();
        const VantrelResultRecord r = ExtractOne(root, Identity(), flags, true);
        EXPECT_EQ(r.totalPoints, 60);
        EXPECT_EQ(r.colourData, nullptr);
        EXPECT_EQ(r.colourPoints, 0);
        const auto& all = standin::host().Alloc().requestBytes;
        requests[flags == 0 ? 0 : 1].assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    EXPECT_EQ(requests[0], requests[1]);
}

TEST_F(ExtractColours, ATagWithoutDataGivesWhiteWhichReadsAsNoColours) {
    Object* o = PointsOnly(std::vector<Vec3>(3));
    scene().AddColourTag(o, true, std::vector<float>(12, 0.5f))->hasData = false;
    const VantrelResultRecord r = ExtractOne(o, Identity(), kColours);
    // The array is filled with white, yet the count says that there are no colours. A reader has
    // to go by colourPoints and not by whether the pointer is null.
    EXPECT_EQ(r.colourPoints, 0);
    EXPECT_TRUE(SameBits(r.colourData, std::vector<float>(12, 1.0f)));
}

// Names one polygon's block of corner colours, four RGBA groups in the order a, b, c, d, and gives
// the braced list the vector type that Concat expects.
std::vector<float> Corners(std::initializer_list<float> rgba16) { return std::vector<float>(rgba16); }

TEST_F(ExtractColours, PerCornerColoursAreAveragedPerPoint) {
    // Far beyond the 53 bits of a double's mantissa: adding 1 to it changes nothing, so the order
    // of a sum decides whether the 1 survives.
    const float kBig = 1e30f;
    // Each point gets the sum of the corners that name it divided by their number, alpha included.
    // In the first case point 2 takes (1, 0, 0, 1) and (0, 0, 1, 1), which gives (0.5, 0, 0.5, 1).
    // A point with no corner ends up as four zeros and not as white.
    struct Case {
        const char* what;
        int32_t points;
        std::vector<Polygon> polygons;
        std::vector<float> corners;  // 16 per polygon, as many polygons as the tag holds
        std::vector<float> expected;
    };
    // clang-format off
    const Case cases[] = {
        {"a point shared by two quadrangles", 6, {{0, 1, 2, 3}, {2, 3, 4, 5}},
         Concat({Corners({0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1}),
                 Corners({0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1})}),
         {0, 0, 0, 1, 0, 0, 0, 1, 0.5f, 0, 0.5f, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"the fourth corner of a triangle counts", 3, {{0, 1, 2, 2}},
         Corners({1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1}),
         {1, 0, 0, 1, 0, 1, 0, 1, 0.5f, 0.5f, 1, 1}},
        {"a point no corner touches", 4, {{0, 1, 2, 2}},
         Corners({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}),
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
        {"corners outside the object's points are skipped", 2, {{-1, 0, 2, 1}},
         Corners({5, 5, 5, 5, 0.5f, 0.25f, 1, 1, 7, 7, 7, 7, 0.25f, 0.5f, 0, 1}),
         {0.5f, 0.25f, 1, 1, 0.25f, 0.5f, 0, 1}},
        // Sums run polygon by polygon: (1 + 1e30) - 1e30 is 0 in 64 bits, (-1e30 + 1e30) + 1 is 1.
        {"sums in polygon order", 2, {{0, 1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1}},
         Concat({Corners({1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}),
                 Corners({kBig, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}),
                 Corners({-kBig, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1})}),
         {0, 0, 0, 1, 0, 0, 0, 1}},
        {"a polygon beyond the tag's data counts as (0, 0, 0, 1)", 3, {{0, 1, 2, 2}, {0, 1, 2, 2}},
         Corners({0.75f, 0.75f, 0.75f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         {0.375f, 0.375f, 0.375f, 0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f}},
        {"an object without polygons", 2, {}, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // clang-format on
    for (const Case& c : cases) {
        Object* o = scene().NewPolygonObject(std::vector<Vec3>(static_cast<size_t>(c.points)), c.polygons);
        // `false` makes the tag per corner. The case without polygons has no corner data to give,
        // so its tag is filled with 0.5; since no corner reads it, the points must come out as
        // zeros.
        scene().AddColourTag(o, false, c.corners.empty() ? std::vector<float>(16, 0.5f) : c.corners);
        const std::vector<float> got = ColoursOf(o, c.points);
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        EXPECT_TRUE(SameBits(got.data(), c.expected)) << c.what;
        EXPECT_TRUE(SameBits(got.data(), ref::AverageCornerColours(c.points, c.polygons, c.corners)))
            << c.what << " (reference)";
    }
}

TEST_F(ExtractColours, CancellingSumsFollowTheCornerOrder) {
    // Point 0 gets 1, then 1e30, then -1e30, then 0 (all four corners of one polygon name it):
    // 0 in corner order a, b, c, d, 1 in the reverse order.
    Object* o = scene().NewPolygonObject(std::vector<Vec3>(1), {{0, 0, 0, 0}});
    scene().AddColourTag(o, false, {1, 0, 0, 1, 1e30f, 0, 0, 1, -1e30f, 0, 0, 1, 0, 0, 0, 1});
    const std::vector<float> got = ColoursOf(o, 1);
    ASSERT_EQ(got.size(), 4u);
    // The sum is divided by the four corners, so alpha is 4 / 4 = 1. Added in reverse, red would
    // come out as 1 / 4 = 0.25.
    EXPECT_TRUE(SameBits(got.data(), {0, 0, 0, 1}));
}

TEST_F(ExtractColours, RandomPerCornerColoursMatchTheReference) {
    std::mt19937_64 rng(5);
    const int32_t points = 9;
    std::vector<Polygon> polygons;
    for (int j = 0; j < 12; ++j) {
        auto index = [&] { return static_cast<int32_t>(rng() % 11) - 1; };  // -1 .. 9, some outside
        Polygon p{index(), index(), index(), index()};
        // The four indices are drawn first and d is replaced afterwards, so every polygon uses the
        // same number of draws. Every third one is a triangle, whose fourth corner then counts
        // towards the same point as its third.
        if (j % 3 == 0) p.d = p.c;
        polygons.push_back(p);
    }
    std::vector<float> corners;
    // The colours are signed, with magnitudes from 1/8 to 16. Clamping them to the range from 0 to
    // 1 anywhere on the way would break the match.
    for (size_t i = 0; i < 16 * polygons.size(); ++i) corners.push_back(static_cast<float>(RandomValue(rng, -3, 3)));
    Object* o = scene().NewPolygonObject(std::vector<Vec3>(points), polygons);
    scene().AddColourTag(o, false, corners);
    const std::vector<float> got = ColoursOf(o, points);
    ASSERT_EQ(got.size(), 36u);
    EXPECT_TRUE(SameBits(got.data(), ref::AverageCornerColours(points, polygons, corners)));
}

}  // namespace
}  // namespace vantrel_test

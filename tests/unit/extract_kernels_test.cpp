// The fast inner loops against their plain forms, bit for bit: random data with NaN, infinities,
// -0.0, subnormals and extreme matrices; sums whose terms cancel (B, -B and 1 with B = 2^60, in
// every position), which show any regrouping that rounding to 32 bits would otherwise hide; runs on
// both sides of the plain-code threshold, with odd tails and every output alignment; and random
// rounding and flush states of the caller, under which both forms must still agree.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "extract/kernels.h"
#include "extract/normal_kernels.h"
#include "fp_test_values.h"
#include "widths.h"

namespace {

using vantrel::HostPoint;
using vantrel::HostPolygon;
using vantrel::Matrix;
using vantrel::VectorWidth;
namespace kernels = vantrel::kernels;

using fptest::CallerState;
using fptest::kB;
using fptest::Special;

const int64_t kSizes[] = {0, 1, 2, 3, 4, 5, 10, 31, 32, 33, 34, 35, 36, 37, 63, 64, 65, 66, 67, 101, 1027};

// Mostly ordinary values with awkward low bits, one in five special.
double Value(std::mt19937_64& rng) {
    if (rng() % 5 == 0) return Special(rng);
    std::uniform_real_distribution<double> d(-1e4, 1e4);
    return d(rng) * (1.0 + static_cast<double>(rng() % 1000) * 1e-9);
}

template <class T, class A, class B>
bool SameBits(const std::vector<T, A>& a, const std::vector<T, B>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The same bits, except that a NaN may come out as another NaN: where two NaNs with different
// payloads meet in a product or sum, the hardware keeps one operand's, and which one depends on the
// register order the compiler picks for the commutative operation (also in the plain form).
bool SameFloats(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}

std::vector<HostPolygon> RandomPolygons(std::mt19937_64& rng, int64_t n, unsigned triangleEvery = 3);

// The fast forms of the transform and the normals at each width.
class KernelsAtWidth : public widths::AtEachWidth {};
VANTREL_AT_EACH_WIDTH(KernelsAtWidth);

// Runs f with the line stage on or off, then as it was.
template <class F>
void WithLineStage(bool staged, F&& f) {
    const bool was = vantrel::StagesMixedStreams();
    vantrel::UseLineStage(staged);
    f();
    vantrel::UseLineStage(was);
}

// Runs the fast transform at every output alignment (0-7 floats into a 32-byte aligned buffer),
// with and without streaming stores, and the transform that counts corners beside it over fewer,
// as many and more polygons than points, and compares each with the plain form.
void ExpectTransformMatches(const std::vector<HostPoint>& points, const Matrix& m, bool identity, const char* what) {
    const auto n = static_cast<int64_t>(points.size());
    std::vector<float> plain(static_cast<size_t>(3 * n));
    kernels::TransformPointsPlain(points.data(), n, m, identity, plain.data());
    alignas(32) static float buffer[3 * 1100 + 8];
    for (int shift = 0; shift < 8; ++shift)
        for (bool streaming : {false, true}) {
            kernels::TransformPoints(points.data(), n, m, identity, buffer + shift, streaming);
            const std::vector<float> fast(buffer + shift, buffer + shift + 3 * n);
            EXPECT_TRUE(SameFloats(fast, plain)) << what << ": " << n << " points, shift " << shift << ", streaming "
                                                 << streaming << ", identity " << identity;
        }
    std::mt19937_64 rng(static_cast<uint64_t>(n));
    for (int64_t polygonCount : {n / 2, n, 2 * n + 3}) {
        const std::vector<HostPolygon> polygons = RandomPolygons(rng, polygonCount);
        const auto count = static_cast<int32_t>(polygonCount);
        std::vector<float> fast(static_cast<size_t>(3 * n));  // exactly the room
        const int64_t corners =
            kernels::TransformPointsCountingCorners(points.data(), n, m, identity, fast.data(), polygons.data(), count);
        EXPECT_EQ(corners, kernels::CountCorners(polygons.data(), count))
            << what << ": " << polygonCount << " polygons";
        EXPECT_TRUE(SameFloats(fast, plain)) << what << ": " << n << " points counting " << polygonCount << " polygons";
    }
}

TEST_P(KernelsAtWidth, TransformMatchesPlainOnRandomAndSpecialData) {
    std::mt19937_64 rng(1);
    for (int64_t n : kSizes)
        for (int round = 0; round < 6; ++round) {
            CallerState state(rng);
            std::vector<HostPoint> points(static_cast<size_t>(n));
            for (HostPoint& p : points) p = {Value(rng), Value(rng), Value(rng)};
            Matrix m;
            for (double& v : m.v) v = round < 3 ? Value(rng) : Special(rng);
            ExpectTransformMatches(points, m, round % 2 == 0, "random");
        }
}

// Offsets and axes of all ones but the offset v; points made of B, -B, 1 and 0: each component's
// four terms (x*1, v, y*1, z*1) take every placement of B, -B and 1, in every lane.
TEST_P(KernelsAtWidth, TransformKeepsTheOrderOfCancellingTerms) {
    const double terms[] = {kB, -kB, 1.0, 0.0};
    std::vector<HostPoint> points;
    for (double x : terms)
        for (double y : terms)
            for (double z : terms) points.push_back({x, y, z});
    for (int shiftPoints = 0; shiftPoints < 3; ++shiftPoints) {  // the same triple in another lane
        std::vector<HostPoint> shifted(points.begin() + shiftPoints, points.end());
        for (double v : terms) {
            Matrix m = {{v, v, v, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
            ExpectTransformMatches(shifted, m, false, "cancelling");
            // The same points nine at a time: a small object's kernel.
            for (size_t start = 0; start + 9 <= shifted.size(); start += 9)
                ExpectTransformMatches({shifted.begin() + static_cast<std::ptrdiff_t>(start),
                                        shifted.begin() + static_cast<std::ptrdiff_t>(start + 9)},
                                       m, false, "cancelling, small");
        }
    }
    // The plain form itself takes the terms left to right: ((B + -B) + 1) + 0 = 1, ((B + 1) + -B) + 0 = 0.
    const HostPoint point = {kB, 1, 0};
    const HostPoint other = {kB, -kB, 0};
    const Matrix cancelFirst = {{-kB, -kB, -kB, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
    const Matrix absorbFirst = {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
    float out[3];
    kernels::TransformPointsPlain(&point, 1, cancelFirst, false, out);
    EXPECT_EQ(out[0], 1.0f);
    kernels::TransformPointsPlain(&other, 1, absorbFirst, false, out);
    EXPECT_EQ(out[0], 0.0f);
}

// Every `triangleEvery`-th polygon on average a triangle (0: none), to cover runs of quadrangles,
// the layout the streaming path writes around the cache.
std::vector<HostPolygon> RandomPolygons(std::mt19937_64& rng, int64_t n, unsigned triangleEvery) {
    std::vector<HostPolygon> polygons(static_cast<size_t>(n));
    for (HostPolygon& p : polygons) {
        const auto r = [&] { return static_cast<int32_t>(rng() % 3 == 0 ? rng() : rng() % 1000); };
        p = {r(), r(), r(), r()};
        if (p.c == p.d) p.d ^= 1;
        if (triangleEvery != 0 && rng() % triangleEvery == 0) p.d = p.c;
    }
    return polygons;
}

// Each four of polygons all triangles or all quadrangles, at random, and a mixed four now and then:
// the layouts that keep a streaming output aligned, and what ends them.
std::vector<HostPolygon> AlikeFours(std::mt19937_64& rng, int64_t n) {
    std::vector<HostPolygon> polygons = RandomPolygons(rng, n, 0);
    for (size_t four = 0; four < polygons.size(); four += 4) {
        const bool triangles = rng() % 2 == 0, mixed = rng() % 16 == 0;
        for (size_t k = four; k < std::min(four + 4, polygons.size()); ++k)
            if (triangles != (mixed && k == four)) polygons[k].d = polygons[k].c;
    }
    return polygons;
}

// Storage that starts on a 64-byte boundary and ends exactly where asked (ASan sees overruns).
template <class T>
struct LineAligned {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    LineAligned() = default;
    template <class U>
    explicit LineAligned(const LineAligned<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
    void deallocate(T* p, size_t) { ::operator delete(p, kAlignment); }
    bool operator==(const LineAligned&) const = default;
};

// Into room too small for them all: the polygons from the first as long as their corners fit, each
// written as the plain form writes it, and nothing past the room (exactly the room: ASan sees overruns).
void ExpectLongestPrefixWritten(const std::vector<HostPolygon>& polygons, uint32_t base, int64_t room, bool streaming,
                                bool staged, const std::vector<uint8_t>& plainCounts,
                                const std::vector<uint32_t>& plainIndices, const ::testing::Message& what) {
    const auto count = static_cast<int32_t>(polygons.size());
    std::vector<uint8_t> counts(polygons.size());
    std::vector<uint32_t, LineAligned<uint32_t>> indices(static_cast<size_t>(room));
    kernels::CornersWritten w{};
    WithLineStage(staged, [&] {
        w = kernels::WriteCornersWhileRoom(polygons.data(), count, base, counts.data(), indices.data(), room,
                                           streaming);
    });
    int32_t fit = 0;
    int64_t corners = 0;
    for (; fit < count && corners + plainCounts[static_cast<size_t>(fit)] <= room; ++fit)
        corners += plainCounts[static_cast<size_t>(fit)];
    ASSERT_EQ(w.polygons, fit) << what << ": the polygons that fit";
    ASSERT_EQ(w.corners, corners) << what;
    counts.resize(static_cast<size_t>(fit));
    indices.resize(static_cast<size_t>(corners));
    EXPECT_TRUE(SameBits(counts, std::vector<uint8_t>(plainCounts.begin(), plainCounts.begin() + fit)) &&
                SameBits(indices, std::vector<uint32_t>(plainIndices.begin(),
                                                        plainIndices.begin() + static_cast<std::ptrdiff_t>(corners))))
        << what << ": the prefix";
}

TEST(Kernels, CornersMatchPlainWithWrappingBasesAndAnyRoom) {
    std::mt19937_64 rng(2);
    // A triangle every third polygon, none, one now and then, only triangles, alike fours.
    for (unsigned triangleEvery : {3u, 0u, 37u, 1u, 2u})
        for (int64_t n : kSizes)
            for (uint32_t base : {0u, 17u, 0xFFFFFFF0u}) {
                const std::vector<HostPolygon> polygons =
                    triangleEvery == 2 ? AlikeFours(rng, n) : RandomPolygons(rng, n, triangleEvery);
                const auto count = static_cast<int32_t>(n);
                const int64_t total = kernels::CountCorners(polygons.data(), count);
                std::vector<uint8_t> plainCounts(static_cast<size_t>(n));
                std::vector<uint32_t> plainIndices(static_cast<size_t>(total));
                kernels::WriteCornersPlain(polygons.data(), count, base, plainCounts.data(), plainIndices.data());

                std::vector<uint8_t> counts(static_cast<size_t>(n));
                std::vector<uint32_t> indices(static_cast<size_t>(total));  // exactly the room: ASan sees overruns
                kernels::WriteCorners(polygons.data(), count, base, counts.data(), indices.data());
                EXPECT_TRUE(SameBits(counts, plainCounts) && SameBits(indices, plainIndices)) << n << " polygons";

                // The room starts at 4-byte offsets from a 64-byte boundary (up to 15 entries into the
                // line: every 16-byte and 32-byte alignment), written with plain stores, streaming ones
                // that stop at the first mixed four and streaming ones through the line stage.
                for (int64_t room : {total, total + 1, total + 3, 4 * n, total - 1, total / 2 + 1})
                    for (int stores = 0; stores < 3; ++stores)
                        for (size_t skew : {0, 1, 2, 3, 4, 7, 8, 13, 15}) {
                            if (room < 0) continue;
                            const bool streaming = stores != 0, staged = stores == 2;
                            std::vector<uint8_t> c(static_cast<size_t>(n) + skew);
                            std::vector<uint32_t, LineAligned<uint32_t>> in(static_cast<size_t>(room) + skew);
                            int64_t got = 0;
                            WithLineStage(staged, [&] {
                                got = kernels::WriteCornersInRoom(polygons.data(), count, base, c.data() + skew,
                                                                  in.data() + skew, room, streaming);
                            });
                            const auto what = ::testing::Message()
                                              << n << " polygons, room " << room << ", skew " << skew << ", streaming "
                                              << streaming << ", staged " << staged;
                            if (room < total) {
                                EXPECT_EQ(got, -1) << what;
                                if (skew == 0)
                                    ExpectLongestPrefixWritten(polygons, base, room, streaming, staged, plainCounts,
                                                               plainIndices, what);
                                continue;
                            }
                            ASSERT_EQ(got, total) << what;
                            const auto head = static_cast<std::ptrdiff_t>(skew);
                            EXPECT_TRUE(std::all_of(c.begin(), c.begin() + head, [](uint8_t v) { return v == 0; }) &&
                                        std::all_of(in.begin(), in.begin() + head, [](uint32_t v) { return v == 0; }))
                                << what << ": written before the room";
                            c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(skew));
                            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(skew));
                            in.resize(static_cast<size_t>(total));
                            EXPECT_TRUE(SameBits(c, plainCounts) && SameBits(in, plainIndices)) << what;
                        }
            }
}

std::vector<int16_t> RandomNormals(std::mt19937_64& rng, int64_t polygons) {
    static const int16_t extremes[] = {INT16_MIN, INT16_MAX, 0, -1, 1, 32000, -32000};
    std::vector<int16_t> v(static_cast<size_t>(12 * polygons));
    for (int16_t& x : v) x = rng() % 4 == 0 ? extremes[rng() % 7] : static_cast<int16_t>(rng());
    return v;
}

std::vector<uint8_t> CornerCounts(const std::vector<HostPolygon>& polygons) {
    std::vector<uint8_t> counts;
    for (const HostPolygon& p : polygons) counts.push_back(p.c == p.d ? 3 : 4);
    return counts;
}

// n floats that end exactly where their allocation ends and start `shift` floats past its
// 64-byte aligned start: the output alignments of the streaming paths, with overruns caught.
struct Room {
    static constexpr std::align_val_t kAlignment{64};
    Room(size_t n, int shift)
        : size(n + static_cast<size_t>(shift)),
          block(static_cast<float*>(::operator new(size * sizeof(float), kAlignment))),
          shift(shift) {
        std::fill(block, block + size, 0.0f);
    }
    ~Room() { ::operator delete(block, kAlignment); }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    float* data() { return block + shift; }
    std::vector<float> Floats() const { return {block + shift, block + size}; }
    // The floats before the output, all zero bits as they were made.
    bool HeadUntouched() const {
        return std::all_of(block, block + shift, [](float f) { return f == 0 && !std::signbit(f); });
    }
    size_t size;
    float* block;
    int shift;
};

// Plain and streaming stores, into aligned and unaligned outputs; streaming that stops at the
// first triangle, or goes on through a line stage (from every offset into the first line).
struct StoreCase {
    bool streaming;
    int shift;
    bool staged;
};
constexpr StoreCase kStoreCases[] = {{false, 0, false}, {true, 0, false}, {true, 1, false}, {true, 2, false},
                                     {true, 4, false},  {true, 0, true},  {true, 1, true},  {true, 4, true},
                                     {true, 13, true},  {true, 15, true}};

void ExpectNormalsMatch(const std::vector<int16_t>& blocks, const std::vector<HostPolygon>& polygons, bool identity,
                        const kernels::Cofactors& c, const char* what) {
    const auto count = static_cast<int32_t>(polygons.size());
    const auto total = static_cast<size_t>(kernels::CountCorners(polygons.data(), count));
    const std::vector<uint8_t> counts = CornerCounts(polygons);
    const auto* data = reinterpret_cast<const unsigned char*>(blocks.data());
    std::vector<float> plain(3 * total);
    kernels::WriteNormalsPlain(data, counts.data(), count, identity, c, plain.data());
    for (StoreCase store : kStoreCases) {
        Room fast(3 * total, store.shift);
        WithLineStage(store.staged, [&] {
            kernels::WriteNormals(data, counts.data(), count, identity, c, fast.data(), store.streaming);
        });
        EXPECT_TRUE(SameFloats(fast.Floats(), plain) && fast.HeadUntouched())
            << what << ": " << count << " polygons, identity " << identity << ", streaming " << store.streaming
            << ", shift " << store.shift << ", staged " << store.staged;
    }
}

TEST_P(KernelsAtWidth, NormalsMatchPlainOnRandomDataAndExtremeMatrices) {
    std::mt19937_64 rng(3);
    for (int64_t n : kSizes)
        for (int round = 0; round < 8; ++round) {
            CallerState state(rng);
            // Quadrangles only, a triangle now and then, many triangles, triangles only.
            const unsigned triangleEvery[] = {0, 37, 3, 1};
            const std::vector<HostPolygon> polygons = RandomPolygons(rng, n, triangleEvery[round % 4]);
            const std::vector<int16_t> blocks = RandomNormals(rng, n);
            Matrix m;
            for (double& v : m.v) v = round < 4 ? Value(rng) : Special(rng);
            ExpectNormalsMatch(blocks, polygons, round == 0, kernels::ScaledCofactors(m), "random");
        }
}

// The line stage runs exactly where it is asked for: streaming corners and normals of a mesh with
// triangles among its quadrangles go through it with the stage on and never with it off, and
// plain stores never do (the results are the same bits either way). The AVX-512 normals stop
// streaming at the first pair that is not two quadrangles, without a stage.
TEST_P(KernelsAtWidth, TheLineStageRunsWhereAskedFor) {
    std::mt19937_64 rng(7);
    const std::vector<HostPolygon> polygons = RandomPolygons(rng, 101, 8);
    const auto count = static_cast<int32_t>(polygons.size());
    const std::vector<uint8_t> counts = CornerCounts(polygons);
    const std::vector<int16_t> blocks = RandomNormals(rng, count);
    const int64_t total = kernels::CountCorners(polygons.data(), count);
    std::vector<uint8_t> cornerCounts(polygons.size());
    std::vector<uint32_t> indices(static_cast<size_t>(total));
    Room normals(static_cast<size_t>(3 * total), 0);
    const bool normalsStage = GetParam() < VectorWidth::kAvx512;
    for (bool staged : {false, true})
        for (bool streaming : {false, true}) {
            vantrel::ForgetKernelRuns();
            WithLineStage(staged, [&] {
                kernels::WriteCornersInRoom(polygons.data(), count, 0, cornerCounts.data(), indices.data(), total,
                                            streaming);
            });
            EXPECT_EQ(vantrel::LineStagesRan(), staged && streaming ? 1 : 0)
                << "corners, staged " << staged << ", streaming " << streaming;
            vantrel::ForgetKernelRuns();
            WithLineStage(staged, [&] {
                kernels::WriteNormals(reinterpret_cast<const unsigned char*>(blocks.data()), counts.data(), count,
                                      false, kernels::ScaledCofactors(Matrix{{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}}),
                                      normals.data(), streaming);
            });
            EXPECT_EQ(vantrel::LineStagesRan(), staged && streaming && normalsStage ? 1 : 0)
                << "normals, staged " << staged << ", streaming " << streaming;
        }
}

// Cofactors whose products with normals of -1, 0 and 1 put B, -B and 1 in every position of the
// three-term sums, in every corner and lane.
TEST_P(KernelsAtWidth, NormalsKeepTheOrderOfCancellingTerms) {
    const kernels::Cofactors c = {{kB, 1, -kB}, {1, -kB, kB}, {-kB, kB, 1}};
    std::vector<int16_t> blocks;
    for (int x = -1; x <= 1; ++x)
        for (int y = -1; y <= 1; ++y)
            for (int z = -1; z <= 1; ++z)
                for (int16_t v : {static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(z)})
                    blocks.push_back(v);
    for (int skip = 0; skip < 4; ++skip) {  // every triple in every corner of a block
        std::vector<int16_t> b(blocks.begin() + 3 * skip, blocks.end());
        while (b.size() % 12 != 0) b.push_back(1);
        const std::vector<int16_t> once = b;
        // Copies enough for the fast form to take them.
        while (b.size() / 12 < 2 * kernels::kPlainBelow) b.insert(b.end(), once.begin(), once.end());
        const auto polygons = static_cast<int64_t>(b.size() / 12);
        for (size_t triangleEvery : {0, 2, 1}) {  // quadrangles, every other polygon a triangle, triangles
            std::vector<HostPolygon> p(static_cast<size_t>(polygons), HostPolygon{0, 1, 2, 3});
            if (triangleEvery != 0)
                for (size_t i = 0; i < p.size(); i += triangleEvery) p[i].d = p[i].c;
            ExpectNormalsMatch(b, p, false, c, "cancelling");
        }
    }
}

// Every triple of -1, 0 and 1, in blocks of four corners, repeated for `polygons` polygons.
std::vector<int16_t> UnitTriples(int64_t polygons) {
    std::vector<int16_t> v;
    while (static_cast<int64_t>(v.size()) < 12 * polygons)
        for (int t = 0; t < 27; ++t)
            for (int d : {t / 9, t / 3 % 3, t % 3}) v.push_back(static_cast<int16_t>(d - 1));
    v.resize(static_cast<size_t>(12 * polygons));
    return v;
}

// Coefficients at and below the smallest magnitudes whose products a kernel may take in another
// exact scaling: products that underflow, and nearly cancelling terms whose sign alone decides the
// sign of a zero.
TEST_P(KernelsAtWidth, NormalsKeepTinyCoefficients) {
    constexpr double kTiny = 0x1p-1070, kEdge = 0x1p-1006, kNear = 0x1.0000000000001p-1010;
    const kernels::Cofactors cases[] = {
        {{-kTiny, kTiny, -kTiny}, {0, 0, 0}, {0, -0.0, 0}},
        {{0x1p-1010, 0x1p-1010, -kNear}, {-kNear, kNear, 0x1p-1010}, {0, 0, 0}},
        {{0x1p-1007, 0, 0}, {-0x1.0000000000001p-1007, 0, 0}, {0, 0, 0}},  // just below the edge
        {{kEdge, -kEdge, kEdge}, {-kTiny, 0x1p-1007, -kEdge}, {0, 1, -1}},
        {{0x1.8p-1040, -0x1.fp-1060, 0x1p-1074}, {kEdge, 0x1.fffp-1007, -0.0}, {kTiny, -kTiny, 0}},
        // At and just below 2^-974, the edge for a scaling by 2^-48.
        {{0x1p-975, 0, 0x1p-974}, {-0x1.0000000000001p-975, 0x1.0000000000001p-974, 0}, {0, 0, -0x1p-974}},
        {{0x1p-974, -0x1.8p-974, 0x1p-973}, {-0x1p-974, 0x1p-974, 0x1.fffffffffffffp-975}, {0x1p-1000, 0, 1}},
    };
    std::mt19937_64 rng(6);
    for (const kernels::Cofactors& c : cases) {
        const std::vector<HostPolygon> polygons = RandomPolygons(rng, 67);
        ExpectNormalsMatch(UnitTriples(67), polygons, false, c, "tiny, unit normals");
        ExpectNormalsMatch(RandomNormals(rng, 67), polygons, false, c, "tiny, random normals");
    }
}

// The caller's rounding mode (0 nearest, 1 down, 2 up, 3 toward zero), restored afterwards.
struct Rounding {
    explicit Rounding(unsigned mode) : saved(_mm_getcsr()) { _mm_setcsr(0x1F80u | mode << 13); }
    ~Rounding() { _mm_setcsr(saved); }
    Rounding(const Rounding&) = delete;
    Rounding& operator=(const Rounding&) = delete;
    unsigned saved;
};

// Zero values give products and sums of zero whose signs the coefficients' signs and the rounding
// mode decide: a widening that made -0 of a value 0 (as x - x is under rounding toward -infinity)
// would flip them. Every triple of -1, 0 and 1 and blocks of zeros, under each rounding mode.
TEST_P(KernelsAtWidth, ZeroNormalsKeepTheirSignsUnderEveryRounding) {
    const kernels::Cofactors cases[] = {
        {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}},
        {{-1, 2, -3}, {4, -5, 6}, {-7, 8, -9}},
        {{-0.0, 0.0, -1}, {0.0, -0.0, 1}, {-2, 2, -0.0}},
    };
    std::mt19937_64 rng(8);
    for (unsigned mode = 0; mode < 4; ++mode) {
        const Rounding rounding(mode);
        const std::string what = "zero normals, rounding mode " + std::to_string(mode);
        for (const kernels::Cofactors& c : cases)
            for (unsigned triangleEvery : {3u, 1u}) {
                const std::vector<HostPolygon> polygons = RandomPolygons(rng, 67, triangleEvery);
                ExpectNormalsMatch(UnitTriples(67), polygons, false, c, what.c_str());
                ExpectNormalsMatch(std::vector<int16_t>(12 * 67, 0), polygons, false, c, what.c_str());
            }
    }
}

// A texture-coordinate tag of the test's own: the host writes each record from its table, but
// leaves the fields that `unwritten` marks as they were (they must read as zeros), and notes the
// polygons it was asked for.
struct UvTag {
    std::vector<vantrel::PolygonUvw> records;
    std::vector<uint16_t> unwritten;  // bit k: field k stays as it was
    std::vector<int32_t> asked;
};

void FillUvw(void* tag, int32_t polygon, vantrel::PolygonUvw* out) {
    auto* t = static_cast<UvTag*>(tag);
    t->asked.push_back(polygon);
    for (int k = 0; k < 12; ++k)
        if (!(t->unwritten[static_cast<size_t>(polygon)] >> k & 1))
            out->v[k] = t->records[static_cast<size_t>(polygon)].v[k];
}

// Random records with special values (NaN, infinities, -0.0, subnormals, values beyond the 32-bit
// range or below its smallest subnormal), one in four with some fields left unwritten.
UvTag RandomUvTag(std::mt19937_64& rng, int64_t polygons) {
    UvTag t;
    t.records.resize(static_cast<size_t>(polygons));
    for (vantrel::PolygonUvw& r : t.records)
        for (double& v : r.v) v = Value(rng);
    for (int64_t i = 0; i < polygons; ++i) t.unwritten.push_back(rng() % 4 == 0 ? static_cast<uint16_t>(rng()) : 0);
    return t;
}

std::vector<int32_t> Sequence(int64_t n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i);
    return v;
}

// The plain form against the record's fields themselves: (u, v) per corner, w dropped, a
// triangle's d left out, unwritten fields zero.
TEST(Kernels, PlainUvsTakeEachCornersUAndV) {
    UvTag t;
    t.records.resize(2);
    for (int k = 0; k < 12; ++k) t.records[0].v[k] = t.records[1].v[k] = 0.5 + k;
    t.unwritten = {0, 1u << 3};  // polygon 1 leaves b.u unwritten
    const uint8_t counts[] = {3, 4};
    std::vector<float> out(14);
    kernels::WriteUvsPlain({FillUvw, &t}, counts, 2, out.data());
    const std::vector<float> expected = {0.5f, 1.5f, 3.5f, 4.5f, 6.5f, 7.5f,                // triangle
                                         0.5f, 1.5f, 0.0f, 4.5f, 6.5f, 7.5f, 9.5f, 10.5f};  // quadrangle
    EXPECT_EQ(out, expected);
    EXPECT_EQ(t.asked, Sequence(2));
}

TEST(Kernels, UvsMatchPlainAndAskForEachPolygonOnce) {
    std::mt19937_64 rng(4);
    for (int64_t n : kSizes) {
        CallerState state(rng);
        for (unsigned triangleEvery : {0u, 37u, 3u}) {
            const std::vector<HostPolygon> polygons = RandomPolygons(rng, n, triangleEvery);
            const std::vector<uint8_t> counts = CornerCounts(polygons);
            const auto count = static_cast<int32_t>(n);
            const auto total = static_cast<size_t>(kernels::CountCorners(polygons.data(), count));
            UvTag t = RandomUvTag(rng, n);
            std::vector<float> plain(2 * total);
            kernels::WriteUvsPlain({FillUvw, &t}, counts.data(), count, plain.data());
            for (StoreCase store : kStoreCases) {
                t.asked.clear();
                Room fast(2 * total, store.shift);
                WithLineStage(store.staged, [&] {
                    kernels::WriteUvs({FillUvw, &t}, counts.data(), count, fast.data(), store.streaming);
                });
                EXPECT_TRUE(SameFloats(fast.Floats(), plain) && fast.HeadUntouched())
                    << n << " polygons, streaming " << store.streaming << ", shift " << store.shift << ", staged "
                    << store.staged;
                EXPECT_EQ(t.asked, Sequence(n)) << n << " polygons";
            }
        }
    }
}

}  // namespace

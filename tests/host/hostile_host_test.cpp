// The hostile-host table: the built plug-in driven by a host that checks nothing (hostile_host.h)
// and hands it negative, most-negative and huge counts, counts without data, corner indices outside
// the points, tags of every kind shorter than their object or with negative sizes, selections
// beyond the object, tags without materials, names that cannot be read, missing tables, script
// library records too short for their slots, and matrices with NaNs and infinities. Each row
// writes down the answer and the status the plug-in must give; under AddressSanitizer every row
// also shows that nothing is read past the host's data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/hostile_host.h"
#include "standin.h"
#include "vantrel/vantrel.h"

namespace {

using hostile::Host;
using hostile::Object;
using hostile::Polygon;
using hostile::Tag;

// The extreme counts of a 32-bit field. Neither survives careless arithmetic: kMin has no positive
// counterpart, and kMax times any entry size above 1 no longer fits 32 bits.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr uint32_t kUvShort = VANTREL_STATUS_UV_TAG_SHORT;
constexpr uint32_t kOutOfMemory = VANTREL_STATUS_OUT_OF_MEMORY;
constexpr uint32_t kUnmapped = VANTREL_STATUS_MATERIAL_UNMAPPED;
constexpr int32_t kUvs = VANTREL_REQUEST_UVS;
constexpr int32_t kNormals = VANTREL_REQUEST_NORMALS;
constexpr int32_t kColours = VANTREL_REQUEST_COLOURS;
// Asks for each optional channel at once, so a row whose object is refused shows that no channel
// brings its data in by another way.
constexpr int32_t kAll = kUvs | kNormals | kColours;
// Red is 7; an unnamed material reads as "Material", 9.
constexpr const char* kTable = "0\x1e"
                               "7\x1fRed\x1e"
                               "9\x1fMaterial";
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A quadrangle (0, 1, 2, 3) and a triangle (0, 2, 3): 4 points, 2 polygons, 7 corners.
Object& Square(Host& h) {
    // The triangle is stored as a quadrangle whose last index is repeated: {0, 2, 3, 3}. It counts
    // as 3 corners, which gives 4 + 3 = 7, yet its fourth slot still names point 3, and the
    // averages of per-corner colours below depend on that.
    return h.NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}, {0, 2, 3, 3}});
}

// A null object holding `child`: the walk reads the texture tags of the objects below the one named.
Object& Under(Host& h, Object& child) {
    Object& parent = h.NewObject(hostile::type::NullObject);
    // The parent has no points of its own and adds nothing to the totals: the rows that visit it
    // still expect one object, 4 points and 2 polygons.
    Host::AddChild(parent, child);
    return parent;
}

Tag& DataTag(Host& h, Object& o, int32_t type, int32_t entries, int32_t size, hostile::Bytes data) {
    // Keeps what the tag claims apart from what it holds. `entries` and `size` are the numbers the
    // plug-in is told, `data` the bytes really there, and no check ties them together, so a row
    // can make them disagree in either direction.
    Tag& t = h.AddTag(o, type);
    t.entryCount = entries;
    t.entrySize = size;
    t.data = std::move(data);
    return t;
}

template <class T>
hostile::Bytes Filled(size_t count, T value) {
    // The byte count follows from T: Filled(12, 0.25) holds 12 doubles, 96 bytes, while the same
    // count of int16_t would hold 24. The type of the value passed therefore matters as much as
    // the count.
    return hostile::Bytes(std::vector<T>(count, value));
}

// `entries` is the claim and `held` the number of polygons with real data. One entry is 12
// doubles, 12 * 8 = 96 bytes: three for each of four corners, with a triangle taking the full
// entry too.
Tag& UvTag(Host& h, Object& o, int32_t entries, size_t held) {
    return DataTag(h, o, hostile::type::UvwTag, entries, 96, Filled(12 * held, 0.25));
}
// The data is given in bytes because the rows vary count and size separately. A whole block for
// one polygon is 24 bytes, 4 corners of 3 int16_t, so the two polygons of Square need 48.
Tag& NormalTag(Host& h, Object& o, int32_t entries, int32_t size, size_t heldBytes) {
    return DataTag(h, o, hostile::type::NormalTag, entries, size, Filled<int16_t>(heldBytes / 2, 16000));
}
// `perPoint` decides what an entry is: one point's 4 floats (16 bytes), or one polygon's 4 corners
// of 4 floats (64 bytes). `heldFloats` is the real length whatever the claim says; every float is
// 0.5, so that it can be told from the values the plug-in fills in.
Tag& ColourTag(Host& h, Object& o, bool perPoint, int32_t entries, int32_t size, size_t heldFloats) {
    Tag& t = DataTag(h, o, hostile::type::VertexColourTag, entries, size, Filled(heldFloats, 0.5f));
    t.perPoint = perPoint;
    return t;
}

// A texture tag of `material` restricted to `restriction` (null: every polygon).
void TextureTag(Host& h, Object& o, hostile::Node* material, hostile::Text* restriction) {
    // Both pointers may be null. Without a material the tag decides no number; without a
    // restriction it covers every polygon.
    Tag& t = h.AddTag(o, hostile::type::TextureTag);
    t.material = material;
    t.restriction = restriction;
}
// A material that kTable maps to 7. Rows that expect 9 instead show that the name did not come
// through.
hostile::Node* Red(Host& h) { return &h.NewMaterial(h.NewText("Red")); }

// What a row expects. `code` is the answer of Visit itself; the other fields are read from the
// result record afterwards. The two are separate: a visit may answer 1 and still leave a status
// bit and totals of zero, as a short texture-coordinate tag does.
struct Answer {
    int32_t code;
    uint32_t status;
    uint32_t objects;
    int64_t points, polygons;
};

// One visit with its expected answer. The fields are filled by position in the tables below, so a
// new field belongs at the end, or every row after it shifts.
struct Row {
    const char* what;
    std::function<Object*(Host&)> scene;  // the object visited; null: the visit names no matrix
    Answer expected;
    int32_t flags = 0;
    // Records are separated by 0x1E, and a record's number from its names by 0x1F. The first
    // record of kTable has no name and gives the default number, 0.
    const char* table = nullptr;
    // Same separators as the table, with several names in one record split by a semicolon. A
    // record without names covers every polygon, and its number need not occur in the table: the
    // rows use 3, which kTable lacks.
    const char* assignments = nullptr;
    // Further expectations on the result and on what the host saw.
    std::function<void(const VantrelResultRecord&, const hostile::Counts&)> more = nullptr;
    // Handed to Visit only when `scene` returns an object; a null scene sends a null matrix
    // whatever stands here.
    hostile::Matrix world = hostile::kIdentity;
};

// Copies one number per polygon, up to totalPolygons. A missing array becomes an empty vector, so
// a comparison fails with a message instead of reading through null.
std::vector<int16_t> Numbers(const VantrelResultRecord& r) {
    if (r.materialData == nullptr) return {};
    return std::vector<int16_t>(r.materialData, r.materialData + r.totalPolygons);
}
// The caller gives the count, which must not exceed what the record holds; only a null pointer is
// caught here.
std::vector<float> Floats(const float* data, int64_t count) {
    return data != nullptr ? std::vector<float>(data, data + count) : std::vector<float>();
}
// Compares the count as well as the values, since Numbers takes its length from totalPolygons and
// would not notice a differing materialPolygons.
void ExpectNumbers(const VantrelResultRecord& r, std::vector<int16_t> expected) {
    EXPECT_EQ(r.materialPolygons, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(Numbers(r), expected);
}
// NaN is unequal to itself, so a comparison with an expected vector could not succeed; each float
// is tested by its kind. The ASSERT leaves this function alone, not the test that called it.
void ExpectAllNaN(const float* data, int64_t count) {
    ASSERT_NE(data, nullptr);
    for (int64_t i = 0; i < count; ++i) EXPECT_TRUE(std::isnan(data[i])) << "float " << i;
}

class HostileHost : public ::testing::Test {
protected:
    // Start and Stop are kept apart from SetUp and TearDown so that a test can end the first
    // session and open others with a host prepared differently.
    void SetUp() override { Start(); }
    void TearDown() override { Stop(); }

    // The host comes first because the load hands its interface record and library path to the
    // plug-in. A failed ASSERT returns from Start only; the caller goes on.
    void Start() {
        host = std::make_unique<Host>();
        std::string error;
        plugin = standin::Plugin::Open(standin::DefaultPluginPath(), true, &error);
        ASSERT_TRUE(plugin != nullptr) << error;
        ASSERT_EQ(plugin->Main(1, host->InterfaceRecord(), nullptr, host->LibraryPath()), 1);
    }

    void Stop() {
        // Makes a second Stop harmless: tests that end their own sessions have no plug-in left
        // when TearDown calls this again.
        if (plugin == nullptr) return;
        // The order matters. The batch is released, the end action balances the load and the
        // library is closed while the host still exists, because the plug-in keeps the host's
        // tables. The counters are read after that, so blocks given back at any of these steps
        // count as returned, and the host goes last.
        plugin->Release();
        plugin->Main(3, nullptr, nullptr, nullptr);
        plugin.reset();
        EXPECT_EQ(host->counts.liveBlocks, 0) << "host blocks not given back";
        if (textsReleasable) EXPECT_EQ(host->counts.textsGiven, host->counts.textsReleased) << "texts not released";
        EXPECT_EQ(host->counts.lockTakes, host->counts.lockGives) << "the interpreter lock not given back";
        host.reset();
    }

    void Run(const Row& row) {
        SCOPED_TRACE(row.what);
        // These two counters are checked per row and start afresh; -1 stands for no polygon asked.
        // The counts of blocks, texts and locks are left to run on over the rows, since Stop
        // compares them for the whole session.
        host->counts.maxSelectedIndex = -1;
        host->counts.cornerColourCalls = 0;
        // Built before Begin. Objects of earlier rows stay with the host until Stop, so a row must
        // visit what it built itself.
        Object* object = row.scene(*host);
        ASSERT_EQ(plugin->Begin(row.flags, row.table), 4);
        // A scene that returns null turns into a visit of an ordinary Square with a null matrix,
        // which leaves the missing matrix as the one thing wrong.
        const double* world = object != nullptr ? row.world.v : nullptr;
        EXPECT_EQ(plugin->Visit(object != nullptr ? object : &Square(*host), world, 1, row.assignments),
                  row.expected.code);
        VantrelResultRecord r;
        ASSERT_EQ(plugin->Result(&r), 1);
        EXPECT_EQ(r.status, row.expected.status);
        EXPECT_EQ(r.objectCount, row.expected.objects);
        EXPECT_EQ(r.totalPoints, row.expected.points);
        EXPECT_EQ(r.totalPolygons, row.expected.polygons);
        // Runs after the totals were compared, but those are EXPECTs and do not stop the row. A
        // check that reads through a pointer of the record must therefore make sure of its length
        // or go through Floats or Numbers.
        if (row.more) row.more(r, host->counts);
    }

    // Declared before `plugin` because members are destroyed in reverse order: should Stop not run
    // to its end, the library still goes before the host it refers to.
    std::unique_ptr<Host> host;
    std::unique_ptr<standin::Plugin> plugin;
    bool textsReleasable = true;  // false without the text table, which holds the release
};

// ---- counts and indices

TEST_F(HostileHost, CountsAndIndicesFromAHostThatChecksNothing) {
    // clang-format off
    const Row rows[] = {
        {"a negative point count", [](Host& h) { Object& o = Square(h); o.pointCount = -1; return &o; },
         {1, 0, 0, 0, 0}, kAll},
        {"the most negative point count", [](Host& h) { Object& o = Square(h); o.pointCount = kMin; return &o; },
         {1, 0, 0, 0, 0}, kAll},
        {"a point count without point data",
         [](Host& h) { Object& o = Square(h); o.points = hostile::Bytes(); return &o; }, {1, 0, 0, 0, 0}, kAll},
        {"a negative polygon count: the points alone",
         [](Host& h) { Object& o = Square(h); o.polygonCount = -5; return &o; }, {1, 0, 1, 4, 0}, kAll},
        {"the most negative polygon count",
         [](Host& h) { Object& o = Square(h); o.polygonCount = kMin; return &o; }, {1, 0, 1, 4, 0}, kAll},
        {"a polygon count without polygon data",
         [](Host& h) { Object& o = Square(h); o.polygons = hostile::Bytes(); return &o; }, {1, 0, 1, 4, 0}, kAll},
        // The host cannot give a block for 2^31 points: nothing of its 4 points of data is read.
        {"a point count no allocation can hold",
         [](Host& h) { Object& o = Square(h); o.pointCount = kMax; return &o; }, {1, kOutOfMemory, 1, 0, 0},
         kAll},
        {"corner indices outside the points, with per-corner colours",
         [](Host& h) {
             // Two points, so the valid indices are 0 and 1. The corners take one below, both
             // extremes, and 2, the first index past the end. The colour tag has its full 16
             // floats, which leaves the indices as the only fault.
             Object& o = h.NewPolygonObject({{0, 0, 0}, {1, 0, 0}}, {{-1, kMin, kMax, 2}});
             ColourTag(h, o, false, 1, 64, 16);
             return &o;
         },
         {1, 0, 1, 2, 1}, kColours, nullptr, nullptr,
         [](const VantrelResultRecord& r, const hostile::Counts&) {
             // The last two indices differ, so this is a quadrangle with 4 corners. The indices
             // come out bit for bit as unsigned numbers, -1 as 0xFFFFFFFF, neither clamped nor
             // dropped; it is the averaging of colours that has to skip them.
             ASSERT_EQ(r.totalCorners, 4);
             const std::vector<uint32_t> indices(r.cornerPointIndexData, r.cornerPointIndexData + 4);
             EXPECT_EQ(indices, (std::vector<uint32_t>{0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 2u}));
             EXPECT_EQ(Floats(r.colourData, 8), std::vector<float>(8, 0.0f)) << "no corner names a point";
         }},
    };
    // clang-format on
    for (const Row& row : rows) Run(row);
}

// ---- tags shorter than their object, or with negative or huge sizes

TEST_F(HostileHost, TagsShorterThanTheirObjectOrWithNegativeSizes) {
    // `corners` is captured by value, because the returned check runs long after this call has
    // ended. Square gives 7, even where the tag claims 2^31 - 1 entries.
    const auto uvCorners = [](int64_t corners) {
        return [corners](const VantrelResultRecord& r, const hostile::Counts&) { EXPECT_EQ(r.uvCorners, corners); };
    };
    // A normal tag that does not fit costs the normals alone: the object still counts and no
    // status is set, unlike a short texture-coordinate tag, which refuses the visit. The negative
    // row matters because -2 * -24 = 48 is exactly what two polygons need, so a test of the
    // product alone would accept it.
    const auto noNormals = [](const VantrelResultRecord& r, const hostile::Counts&) {
        EXPECT_EQ(r.normalsOk, 0u);
        EXPECT_EQ(r.normalCorners, 0);
    };
    // Checks 4 points of 4 floats, and how often the host was asked for a polygon's corner
    // colours. That second number shows that a false count is not followed: a claim of 2^31 - 1
    // entries leads to 2 calls, a negative one to none.
    const auto colours = [](std::vector<float> expected, int64_t cornerCalls) {
        return [expected, cornerCalls](const VantrelResultRecord& r, const hostile::Counts& c) {
            EXPECT_EQ(Floats(r.colourData, 16), expected);
            EXPECT_EQ(c.cornerColourCalls, cornerCalls);
        };
    };
    // What per-point colours fall back to where the tag has no usable entry.
    const std::vector<float> white(16, 1.0f);
    std::vector<float> firstPointOnly = white;
    // One entry is present, so the four floats of point 0 become 0.5 and points 1 to 3 stay white.
    std::fill_n(firstPointOnly.begin(), 4, 0.5f);
    // Per corner: the quadrangle's corners from the host, all 0.5; the triangle's (0, 2, 3, 3) kept at
    // (0, 0, 0, 1). Points 0 and 2 average two corners, point 1 one, point 3 three.
    const auto third = [](double sum) { return static_cast<float>(sum / 3.0); };
    // clang-format off
    const std::vector<float> firstPolygonAsked = {0.25f, 0.25f, 0.25f, 0.75f, 0.5f, 0.5f, 0.5f, 0.5f,
                                                  0.25f, 0.25f, 0.25f, 0.75f, third(0.5), third(0.5), third(0.5), third(2.5)};
    // clang-format on
    const std::vector<float> noPolygonAsked = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    // With both polygons asked, every corner is 0.5 and so is each mean. With the first alone,
    // point 0 has alpha (0.5 + 1) / 2 = 0.75, and point 3, which the triangle names twice, (0.5 +
    // 1 + 1) / 3.
    std::vector<float> bothPolygonsAsked(16, 0.5f);

    // clang-format off
    const Row rows[] = {
        {"a texture-coordinate tag of one entry for two polygons",
         [](Host& h) { Object& o = Square(h); UvTag(h, o, 1, 1); return &o; }, {1, kUvShort, 0, 0, 0}, kUvs},
        {"a texture-coordinate tag of a negative count",
         [](Host& h) { Object& o = Square(h); UvTag(h, o, -1, 2); return &o; }, {1, kUvShort, 0, 0, 0}, kUvs},
        {"a texture-coordinate tag of the most negative count",
         [](Host& h) { Object& o = Square(h); UvTag(h, o, kMin, 2); return &o; }, {1, kUvShort, 0, 0, 0}, kUvs},
        {"a texture-coordinate tag of a negative count on an object without polygons",
         [](Host& h) { Object& o = Square(h); o.polygons = hostile::Bytes(); UvTag(h, o, -1, 0); return &o; },
         {1, kUvShort, 0, 0, 0}, kUvs},
        {"a texture-coordinate tag claiming 2^31 - 1 entries: only the object's polygons are asked",
         [](Host& h) { Object& o = Square(h); UvTag(h, o, kMax, 2); return &o; }, {1, 0, 1, 4, 2}, kUvs,
         nullptr, nullptr, uvCorners(7)},
        {"a normal tag of one block for two polygons",
         [](Host& h) { Object& o = Square(h); NormalTag(h, o, 1, 24, 24); return &o; }, {1, 0, 1, 4, 2}, kNormals,
         nullptr, nullptr, noNormals},
        {"a normal tag of negative count and size whose product fits",
         [](Host& h) { Object& o = Square(h); NormalTag(h, o, -2, -24, 24); return &o; }, {1, 0, 1, 4, 2},
         kNormals, nullptr, nullptr, noNormals},
        {"a normal tag of the largest count and size",
         [](Host& h) { Object& o = Square(h); NormalTag(h, o, kMax, kMax, 48); return &o; }, {1, 0, 1, 4, 2},
         kNormals, nullptr, nullptr, noNormals},
        {"a normal tag with counts but no data",
         [](Host& h) { Object& o = Square(h); NormalTag(h, o, 2, 24, 0).data = hostile::Bytes(); return &o; },
         {1, 0, 1, 4, 2}, kNormals, nullptr, nullptr, noNormals},
        {"per-point colours for one point of four",
         [](Host& h) { Object& o = Square(h); ColourTag(h, o, true, 1, 16, 4); return &o; }, {1, 0, 1, 4, 2},
         kColours, nullptr, nullptr, colours(firstPointOnly, 0)},
        {"per-point colours of a negative count",
         [](Host& h) { Object& o = Square(h); ColourTag(h, o, true, -1, 16, 16); return &o; }, {1, 0, 1, 4, 2},
         kColours, nullptr, nullptr, colours(white, 0)},
        {"per-point colours of a negative size",
         [](Host& h) { Object& o = Square(h); ColourTag(h, o, true, 4, -16, 16); return &o; }, {1, 0, 1, 4, 2},
         kColours, nullptr, nullptr, colours(white, 0)},
        {"per-point colours claiming 2^31 - 1 entries: the object's four are read",
         [](Host& h) { Object& o = Square(h); ColourTag(h, o, true, kMax, 16, 16); return &o; }, {1, 0, 1, 4, 2},
         kColours, nullptr, nullptr, colours(std::vector<float>(16, 0.5f), 0)},
        {"per-point colours with counts but no data",
         [](Host& h) { Object& o = Square(h); ColourTag(h, o, true, 4, 16, 0).data = hostile::Bytes(); return &o; },
         {1, 0, 1, 4, 2}, kColours, nullptr, nullptr, colours(white, 0)},
        {"per-corner colours for one polygon of two",
         [](Host& h) { Object& o = Square(h); ColourTag(h, o, false, 1, 64, 16); return &o; }, {1, 0, 1, 4, 2},
         kColours, nullptr, nullptr, colours(firstPolygonAsked, 1)},
        {"per-corner colours of a negative count",
         [](Host& h) { Object& o = Square(h); ColourTag(h, o, false, -1, 64, 32); return &o; }, {1, 0, 1, 4, 2},
         kColours, nullptr, nullptr, colours(noPolygonAsked, 0)},
        {"per-corner colours of the most negative count and size",
         [](Host& h) { Object& o = Square(h); ColourTag(h, o, false, kMin, kMin, 32); return &o; },
         {1, 0, 1, 4, 2}, kColours, nullptr, nullptr, colours(noPolygonAsked, 0)},
        {"per-corner colours claiming 2^31 - 1 entries: the object's two polygons are asked",
         [](Host& h) { Object& o = Square(h); ColourTag(h, o, false, kMax, 64, 32); return &o; },
         {1, 0, 1, 4, 2}, kColours, nullptr, nullptr, colours(bothPolygonsAsked, 2)},
        {"per-corner colours on an object without polygon data",
         [](Host& h) {
             Object& o = Square(h);
             // The tag is whole and claims 2 entries, but no polygon is left to link a corner to a
             // point. The sums stay empty, so the colours are 0, neither white nor (0, 0, 0, 1),
             // and the host is not asked.
             o.polygons = hostile::Bytes();
             ColourTag(h, o, false, 2, 64, 32);
             return &o;
         },
         {1, 0, 1, 4, 0}, kColours, nullptr, nullptr, colours(std::vector<float>(16, 0.0f), 0)},
    };
    // clang-format on
    for (const Row& row : rows) Run(row);
}

// ---- selections, materials and names

TEST_F(HostileHost, SelectionsMaterialsAndNamesThatCannotBeRead) {
    // Wraps ExpectNumbers for the rows that have nothing else to check; the vector is copied into
    // the check, which outlives this call.
    const auto numbers = [](std::vector<int16_t> expected) {
        return [expected](const VantrelResultRecord& r, const hostile::Counts&) { ExpectNumbers(r, expected); };
    };
    // clang-format off
    const Row rows[] = {
        {"a selection holding polygons beyond the object and negative ones",
         [](Host& h) {
             Object& o = Square(h);
             Tag& t = h.AddTag(o, hostile::type::PolygonSelectionTag);
             t.name = h.NewText("Top");
             // Of these members only 1 is a polygon of Square, whose polygons are 0 and 1.
             t.selection = h.NewSelection({1, 2, 1000, -1, kMax, kMin});
             return &o;
         },
         {1, 0, 1, 4, 2}, 0, kTable, "3\x1fTop",
         [](const VantrelResultRecord& r, const hostile::Counts& c) {
             // Polygon 0 keeps the default 0 and polygon 1 gets 3. The highest index asked is 1,
             // which shows that the plug-in goes through the object's polygons and not through the
             // members of the selection.
             ExpectNumbers(r, {0, 3});
             EXPECT_EQ(c.maxSelectedIndex, 1) << "only the object's polygons are asked";
         }},
        {"a selection tag without a selection",
         [](Host& h) {
             Object& o = Square(h);
             // The name matches the assignment, but the tag's selection stays unset, so the
             // assignment finds nothing to cover and both polygons keep 0.
             h.AddTag(o, hostile::type::PolygonSelectionTag).name = h.NewText("Top");
             return &o;
         },
         {1, 0, 1, 4, 2}, 0, kTable, "3\x1fTop", numbers({0, 0})},
        {"a selection tag whose name cannot be converted",
         [](Host& h) {
             Object& o = Square(h);
             Tag& t = h.AddTag(o, hostile::type::PolygonSelectionTag);
             // The selection would hold both polygons. As the name cannot be read, it does not
             // match "Top" and the numbers stay at 0.
             t.name = h.NewText("Top", true);
             t.selection = h.NewSelection({0, 1});
             return &o;
         },
         {1, 0, 1, 4, 2}, 0, kTable, "3\x1fTop", numbers({0, 0})},
        {"a texture tag without a material",
         [](Host& h) { Object& o = Square(h); TextureTag(h, o, nullptr, nullptr); return &Under(h, o); },
         {1, 0, 1, 4, 2}, 0, kTable, "3", numbers({3, 3})},
        {"a material without a name reads as \"Material\"",
         [](Host& h) { Object& o = Square(h); TextureTag(h, o, &h.NewMaterial(nullptr), nullptr); return &Under(h, o); },
         {1, 0, 1, 4, 2}, 0, kTable, nullptr, numbers({9, 9})},
        {"a material name that cannot be converted reads as \"Material\"",
         [](Host& h) {
             Object& o = Square(h);
             // The text is "Red", but marked as not convertible. A result of 7 would mean that the
             // failed conversion was used all the same; 9 is the entry for "Material".
             TextureTag(h, o, &h.NewMaterial(h.NewText("Red", true)), nullptr);
             return &Under(h, o);
         },
         {1, 0, 1, 4, 2}, 0, kTable, nullptr, numbers({9, 9})},
        {"a material name of NUL bytes only reads as \"Material\"",
         [](Host& h) {
             Object& o = Square(h);
             // The string is built with an explicit length, since a literal of NUL bytes would end
             // at the first one and give an empty name, a different case.
             TextureTag(h, o, &h.NewMaterial(h.NewText(std::string(3, '\0'))), nullptr);
             return &Under(h, o);
         },
         {1, 0, 1, 4, 2}, 0, kTable, nullptr, numbers({9, 9})},
        {"a restriction that cannot be converted covers every polygon",
         [](Host& h) { Object& o = Square(h); TextureTag(h, o, Red(h), h.NewText("Top", true)); return &Under(h, o); },
         {1, 0, 1, 4, 2}, 0, kTable, nullptr, numbers({7, 7})},
        {"a material the table does not name",
         [](Host& h) {
             Object& o = Square(h);
             // "Blue" is in no record of kTable. The visit answers 1, but the status reports it
             // and the object is left out of the totals.
             TextureTag(h, o, &h.NewMaterial(h.NewText("Blue")), nullptr);
             return &Under(h, o);
         },
         {1, kUnmapped, 0, 0, 0}, 0, kTable},
    };
    // clang-format on
    for (const Row& row : rows) Run(row);
}

// Every polygon's questions, assignment after assignment: per polygon the selections of one
// assignment are asked in tag order up to the first that holds it; an entry that a later entry
// without names overrides asks nothing; a tag without a selection is never asked. The numbers and
// DefaultMaterialUsed follow the last assignment that can hold a polygon, also when a later one
// names no tag of the object.
TEST_F(HostileHost, SelectionQuestionsComeInPolygonOrderForEachAssignment) {
    struct SelectionTag {
        // Becomes the tag's name, which the assignments refer to.
        const char* name;
        std::optional<std::vector<int32_t>> members;  // none: the tag holds no selection
    };
    struct Case {
        const char* what;
        // Kept in the order in which they are added to the object; `asked` refers to them by
        // position.
        std::vector<SelectionTag> tags;
        const char* assignments;
        // For the case "Top;Side" with Top holding 1 and Side holding 0 and 1: polygon 0 asks both
        // tags, polygon 1 stops at Top, polygon 2 asks both in vain. That gives (0,0) (1,0) (0,1)
        // (0,2) (1,2) and the numbers 3, 3, 0.
        std::vector<std::pair<int, int32_t>> asked;  // (tag position, polygon)
        // For 3 on Top, then 5 without names, then 4 on Side: the 5 covers everything, so Top is
        // not asked; Side holds polygon 1 and the numbers are 5, 4, 5.
        std::vector<int16_t> numbers;
        // True in the cases where some polygon ends at 0, whether nothing covered it or an
        // assignment gave the 0 back.
        bool defaultUsed;
    };
    using Members = std::vector<int32_t>;
    // clang-format off
    const Case cases[] = {
        {"one selection", {{"Top", Members{1}}}, "3\x1fTop", {{0, 0}, {0, 1}, {0, 2}}, {0, 3, 0}, true},
        {"one selection holding every polygon", {{"Top", Members{0, 1, 2}}}, "3\x1fTop",
         {{0, 0}, {0, 1}, {0, 2}}, {3, 3, 3}, false},
        {"two selections, the second asked where the first does not hold",
         {{"Top", Members{1}}, {"Side", Members{0, 1}}}, "3\x1fTop;Side",
         {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 2}}, {3, 3, 0}, true},
        {"a tag without a selection is not asked", {{"Top", std::nullopt}, {"Top", Members{2}}}, "3\x1fTop",
         {{1, 0}, {1, 1}, {1, 2}}, {0, 0, 3}, true},
        {"two assignments one after the other", {{"Top", Members{0}}, {"Side", Members{1}}},
         "3\x1fTop\x1e" "4\x1fSide", {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}, {3, 4, 0}, true},
        {"an entry without names under one with", {{"Top", Members{0, 1, 2}}}, "5\x1e" "3\x1fTop",
         {{0, 0}, {0, 1}, {0, 2}}, {3, 3, 3}, false},
        {"an entry overridden by one without names asks nothing", {{"Top", Members{0}}, {"Side", Members{1}}},
         "3\x1fTop\x1e" "5\x1e" "4\x1fSide", {{1, 0}, {1, 1}, {1, 2}}, {5, 4, 5}, false},
        {"the default given by a selection, then a name no tag bears", {{"Top", Members{0, 1, 2}}},
         "5\x1e" "0\x1fTop\x1e" "3\x1fNone", {{0, 0}, {0, 1}, {0, 2}}, {0, 0, 0}, true},
        {"a later assignment covers what the first left at the default",
         {{"Top", Members{0}}, {"Rest", Members{1, 2}}}, "3\x1fTop\x1e" "3\x1fRest",
         {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}, {3, 3, 3}, false},
        {"a later assignment gives the default back", {{"Top", Members{0, 1, 2}}, {"Side", Members{1}}},
         "3\x1fTop\x1e" "0\x1fSide", {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}, {3, 0, 3}, true},
        {"no tag bears the name", {{"Top", Members{0}}}, "3\x1fSide", {}, {0, 0, 0}, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Object& o = host->NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                                           {{0, 1, 2, 3}, {0, 2, 3, 3}, {1, 2, 3, 3}});
        std::vector<const hostile::Selection*> selections;
        for (const SelectionTag& t : c.tags) {
            Tag& tag = host->AddTag(o, hostile::type::PolygonSelectionTag);
            tag.name = host->NewText(t.name);
            if (t.members) tag.selection = host->NewSelection(*t.members);
            // Also pushed when null, so that an index into `selections` stays the position of the
            // tag.
            selections.push_back(tag.selection);
        }
        std::vector<std::pair<const hostile::Selection*, int32_t>> expected;
        // Turns tag positions into the pointers the host logs. A case must not list a tag without
        // a selection here, since its entry is null.
        for (const auto& [position, polygon] : c.asked) expected.emplace_back(selections[position], polygon);
        // The host is shared by the cases and its log grows with each visit, so it is emptied just
        // before the one that counts.
        host->selectionQuestions.clear();
        ASSERT_EQ(plugin->Begin(0, kTable), 4);
        ASSERT_EQ(plugin->Visit(&o, hostile::kIdentity.v, 1, c.assignments), 1);
        VantrelResultRecord r;
        ASSERT_EQ(plugin->Result(&r), 1);
        EXPECT_EQ(r.status, 0u);
        // Compares the order too, not just the set of questions.
        EXPECT_EQ(host->selectionQuestions, expected);
        ExpectNumbers(r, c.numbers);
        EXPECT_EQ(r.defaultUsed != 0, c.defaultUsed);
    }
}

// ---- matrices

TEST_F(HostileHost, NullNaNAndInfiniteMatrices) {
    hostile::Matrix nan;
    std::fill(std::begin(nan.v), std::end(nan.v), kNaN);
    hostile::Matrix infiniteAxis = hostile::kIdentity;
    // A point's x takes in its own x times this value. Point 0 has x = 0, and 0 * infinity is NaN;
    // point 1 has x = 1 and becomes infinite.
    infiniteAxis.v[3] = kInf;  // axis1.x
    // clang-format off
    const Row rows[] = {
        {"no matrix", [](Host&) { return nullptr; }, {0, 0, 0, 0, 0}, kAll},
        {"a caller's matrix of NaNs: every float it makes is NaN",
         [](Host& h) { Object& o = Square(h); NormalTag(h, o, 2, 24, 48); return &o; }, {1, 0, 1, 4, 2}, kAll,
         nullptr, nullptr,
         [](const VantrelResultRecord& r, const hostile::Counts&) {
             // 4 points of 3 floats here, 7 corners of 3 floats for the normals below. The normals
             // still count as present: NaN in the matrix is carried through, not turned into a
             // failure.
             ExpectAllNaN(r.positionData, 12);
             EXPECT_EQ(r.normalCorners, 7);
             ExpectAllNaN(r.normalData, 21);
         },
         nan},
        {"a caller's matrix with an infinite axis",
         [](Host& h) { return &Square(h); }, {1, 0, 1, 4, 2}, 0, nullptr, nullptr,
         [](const VantrelResultRecord& r, const hostile::Counts&) {
             EXPECT_TRUE(std::isnan(r.positionData[0])) << "0 times infinity";
             EXPECT_EQ(r.positionData[3], INFINITY);
         },
         infiniteAxis},
        {"a child whose host gives no local matrix stands where its parent does",
         [](Host& h) {
             Object& o = Square(h);
             o.noLocalMatrix = true;
             return &Under(h, o);
         },
         {1, 0, 1, 4, 2}, 0, nullptr, nullptr,
         [](const VantrelResultRecord& r, const hostile::Counts&) {
             // The parent is at the identity, so the child's points come out exactly as Square
             // wrote them.
             EXPECT_EQ(Floats(r.positionData, 12), (std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}));
         }},
        {"a child whose local matrix is all NaN",
         [nan](Host& h) {
             Object& o = Square(h);
             // The caller's matrix is the identity in this row, so the NaNs can come only from the
             // child's place below its parent. The matrix is captured by value for the same reason
             // as in the checks above.
             o.local = nan;
             return &Under(h, o);
         },
         {1, 0, 1, 4, 2}, 0, nullptr, nullptr,
         [](const VantrelResultRecord& r, const hostile::Counts&) { ExpectAllNaN(r.positionData, 12); }},
    };
    // clang-format on
    for (const Row& row : rows) Run(row);
}

// ---- missing tables and script library records too short for their slots: a fresh plug-in each,
// since the tables and the record are kept for the plug-in's life

TEST_F(HostileHost, MissingTablesCountAsFailedOperations) {
    // `table` is the index given to SetTableMissing. The inner row's own description is empty
    // because the trace already carries `what`.
    struct Case {
        const char* what;
        int table;
        Row row;
    };
    // clang-format off
    const Case cases[] = {
        {"no allocator: every append fails", 0, {"", [](Host& h) { return &Square(h); }, {1, kOutOfMemory, 1, 0, 0}}},
        {"no text table: the material's name reads as \"Material\"", 1,
         {"", [](Host& h) { Object& o = Square(h); TextureTag(h, o, Red(h), nullptr); return &Under(h, o); },
          {1, 0, 1, 4, 2}, 0, kTable, nullptr,
          [](const VantrelResultRecord& r, const hostile::Counts&) { ExpectNumbers(r, {9, 9}); }}},
        {"no tag table: a texture-coordinate tag holds no entries", 5,
         {"", [](Host& h) { Object& o = Square(h); UvTag(h, o, 2, 2); return &o; }, {1, kUvShort, 0, 0, 0}, kUvs}},
        {"no selection table: a selection holds nothing", 7,
         {"",
          [](Host& h) {
              Object& o = Square(h);
              Tag& t = h.AddTag(o, hostile::type::PolygonSelectionTag);
              t.name = h.NewText("Top");
              // Holds both polygons, so the expected 0 for each can come only from the missing
              // table.
              t.selection = h.NewSelection({0, 1});
              return &o;
          },
          {1, 0, 1, 4, 2}, 0, kTable, "3\x1fTop",
          [](const VantrelResultRecord& r, const hostile::Counts&) { ExpectNumbers(r, {0, 0}); }}},
    };
    // clang-format on
    Stop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host = std::make_unique<Host>();
        // Done by hand instead of through Start, because the table has to be missing before the
        // load hands the record over.
        host->SetTableMissing(c.table, true);
        // Set anew for each case: without table 1 no text can be released and Stop must not demand
        // it, but the cases after it must be checked again.
        textsReleasable = c.table != 1;
        std::string error;
        plugin = standin::Plugin::Open(standin::DefaultPluginPath(), true, &error);
        ASSERT_TRUE(plugin != nullptr) << error;
        ASSERT_EQ(plugin->Main(1, host->InterfaceRecord(), nullptr, host->LibraryPath()), 1);
        Run(c.row);
        Stop();
    }
}

TEST_F(HostileHost, ScriptLibraryRecordsHeldAtTheirDeclaredSize) {
    struct Case {
        // `size` is the room the record really has, `declared` what its size field says. The last
        // two cases make them disagree with negative claims.
        int32_t size, declared;
        // Slots are 8 bytes each. At 352 the record ends with the slot that takes the lock, and
        // the one that gives it back would fill bytes 352 to 359, so 360 is the first size
        // accepted. With the lock slot alone, a lock could be taken and not given back.
        int32_t code;
    };
    // clang-format off
    const Case cases[] = {
        {8, 8, -1},        // room for the size field alone
        {20, 20, -1},      // not the first slot's 8 bytes
        {352, 352, -1},    // the lock slot, but not the slot that gives it back
        {360, 360, 1},
        {8, -1, -1}, {8, kMin, -1},
    };
    // clang-format on
    Stop();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes saying " << c.declared);
        Start();
        // Set after the load and before the first visit, which is where the plug-in must notice a
        // short record.
        host->script = {c.size, c.declared};
        Run({"", [](Host& h) { return &Square(h); }, c.code == 1 ? Answer{1, 0, 1, 4, 2} : Answer{c.code, 0, 0, 0, 0}});
        // A refused visit must not have touched the lock; an accepted one takes it once, and Stop
        // checks that it was given back.
        EXPECT_EQ(host->counts.lockTakes, c.code == 1 ? 1 : 0);
        Stop();
    }
}

}  // namespace

// Scene files: what a file builds in the host's scene, exact floats, and the way back to text.

#include <array>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "host/plugin_fixture.h"
#include "scene_file.h"
#include "scene_fixture.h"
#include "standin.h"

namespace vantrel_test {
namespace {

using standin::Object;
using standin::Tag;
namespace type = standin::type;

using SceneFileTest = SceneFileFixture;

// Every kind of object, tag and link, in the form the writer gives (every matrix and every
// normal tag's entry count and size spelled out).
const char* const kEverything = R"({
  "version": 1,
  "materials": [{"name": "Red", "colour": [1, 0, 0.25, 0.5]}, {}],
  "active": 1,
  "documents": [
    {"objects": [
      {"type": "polygon", "name": "Quad", "matrix": [1, 2, 3, 1, 0, 0, 0, 1, 0, 0, 0, 1],
       "points": [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]],
       "polygons": [[0, 1, 2, 3]],
       "tags": [
         {"type": "uvw", "entries": [[0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0]]},
         {"type": "normal", "values": [0, 0, 32000, 0, 0, 32000, 0, 0, 32000, -32768, 32767, 0],
          "entryCount": 2, "entrySize": 12},
         {"type": "colour", "mode": "point", "values": [1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0.5, 0.5, 0.5, 0]},
         {"type": "texture", "material": 0, "restriction": "Top, Sides"},
         {"type": "texture", "name": "bare"},
         {"type": "texture", "material": 1, "settings": false},
         {"type": "selection", "name": "Top", "selection": [0, 7]},
         {"type": "selection", "name": "Nothing"},
         {"type": 12345, "name": "other"}
       ],
       "children": [
         {"type": "polygon", "matrix": [0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1],
          "points": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], "polygons": [[0, 1, 2, 2], [0, -1, 99, 2]],
          "tags": [
            {"type": "colour", "mode": "corner", "values": [1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1]},
            {"type": "colour", "mode": "point"},
            {"type": "normal", "entryCount": -7, "entrySize": 3},
            {"type": "normal", "values": [1, 2], "entryCount": -1, "entrySize": -3}
          ]}
       ]},
      {"type": "null", "name": "Generator", "matrix": [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1],
       "cache": [
         {"type": "polygon", "name": "Generated", "matrix": [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1],
          "points": [[5, 5, 5]], "polygons": []},
         {"type": "null", "matrix": [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1]}
       ],
       "deformCache": [{"type": "polygon", "name": "Deformed", "matrix": [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1]}],
       "children": [{"type": "null", "name": "", "matrix": [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1], "points": []}]}
    ]},
    {"objects": []}
  ]
})";

// Walks the scene built from kEverything along its sibling links, each tag or object reached from
// the one before. The checks therefore follow the order of the text: a tag inserted or moved in
// kEverything shifts every later step of that chain.
TEST_F(SceneFileTest, BuildsEveryObjectTagAndLink) {
    const standin::SceneContents c = Load(kEverything);
    ASSERT_EQ(c.documents.size(), 2u);
    // The file's "active": 1 counts from zero, so it picks the second document, and the host's
    // scene and the returned contents must name the same one.
    EXPECT_EQ(scene().Active(), c.documents[1]);
    EXPECT_EQ(c.active, c.documents[1]);
    // An empty "objects" list still makes a document, one whose first object is null.
    EXPECT_EQ(c.documents[1]->first, nullptr);
    ASSERT_EQ(c.materials.size(), 2u);
    EXPECT_EQ(c.materials[0]->name, "Red");
    // The second material is written as {}, so its name is absent, which is a different state from
    // an empty string.
    EXPECT_FALSE(c.materials[1]->name.has_value());

    const Object* quad = c.documents[0]->first;
    ASSERT_NE(quad, nullptr);
    EXPECT_EQ(quad->type, type::PolygonObject);
    EXPECT_EQ(quad->name, "Quad");
    // The twelve matrix numbers land in v in the order written, with the offset first: 1, 2, 3 go
    // to v[0] to v[2].
    EXPECT_EQ(quad->local.v[0], 1.0);
    EXPECT_EQ(quad->local.v[2], 3.0);
    ASSERT_TRUE(quad->points && quad->polygons);
    EXPECT_EQ(quad->points->size(), 4u);
    EXPECT_EQ((*quad->polygons)[0].d, 3);

    const Tag* uvw = quad->firstTag;
    EXPECT_EQ(uvw->type, type::UvwTag);
    ASSERT_EQ(uvw->uvw.size(), 1u);
    EXPECT_EQ(uvw->uvw[0].v[6], 1.0);
    // One UVW entry is twelve doubles, 12 × 8 = 96 bytes. The file gives no size for this tag, so
    // it comes from the layout of the entry.
    EXPECT_EQ(uvw->entrySize, 96);
    const Tag* normal = NextTag(uvw);
    EXPECT_EQ(normal->type, type::NormalTag);
    // Count and size are taken from the file, and they match the values: 2 entries × 12 bytes = 24
    // bytes, the twelve 16-bit numbers listed.
    EXPECT_EQ(normal->entryCount, 2);
    EXPECT_EQ(normal->entrySize, 12);
    EXPECT_TRUE(normal->hasData);
    // Elements 9 and 10 hold the two ends of the int16 range, so a narrowing that clamps or wraps
    // too early would show here.
    EXPECT_EQ(Values<int16_t>(normal)[9], -32768);
    EXPECT_EQ(Values<int16_t>(normal)[10], 32767);
    const Tag* colour = NextTag(normal);
    EXPECT_EQ(colour->type, type::VertexColourTag);
    EXPECT_TRUE(colour->perPoint);
    // Point mode takes four floats per entry, so the sixteen values give 4 entries. Index 12 is
    // then the first channel of the fourth point.
    EXPECT_EQ(colour->entryCount, 4);
    EXPECT_EQ(Values<float>(colour)[12], 0.5f);
    const Tag* restricted = NextTag(colour);
    EXPECT_EQ(restricted->type, type::TextureTag);
    EXPECT_EQ(restricted->material, c.materials[0]);
    EXPECT_EQ(restricted->restriction, "Top, Sides");
    const Tag* bare = NextTag(restricted);
    // A texture tag that names only itself shows the defaults: no material, no restriction, and
    // settings present unless the file says "settings": false, as the next tag does.
    EXPECT_EQ(bare->material, nullptr);
    EXPECT_FALSE(bare->restriction.has_value());
    EXPECT_EQ(bare->name, "bare");
    EXPECT_TRUE(bare->hasSettings);
    const Tag* noSettings = NextTag(bare);
    EXPECT_EQ(noSettings->material, c.materials[1]);
    EXPECT_FALSE(noSettings->hasSettings);
    const Tag* top = NextTag(noSettings);
    EXPECT_EQ(top->type, type::PolygonSelectionTag);
    EXPECT_EQ(top->name, "Top");
    EXPECT_EQ(top->selection, (std::vector<int32_t>{0, 7}));
    const Tag* nothing = NextTag(top);
    // Without a "selection" key the tag exists but holds no selection, so the optional stays
    // empty.
    EXPECT_FALSE(nothing->selection.has_value());
    const Tag* other = NextTag(nothing);
    // A type given as a number is kept as it is, even when it is none of the named types.
    EXPECT_EQ(other->type, 12345);
    EXPECT_EQ(other->name, "other");
    EXPECT_EQ(NextTag(other), nullptr);

    const Object* child = quad->down;
    ASSERT_NE(child, nullptr);
    EXPECT_FALSE(child->name.has_value());
    EXPECT_EQ((*child->polygons)[0].d, 2) << "a triangle written with three indices repeats c in d";
    EXPECT_EQ((*child->polygons)[1].b, -1) << "indices are not checked against the points";
    const Tag* corner = child->firstTag;
    EXPECT_FALSE(corner->perPoint);
    // In corner mode one entry covers a whole polygon: 4 corners × 4 channels × 4 bytes = 64.
    // Sixteen values make one entry although this object has two polygons, so the count follows
    // the values and not the mesh.
    EXPECT_EQ(corner->entrySize, 64);
    EXPECT_EQ(corner->entryCount, 1);
    const Tag* noColours = NextTag(corner);
    // The mode is kept even when there are no values: the tag has no data but still counts as per
    // point.
    EXPECT_FALSE(noColours->hasData);
    EXPECT_TRUE(noColours->perPoint);
    const Tag* noNormals = NextTag(noColours);
    EXPECT_FALSE(noNormals->hasData);
    // With no values to measure against, the written count and size pass through untouched,
    // negative ones included.
    EXPECT_EQ(noNormals->entryCount, -7);
    EXPECT_EQ(noNormals->entrySize, 3);
    const Tag* oddNormals = NextTag(noNormals);
    // The product of -1 and -3 is 3 bytes, and the two 16-bit values supply 4, so the data is
    // accepted with both signs kept.
    EXPECT_TRUE(oddNormals->hasData) << "values covering entryCount × entrySize bytes, whatever the signs";
    EXPECT_EQ(oddNormals->entryCount, -1);
    EXPECT_EQ(oddNormals->entrySize, -3);

    const Object* generator = Next(quad);
    ASSERT_NE(generator, nullptr);
    EXPECT_EQ(generator->type, type::NullObject);
    ASSERT_NE(generator->cache, nullptr);
    EXPECT_EQ(generator->cache->name, "Generated");
    ASSERT_NE(Next(generator->cache), nullptr) << "a cache is a chain of objects";
    EXPECT_EQ(Next(generator->cache)->type, type::NullObject);
    EXPECT_EQ(generator->deformCache->name, "Deformed");
    // This object leaves out "points" and "polygons", so both optionals are empty. Contrast the
    // null object below, whose "points": [] gives a list that is present.
    EXPECT_FALSE(generator->deformCache->points.has_value());
    EXPECT_FALSE(generator->deformCache->polygons.has_value());
    EXPECT_EQ(generator->down->name, "") << "an empty name is a name";
    EXPECT_TRUE(generator->down->points.has_value());
    EXPECT_EQ(Next(generator), nullptr);
}

TEST_F(SceneFileTest, WriterGivesBackWhatWasRead) {
    const standin::SceneContents c = Load(kEverything);
    const std::string written = standin::WriteSceneText(c);
    // Compared as parsed trees, so spacing and the order of keys do not matter, while a default
    // that the writer spells out and kEverything leaves out would fail here.
    EXPECT_EQ(nlohmann::json::parse(written), nlohmann::json::parse(kEverything)) << written;
    const standin::SceneContents again = Load(written);
    // The second round is compared as text: once written by the writer, a scene must come back
    // character for character.
    EXPECT_EQ(standin::WriteSceneText(again), written);
}

// A file with "objects" at the top level and no "documents" gets one document made for it, active
// without an "active" key, with the objects as siblings in file order.
TEST_F(SceneFileTest, TopLevelObjectsFormOneActiveDocument) {
    const standin::SceneContents c =
        Load(R"({"objects": [{"type": "null", "name": "A"}, {"type": "null", "name": "B"}]})");
    ASSERT_EQ(c.documents.size(), 1u);
    EXPECT_EQ(scene().Active(), c.documents[0]);
    EXPECT_EQ(Next(c.documents[0]->first)->name, "B");
}

// An explicit null is a choice of its own: the document is built all the same, but neither the
// scene nor the contents have an active one.
TEST_F(SceneFileTest, ActiveNullLeavesNoActiveDocument) {
    const standin::SceneContents c = Load(R"({"documents": [{"objects": [{"type": "null"}]}], "active": null})");
    EXPECT_EQ(scene().Active(), nullptr);
    EXPECT_EQ(c.active, nullptr);
}

// Covers the three forms of a link on neighbouring tags: the string "m" is looked up among the
// ids, the number 1 is a position in the list counted from zero, and null links nothing.
TEST_F(SceneFileTest, MaterialsAreReferencedByIdOrIndex) {
    const standin::SceneContents c = Load(R"({"materials": [{"id": "m", "name": "Metal", "colour": [0.5, 0.25, 1, 1]},
                                                          {"name": "Paint", "colour": null}],
        "objects": [{"type": "null", "tags": [{"type": "texture", "material": "m"}, {"type": "texture", "material": 1},
                                            {"type": "texture", "material": null}]}]})");
    const Tag* t = c.documents[0]->first->firstTag;
    EXPECT_EQ(t->material, c.materials[0]);
    EXPECT_EQ(NextTag(t)->material, c.materials[1]);
    EXPECT_EQ(NextTag(NextTag(t))->material, nullptr);
    EXPECT_EQ(c.materials[0]->colour, (std::array<float, 4>{0.5f, 0.25f, 1.0f, 1.0f})) << "a base colour for the tool";
    EXPECT_FALSE(c.materials[1]->colour.has_value());
}

// A built chain deeper than any stack: reading and building must not recurse along it.
TEST_F(SceneFileTest, DeepHierarchyLoads) {
    // Each level opens an object and a list, so the text nests about 40000 brackets deep.
    constexpr int kDepth = 20000;
    std::string text = R"({"objects": [)";
    for (int i = 0; i < kDepth; ++i) text += R"({"type": "null", "children": [)";
    text += R"({"type": "polygon", "name": "leaf"})";
    for (int i = 0; i < kDepth; ++i) text += "]}";
    text += "]}";
    const standin::SceneContents c = Load(text);
    const Object* o = c.documents[0]->first;
    int depth = 0;
    // Counts links and not objects: the outermost object is depth 0 and the leaf is reached after
    // kDepth steps, so the chain holds 20001 objects.
    while (o->down) {
        o = o->down;
        ++depth;
    }
    EXPECT_EQ(depth, kDepth);
    EXPECT_EQ(o->name, "leaf");
}

// ---- exact numbers

uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }
// Values are compared as bit patterns because == fails for equal NaNs and takes -0 for 0. Floats
// have their own overload since going through double may quiet a signalling NaN and change the
// bits under test.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// Edge cases first, then random bit patterns, which reach NaN payloads and subnormals that random
// numbers would rarely hit. The length must be a multiple of three for the caller to form points:
// it ends at 3000, or 1000 points. The fixed seed gives the same values on every run.
std::vector<double> SpecialDoubles() {
    using L = std::numeric_limits<double>;
    // clang-format off
    std::vector<double> v = {0.0, -0.0, L::infinity(), -L::infinity(), L::quiet_NaN(), -L::quiet_NaN(),
                             std::bit_cast<double>(uint64_t{0x7ff0000000000001}),  // signalling NaN
                             std::bit_cast<double>(uint64_t{0x7ff8dead0000beef}), L::denorm_min(), -L::denorm_min(),
                             L::min(), L::max(), -L::max(), L::epsilon(), 0.1, 1.0 / 3.0, 9007199254740993.0, 1e-300};
    // clang-format on
    std::mt19937_64 random(20261218);
    while (v.size() % 3 != 0 || v.size() < 3000) v.push_back(std::bit_cast<double>(random()));
    return v;
}

// Filled to 4000 values, which is what the test below needs for four channels on each of its 1000
// points, so every float is used once.
std::vector<float> SpecialFloats() {
    using L = std::numeric_limits<float>;
    // clang-format off
    std::vector<float> v = {0.0f, -0.0f, L::infinity(), -L::infinity(), L::quiet_NaN(), -L::quiet_NaN(),
                            std::bit_cast<float>(uint32_t{0x7f800001}), std::bit_cast<float>(uint32_t{0xffc0beef}),
                            L::denorm_min(), L::min(), L::max(), -L::max(), 0.1f, 1.0f / 3.0f, 16777217.0f};
    // clang-format on
    std::mt19937 random(7);
    while (v.size() < 4000) v.push_back(std::bit_cast<float>(static_cast<uint32_t>(random())));
    return v;
}

// Builds a scene directly through the host, writes it, empties the host and reads the text back.
// Doubles travel as points, matrix and UVWs, floats as colours.
TEST_F(SceneFileTest, EveryDoubleAndFloatSurvivesWritingAndReading) {
    const std::vector<double> doubles = SpecialDoubles();
    const std::vector<float> floats = SpecialFloats();
    std::vector<standin::Vec3> points;
    for (size_t i = 0; i + 2 < doubles.size(); i += 3) points.push_back({doubles[i], doubles[i + 1], doubles[i + 2]});
    standin::Document* document = scene().AddDocument();
    Object* object = scene().NewPolygonObject(points, {});
    for (int i = 0; i < 12; ++i) object->local.v[i] = doubles[static_cast<size_t>(i)];
    standin::PolygonUvw uvw;
    // Starts at element 4, so the UVWs take elements 4 to 15, and NaNs and subnormals go through
    // this channel as well as through the points.
    for (int i = 0; i < 12; ++i) uvw.v[i] = doubles[static_cast<size_t>(i + 4)];
    scene().AddUvwTag(object, {uvw});
    std::vector<float> colours(4 * points.size());
    // The modulo keeps the index in range if the two lists are ever given other lengths; with 4000
    // of each it changes nothing.
    for (size_t i = 0; i < colours.size(); ++i) colours[i] = floats[i % floats.size()];
    scene().AddColourTag(object, true, colours);
    scene().AddTop(document, object);
    // Copied by value before the host is reset, so the expected matrix does not depend on the
    // object built here.
    const standin::Matrix matrix = object->local;
    // The contents are put together by hand: one document, the same one as active, and no
    // materials.
    const std::string text = standin::WriteSceneText({{document}, document, {}});

    // Clears the built scene, so what is compared below can only have come from the text.
    standin::host().Reset();
    const Object* read = Load(text).documents.at(0)->first;
    ASSERT_TRUE(read && read->points);
    ASSERT_EQ(read->points->size(), points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        // An assertion and not an expectation: it stops at the first wrong point, where a
        // systematic fault would otherwise report thousands.
        ASSERT_EQ(Bits((*read->points)[i].x), Bits(points[i].x)) << "point " << i;
        ASSERT_EQ(Bits((*read->points)[i].y), Bits(points[i].y)) << "point " << i;
        ASSERT_EQ(Bits((*read->points)[i].z), Bits(points[i].z)) << "point " << i;
    }
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(Bits(read->local.v[i]), Bits(matrix.v[i])) << "matrix " << i;
        EXPECT_EQ(Bits(read->firstTag->uvw.at(0).v[i]), Bits(uvw.v[i])) << "uvw " << i;
    }
    // The colour tag follows the UVW tag because they were added in that order, and writing and
    // reading keep it.
    const std::vector<float> readColours = Values<float>(NextTag(read->firstTag));
    ASSERT_EQ(readColours.size(), colours.size());
    for (size_t i = 0; i < colours.size(); ++i) ASSERT_EQ(Bits(readColours[i]), Bits(colours[i])) << "colour " << i;
}

TEST_F(SceneFileTest, SpecialValuesCanBeWrittenByHand) {
    const Object* o = Load(R"({"objects": [{"type": "polygon",
        "points": [[-0, -0.0, 0], ["inf", "-inf", "+inf"], ["nan", "0x7ff0000000000001", "0X8000000000000000"], [1e308, -2, 3]],
        "tags": [{"type": "colour", "mode": "point",
                  "values": ["nan", "-inf", "0x7f800001", -0, 1e300, -1e300, 3.40282356e38, 0.1,
                             3.4028235677973366e38, 0, 0, 0, 0, 0, 0, 0]}]}]})")
                          .documents[0]
                          ->first;
    const auto& p = *o->points;
    EXPECT_TRUE(std::signbit(p[0].x)) << "the integer token -0 keeps its sign";
    EXPECT_TRUE(std::signbit(p[0].y));
    EXPECT_FALSE(std::signbit(p[0].z));
    EXPECT_EQ(p[1].x, std::numeric_limits<double>::infinity());
    EXPECT_EQ(p[1].y, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(p[1].z, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(p[2].x));
    // A hex string gives the bits themselves, sixteen digits for a double. It is the way to write
    // a NaN with a chosen payload, which "nan" cannot express.
    EXPECT_EQ(Bits(p[2].y), 0x7ff0000000000001u);
    // The prefix is accepted in capitals too, and this pattern has the sign bit alone, which is
    // -0.0.
    EXPECT_EQ(Bits(p[2].z), 0x8000000000000000u);
    EXPECT_EQ(p[3].x, 1e308);
    const std::vector<float> c = Values<float>(o->firstTag);
    EXPECT_TRUE(std::isnan(c[0]));
    EXPECT_EQ(c[1], -std::numeric_limits<float>::infinity());
    // In a float channel the hex form has eight digits and sets the 32 bits directly, with no
    // rounding from a double.
    EXPECT_EQ(Bits(c[2]), 0x7f800001u);
    EXPECT_EQ(Bits(c[3]), 0x80000000u);
    EXPECT_EQ(c[4], std::numeric_limits<float>::infinity()) << "beyond the float range rounds to infinity";
    EXPECT_EQ(c[5], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(c[6], std::numeric_limits<float>::max()) << "below half an ulp above the largest float";
    EXPECT_EQ(c[7], 0.1f);
    EXPECT_EQ(c[8], std::numeric_limits<float>::infinity()) << "halfway above the largest float ties to infinity";
}

// A zero is a zero whatever its exponent, in a shallow file and in a deep one (the two parsers),
// also beside a string that reads like one, which stays as written; a number beyond the doubles
// is still refused.
TEST_F(SceneFileTest, AZeroIsAZeroWhateverItsExponent) {
    // The name is a string that looks like one of the zeros beside it, so any handling of zeros
    // done on the raw text must leave quoted text alone.
    const std::string object =
        R"({"type": "null", "name": "0e400", "matrix": [0e400, -0.00E+999, 0E309, 1, 0, 0, 0, 1, 0, 0, 0, 0e-400]})";
    // Each step of depth adds an object and a list, so 300 nests about 600 levels and the two
    // depths land in different parsers.
    for (const size_t depth : {size_t{1}, size_t{300}}) {
        std::string text = R"({"objects": [)";
        for (size_t i = 1; i < depth; ++i) text += R"({"type": "null", "children": [)";
        text += object;
        for (size_t i = 1; i < depth; ++i) text += "]}";
        text += "]}";
        standin::host().Reset();
        standin::SceneContents c;
        std::string error;
        ASSERT_TRUE(standin::LoadSceneText(text, "zero.json", scene(), &c, &error)) << error;
        const Object* o = c.documents.at(0)->first;
        while (o->down) o = o->down;
        EXPECT_EQ(o->name, "0e400");
        const double* m = o->local.v;
        EXPECT_EQ(Bits(m[0]), Bits(0.0)) << "depth " << depth;
        // The minus sign survives although the digits are all zero, hence the comparison by bits:
        // == would accept a plain zero.
        EXPECT_EQ(Bits(m[1]), Bits(-0.0));
        EXPECT_EQ(Bits(m[2]), Bits(0.0));
        EXPECT_EQ(m[3], 1.0);
        EXPECT_EQ(Bits(m[11]), Bits(0.0));
    }
    std::string error;
    // Here a digit is not zero: 0.1e400 is 1e399, far above the largest double of about 1.8e308,
    // so the file is refused.
    EXPECT_FALSE(standin::LoadSceneText(R"({"objects": [{"type": "null", "matrix": [0.1e400]}]})", "big.json", scene(),
                                        nullptr, &error));
    // The column is that of the number's last character: the token starts at column 42 and is
    // seven characters long.
    EXPECT_EQ(error, "big.json: line 1, column 48: number overflow parsing '0.1e400'");
}

// ---- through the plug-in

class SceneFilePluginTest : public PluginTest {};

// A cache stands in for its owner, triangles written with three indices are triangles, and the
// texture tags of the file map through the material table.
TEST_F(SceneFilePluginTest, AFileSceneExtractsAsBuilt) {
    // Loads a null object moved by 10 in x over two children: a triangle, and an object of type
    // 999 moved by 5 in y that has both a cached quad and a child of its own.
    standin::SceneContents c;
    std::string error;
    ASSERT_TRUE(standin::LoadSceneText(R"({
      "materials": [{"name": "Red", "colour": [1, 0, 0.25, 0.5]}, {}],
      "objects": [
        {"type": "null", "matrix": [10, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1],
         "children": [
           {"type": "polygon", "points": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], "polygons": [[0, 1, 2]],
            "tags": [{"type": "texture", "material": 0}]},
           {"type": 999, "matrix": [0, 5, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1],
            "cache": [{"type": "polygon", "points": [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]],
                       "polygons": [[0, 1, 2, 3]], "tags": [{"type": "texture", "material": 1}]}],
            "children": [{"type": "polygon", "points": [[9, 9, 9]], "polygons": [[0, 0, 0]]}]}
         ]}
      ]})",
                                       "plugin.json", scene(), &c, &error))
        << error;
    // Records are parted by \x1e, and number and name within a record by \x1f. The literals are
    // joined in pieces because a hex escape takes in every hex digit after it: "\x1e1" would be
    // read as one longer escape.
    const std::string table = std::string("7") + "\x1e" + "1\x1fRed" + "\x1e" + "2\x1fMaterial";
    plugin->Begin(0, table.c_str());
    const standin::Object* top = c.documents[0]->first;
    // The contents hand out const pointers while Visit takes a mutable object, hence the cast. A
    // top-level object has no parent, so its local matrix serves as its global one.
    ASSERT_EQ(Visit(const_cast<standin::Object*>(top), top->local, true), 1);
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.objectCount, 2u);
    // 3 points of the triangle and 4 of the cached quad. The single point of the polygon below the
    // 999 object is not among them, since the cache replaces what lies under its owner.
    EXPECT_EQ(r.totalPoints, 7);
    ASSERT_EQ(r.totalPolygons, 2);
    EXPECT_EQ(r.cornerCountData[0], 3);
    EXPECT_EQ(r.cornerCountData[1], 4);
    // The triangle's first point is the origin and its object has no matrix in the file, so the 10
    // comes from the parent alone.
    EXPECT_EQ(r.positionData[0], 10.0f);
    // Three floats per point: 3 * 3 + 1 is the y of point 3, the first point of the quad.
    EXPECT_EQ(r.positionData[3 * 3 + 1], 5.0f) << "the cache's points carry its owner's matrix";
    ASSERT_EQ(r.materialPolygons, 2);
    EXPECT_EQ(r.materialData[0], 1);
    EXPECT_EQ(r.materialData[1], 2) << "an unnamed material looks up \"Material\"";
}

#ifdef VANTREL_EXAMPLES_DIR
// The bundled example is a valid scene that exercises every channel.
TEST_F(SceneFilePluginTest, BundledExampleExtractsEveryChannel) {
    standin::SceneContents c;
    std::string error;
    ASSERT_TRUE(standin::LoadSceneFile(VANTREL_EXAMPLES_DIR "/lamp.json", scene(), &c, &error)) << error;
    const std::string table = std::string("0") + "\x1e" + "1\x1fMetal" + "\x1e" + "2\x1fPaint";
    plugin->Begin(VANTREL_REQUEST_UVS | VANTREL_REQUEST_NORMALS | VANTREL_REQUEST_COLOURS, table.c_str());
    // Visits every top-level object between one Begin and one Result, so the totals below cover
    // the whole scene.
    for (const standin::Object* o = c.documents.at(0)->first; o; o = Next(o))
        ASSERT_EQ(Visit(const_cast<standin::Object*>(o), o->local, true), 1);
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.status, 0u);
    EXPECT_GE(r.objectCount, 3u);
    // Equal totals mean that no corner went without UVs, and the same for normals; colours are
    // counted per point and so compared with the points.
    EXPECT_EQ(r.uvCorners, r.totalCorners);
    EXPECT_EQ(r.normalCorners, r.totalCorners);
    EXPECT_EQ(r.colourPoints, r.totalPoints);
    // Must hold before the loop, which reads materialData up to totalPolygons and would run past
    // the end of a shorter array.
    ASSERT_EQ(r.materialPolygons, r.totalPolygons);
    bool metal = false, paint = false;
    for (int64_t i = 0; i < r.totalPolygons; ++i) {
        metal = metal || r.materialData[i] == 1;
        paint = paint || r.materialData[i] == 2;
    }
    EXPECT_TRUE(metal && paint) << "both materials reach some polygon";
}
#endif

#ifdef VANTREL_DOCS_DIR
// The JSON blocks of the format's documentation, in order.
std::vector<std::string> DocumentedScenes() {
    // A file that cannot be opened gives an empty text and so no blocks, which the caller's check
    // of the count reports.
    std::ifstream in(VANTREL_DOCS_DIR "/scene-format.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    std::vector<std::string> blocks;
    for (size_t at = doc.find("```json\n"); at != std::string::npos; at = doc.find("```json\n", at)) {
        // 8 is the length of the opening fence with its line break. The block ends before the line
        // break of the closing fence, and one that is never closed runs to the end of the text and
        // ends the loop.
        const size_t start = at + 8, end = doc.find("\n```", start);
        blocks.push_back(doc.substr(start, end - start));
        at = end;
    }
    return blocks;
}

// The worked example of the documentation gives what the documentation says it gives.
TEST_F(SceneFilePluginTest, DocumentedExampleGivesWhatTheDocsSay) {
    const std::vector<std::string> scenes = DocumentedScenes();
    // The documentation must hold exactly one JSON block; a second would leave it unclear which
    // one the numbers below belong to.
    ASSERT_EQ(scenes.size(), 1u);
    standin::SceneContents c;
    std::string error;
    ASSERT_TRUE(standin::LoadSceneText(scenes[0], "scene-format.md", scene(), &c, &error)) << error;
    const std::string table = std::string("0") + "\x1e" + "1\x1fWood" + "\x1e" + "2\x1fMaterial";
    plugin->Begin(VANTREL_REQUEST_UVS | VANTREL_REQUEST_NORMALS | VANTREL_REQUEST_COLOURS, table.c_str());
    const standin::Object* top = c.documents.at(0)->first;
    ASSERT_EQ(Visit(const_cast<standin::Object*>(top), top->local, true), 1);
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.totalPoints, 8);
    ASSERT_EQ(r.totalPolygons, 3);
    // Ten corners in three polygons can only be two triangles and one quad.
    ASSERT_EQ(r.totalCorners, 10);
    EXPECT_EQ(r.uvCorners, 10);
    EXPECT_EQ(r.normalCorners, 10);
    EXPECT_EQ(r.colourPoints, 8);
    const float peg[9] = {11, 1, 0.5f, 11.25f, 1, 0.5f, 11, 1.5f, 0.5f};
    // Offset 15 is point 5 at three floats per point, so these are the last three of the eight
    // points. The expected values are exact in binary, so plain equality is enough.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r.positionData[15 + i], peg[i]) << i;
    // Four floats per point: this is the fourth channel of point 4, an infinity that must pass
    // through extraction unchanged.
    EXPECT_EQ(r.colourData[4 * 4 + 3], std::numeric_limits<float>::infinity());
    // Normals are stored per corner, three floats each, so this is the z of corner 7.
    EXPECT_EQ(r.normalData[3 * 7 + 2], 1.0f);
    ASSERT_EQ(r.materialPolygons, 3);
    EXPECT_EQ(r.materialData[0], 1);
    EXPECT_EQ(r.materialData[1], 2);
    EXPECT_EQ(r.materialData[2], 1);
}
#endif

}  // namespace
}  // namespace vantrel_test

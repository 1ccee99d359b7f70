// The material table string of Vantrel_Begin, observed through extraction: a root with one child
// polygon object whose texture tag's material name is looked up in the table.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "host/plugin_fixture.h"

// Ends a record; record 0 is the default number and the later ones are entries. Being a separate
// literal matters: a hex escape takes in all hex digits that follow it, so "\x1E3" would be read
// as one escape and not as the separator followed by 3.
#define RS "\x1E"
// Parts the number of an entry from its name.
#define FS "\x1F"

namespace vantrel_test {
namespace {

constexpr int kUnmapped = 1 << 20;  // outside the 16-bit numbers: the lookup must fail

// None gives the child no texture tag, so its polygons take the default number. Unnamed gives it a
// tag whose material has no name at all, which differs from Named with an empty string.
enum class Material { None, Named, Unnamed };

// One row of the tables below: the string for Begin, the material to put on the child, and the
// number that must come out.
struct TableCase {
    const char* what;
    std::string table;
    Material material;
    std::string name;  // of a Named material
    int expected;      // the stored number of every polygon, or kUnmapped
};

// Check runs a row from end to end: BuildScene makes the objects, Extract runs one batch over
// them, and the record is compared with the expected number. Each Begin starts an empty batch, so
// many rows can share one plug-in.
class MaterialTableTest : public PluginTest {
protected:
    // A null root whose child (a quad and a triangle) carries the texture tag; the root's own tags
    // are never scanned, so the child is where the table is consulted.
    standin::Object* BuildScene(Material material, const std::string& name) {
        standin::Object* root = scene().NewObject(standin::type::NullObject);
        // The second polygon repeats index 3 and is a triangle. Two polygons show that the number
        // is written for each of them and not just for the first.
        standin::Object* child =
            scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}, {0, 2, 3, 3}});
        scene().AddChild(root, child);
        if (material == Material::Named) scene().AddTextureTag(child, scene().NewMaterial(name), std::nullopt);
        if (material == Material::Unnamed)
            scene().AddTextureTag(child, scene().NewMaterial(std::nullopt), std::nullopt);
        return root;
    }

    // Begin with an exact heap copy of the table, so that a read past its end is caught.
    VantrelResultRecord Extract(const std::string& table, standin::Object* root) {
        // One byte more than the string's size holds the terminating zero, which is where the
        // parser must stop.
        auto copy = std::make_unique<char[]>(table.size() + 1);
        std::memcpy(copy.get(), table.c_str(), table.size() + 1);
        // Request flags 0 ask for no optional channel; material mapping depends on the table
        // string alone.
        EXPECT_EQ(plugin->Begin(0, copy.get()), 4);
        copy.reset();  // the table is read at Begin and not kept
        // Visit answers 1 for unmapped materials too, so this holds for rows of both kinds.
        EXPECT_EQ(Visit(root, Identity(), true), 1);
        return Result();
    }

    void Check(const TableCase& c) {
        SCOPED_TRACE(c.what);
        const VantrelResultRecord r = Extract(c.table, BuildScene(c.material, c.name));
        // A failed lookup drops the whole object: besides the status, no object, polygon or
        // material number may remain in the batch.
        if (c.expected == kUnmapped) {
            EXPECT_EQ(r.status, static_cast<uint32_t>(VANTREL_STATUS_MATERIAL_UNMAPPED));
            EXPECT_EQ(r.objectCount, 0u);
            EXPECT_EQ(r.totalPolygons, 0);
            EXPECT_EQ(r.materialPolygons, 0);
            return;
        }
        EXPECT_EQ(r.status, 0u);
        // A failed assertion leaves only Check, so the remaining rows still run. It also keeps the
        // reads below from going past a shorter array.
        ASSERT_EQ(r.materialPolygons, 2);
        ASSERT_NE(r.materialData, nullptr);
        EXPECT_EQ(r.materialData[0], c.expected);
        EXPECT_EQ(r.materialData[1], c.expected);
    }
};

TEST_F(MaterialTableTest, NullOrEmptyStringTurnsMappingOff) {
    // The cast gives both list elements one type, which the loop needs to deduce the list.
    for (const char* table : {static_cast<const char*>(nullptr), ""}) {
        // Begin is called directly because Extract takes a std::string, which cannot stand for a
        // null pointer.
        ASSERT_EQ(plugin->Begin(0, table), 4);
        // The name would be unmapped under any table without it, so status 0 shows that the lookup
        // did not take place.
        ASSERT_EQ(Visit(BuildScene(Material::Named, "NotInAnyTable"), Identity(), true), 1);
        const VantrelResultRecord r = Result();
        EXPECT_EQ(r.status, 0u) << "no texture tag is looked up without mapping";
        EXPECT_EQ(r.totalPolygons, 2);
        EXPECT_EQ(r.materialPolygons, 0);
        EXPECT_EQ(r.materialData, nullptr);
        EXPECT_EQ(r.defaultUsed, 0u);
    }
}

TEST_F(MaterialTableTest, ANumberAloneIsTheDefaultOfAnEmptyTable) {
    // Without a tag the polygons take the default, and defaultUsed records it.
    VantrelResultRecord r = Extract("5", BuildScene(Material::None, ""));
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.materialPolygons, 2);
    EXPECT_EQ(r.materialData[0], 5);
    EXPECT_EQ(r.defaultUsed, 1u);

    // The default covers polygons without a material; it is no fallback for a material whose name
    // is missing from the table.
    r = Extract("5", BuildScene(Material::Named, "Red"));
    EXPECT_EQ(r.status, static_cast<uint32_t>(VANTREL_STATUS_MATERIAL_UNMAPPED));
    EXPECT_EQ(r.defaultUsed, 0u);
}

TEST_F(MaterialTableTest, AMappedNumberOtherThanTheDefaultLeavesDefaultUnused) {
    // Entry 3 covers both polygons, so the default 5 reaches none of them and the flag stays 0.
    const VantrelResultRecord r = Extract("5" RS "3" FS "Red", BuildScene(Material::Named, "Red"));
    ASSERT_EQ(r.materialPolygons, 2);
    EXPECT_EQ(r.materialData[0], 3);
    EXPECT_EQ(r.defaultUsed, 0u);
}

// Most rows use no material, so the default itself lands in the array. The number is parsed to 32
// bits with saturation and then cut to its low 16 bits: 70000 - 65536 = 4464, 40000 - 65536 =
// -25536. 2147483648 saturates to 2147483647, whose low bits are all ones, so -1 is stored;
// -2147483649 saturates to -2147483648, whose low bits are 0. Parsing stops at the first character
// that is not a digit, and no digits give 0.
TEST_F(MaterialTableTest, DefaultRecord) {
    // clang-format off
    const TableCase cases[] = {
        {"leading separator gives default 0", RS "1" FS "Red", Material::None, "", 0},
        {"white space before the default", " \t\r\n\v\f" "9", Material::None, "", 9},
        {"text after the default's digits", "7abc" RS "1" FS "Red", Material::None, "", 7},
        {"a field separator after the default is ignored", "6" FS "Red", Material::None, "", 6},
        {"a field separator does not make record 0 an entry", "6" FS "Red", Material::Named, "Red", kUnmapped},
        {"a field separator is not white space", FS "5", Material::None, "", 0},
        {"negative default", "-1", Material::None, "", -1},
        {"default narrowed to 16 bits", "70000", Material::None, "", 4464},
        {"default wraps to negative", "40000", Material::None, "", -25536},
        {"default saturates high, low bits all ones", "2147483648", Material::None, "", -1},
        {"default saturates low, low bits zero", "-2147483649", Material::None, "", 0},
        {"default of only a sign", "-", Material::None, "", 0},
    };
    // clang-format on
    for (const TableCase& c : cases) Check(c);
}

// The first field separator splits number from name, and later ones belong to the name. The sign
// is judged on the saturated 32-bit number, before the cut to 16 bits: -3 does not map, whereas
// 99999999999 becomes 2147483647, maps, and is stored as -1. The search ends at the first entry
// with an equal name, even if its number is negative, so a later duplicate cannot rescue it. Names
// are compared byte for byte, with no trimming or case folding. A material with a missing or empty
// name is looked up as "Material".
TEST_F(MaterialTableTest, EntryRecords) {
    // clang-format off
    const TableCase cases[] = {
        {"number, separator, name", "0" RS "3" FS "Red", Material::Named, "Red", 3},
        {"bare name without separator is skipped", "0" RS "Red", Material::Named, "Red", kUnmapped},
        {"bare name skipped, later entry still read", "0" RS "Red" RS "4" FS "Red", Material::Named, "Red", 4},
        {"empty number field reads 0", "9" RS FS "Red", Material::Named, "Red", 0},
        {"empty name matches no material name", "0" RS "4" FS, Material::Unnamed, "", kUnmapped},
        {"empty-name entry does not disturb the next", "0" RS "4" FS RS "6" FS "Red", Material::Named, "Red", 6},
        {"second field separator belongs to the name", "0" RS "2" FS "A" FS "B", Material::Named, "A" FS "B", 2},
        {"name with separator is not the bytes before it", "0" RS "2" FS "A" FS "B", Material::Named, "A", kUnmapped},
        {"name with separator is not the bytes after it", "0" RS "2" FS "A" FS "B", Material::Named, "B", kUnmapped},
        {"spaces before the number", "0" RS "   12" FS "Red", Material::Named, "Red", 12},
        {"letters after the number", "0" RS "12abc" FS "Red", Material::Named, "Red", 12},
        {"letters only read 0", "9" RS "abc" FS "Red", Material::Named, "Red", 0},
        {"plus sign", "0" RS "+9" FS "Red", Material::Named, "Red", 9},
        {"negative number does not map", "0" RS "\t-3" FS "Red", Material::Named, "Red", kUnmapped},
        {"number narrowed to 16 bits", "0" RS "70000" FS "Red", Material::Named, "Red", 4464},
        {"huge number saturates and still maps", "0" RS "99999999999" FS "Red", Material::Named, "Red", -1},
        {"huge negative saturates and does not map", "0" RS "-99999999999" FS "Red", Material::Named, "Red",
         kUnmapped},
        {"first duplicate decides", "0" RS "1" FS "Red" RS "2" FS "Red", Material::Named, "Red", 1},
        {"negative first duplicate fails", "0" RS "-1" FS "Red" RS "2" FS "Red", Material::Named, "Red", kUnmapped},
        {"surrounding spaces are kept", "0" RS "1" FS " Red ", Material::Named, "Red", kUnmapped},
        {"spaced name matches itself", "0" RS "1" FS " Red ", Material::Named, " Red ", 1},
        {"names are case-sensitive", "0" RS "1" FS "red", Material::Named, "Red", kUnmapped},
        {"prefix is not a match", "0" RS "1" FS "Re", Material::Named, "Red", kUnmapped},
        {"longer name is not a match", "0" RS "1" FS "Reds", Material::Named, "Red", kUnmapped},
        {"utf-8 bytes compare exactly", "0" RS "3" FS "Rot\xC3\xA9", Material::Named, "Rot\xC3\xA9", 3},
        {"empty records are skipped", "9" RS RS "1" FS "Red" RS, Material::Named, "Red", 1},
        {"entries after many others", "0" RS "1" FS "A" RS "2" FS "B" RS "3" FS "C" RS "8" FS "Red",
         Material::Named, "Red", 8},
        {"unnamed material reads as Material", "0" RS "8" FS "Material", Material::Unnamed, "", 8},
        {"empty material name reads as Material", "0" RS "8" FS "Material", Material::Named, "", 8},
        {"name with spaces and a long tail",
         "0" RS "11" FS "a material name longer than any short string buffer",
         Material::Named, "a material name longer than any short string buffer", 11},
    };
    // clang-format on
    for (const TableCase& c : cases) Check(c);
}

// Kept apart from the rows above because Check does not look at defaultUsed. 65539 - 65536 = 3, so
// the stored number differs from the default 0 and the flag must stay clear.
TEST_F(MaterialTableTest, LowSixteenBitsOfAnEntryReachTheArray) {
    const VantrelResultRecord r = Extract("0" RS "65539" FS "Red", BuildScene(Material::Named, "Red"));
    ASSERT_EQ(r.materialPolygons, 2);
    EXPECT_EQ(r.materialData[0], 3);
    EXPECT_EQ(r.defaultUsed, 0u) << "65539 narrows to 3, not to the default 0";
}

}  // namespace
}  // namespace vantrel_test

#undef RS
#undef FS

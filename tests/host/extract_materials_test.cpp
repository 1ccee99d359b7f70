// Material numbers per polygon: the caller's assignment string, texture tags down the hierarchy
// (later entries win, siblings never see each other's), polygon selections, unmapped materials,
// DefaultMaterialUsed and 16-bit narrowing; and every host text released and its block freed,
// also when the host's conversion fails or pads with zeros.
#include <optional>
#include <string>
#include <vector>

#include "host/plugin_fixture.h"

namespace vantrel_test {
namespace {

using standin::Material;
using standin::Object;
using standin::Polygon;
using standin::Vec3;

// kRecord stands between entries, kField between an entry's number and its name or names. "5",
// kRecord, "2", kField, "Top" thus means 5 on every polygon, then 2 on those in Top.
constexpr char kRecord = '\x1e';
constexpr char kField = '\x1f';
constexpr uint32_t kUnmapped = VANTREL_STATUS_MATERIAL_UNMAPPED;

// The first record is recognised by its address, so the loop variable must stay a reference; a
// copy would put a separator before the first record too. Empty records are kept: Join({"4", ""})
// ends in a separator, with an empty second entry.
std::string Join(std::initializer_list<std::string> records) {
    std::string text;
    for (const std::string& r : records) {
        if (&r != records.begin()) text += kRecord;
        text += r;
    }
    return text;
}

// "number, field separator, rest": a table entry or an assignment with selection names.
std::string Field(const std::string& number, const std::string& rest) { return number + kField + rest; }

using Numbers = std::vector<int16_t>;

// The numbers are copied out of the plug-in's array, and stay empty when the batch wrote none.
struct Outcome {
    uint32_t status;
    uint32_t objects;
    Numbers numbers;
    bool defaultUsed;
};

class ExtractMaterials : public PluginTest {
protected:
    // A polygon object with `polygons` quadrangles and polygon selection tags Top {0, 3} and Sides {1}.
    Object* Quads(int polygons = 4) {
        // The selections are the same whatever the count, so with one or two polygons Top still
        // lists index 3, which then names no polygon. The expected numbers throughout follow from
        // Top {0, 3} and Sides {1}.
        Object* o = scene().NewPolygonObject(std::vector<Vec3>(4), std::vector<Polygon>(polygons, Polygon{0, 1, 2, 3}));
        scene().AddSelectionTag(o, "Top", std::vector<int32_t>{0, 3});
        scene().AddSelectionTag(o, "Sides", std::vector<int32_t>{1});
        return o;
    }

    // Runs one whole batch. The table's first record is the default number, and each later one
    // maps a material name to its number. The assignments belong to the named root and reach its
    // children too; null means that the caller gives none.
    Outcome Extract(const std::string& table, Object* root, const char* assignments, bool children = true) {
        EXPECT_EQ(plugin->Begin(0, table.c_str()), 4);
        EXPECT_EQ(Visit(root, Identity(), children, assignments), 1);
        const VantrelResultRecord r = Result();
        Outcome o{r.status, r.objectCount, {}, r.defaultUsed != 0};
        if (r.materialData) o.numbers.assign(r.materialData, r.materialData + r.totalPolygons);
        // The two polygon counts must agree only when the batch succeeded, so a stopped batch is
        // left to the test that caused it.
        if (r.status == 0) {
            EXPECT_EQ(r.materialPolygons, r.totalPolygons);
        }
        EXPECT_EQ(standin::host().LiveTexts(), 0) << "every host text is released by the end of the visit";
        return o;
    }
};

// ---- the caller's assignment string on the named object

TEST_F(ExtractMaterials, AssignmentStringsGiveTheirNumbersInOrder) {
    struct Case {
        std::optional<std::string> assignments;
        Numbers expected;
        bool defaultUsed;
    };
    // Later entries overwrite earlier ones: 5 everywhere, 2 on Top and Sides, then 3 on Sides goes
    // from 5 5 5 5 through 2 2 5 2 to 2 3 5 2. A wholly empty string assigns nothing and leaves
    // the default 9, while an empty record beside another counts as number 0 on every polygon.
    // Numbers keep their low 16 bits: 70000 - 65536 = 4464 and 40000 - 65536 = -25536.
    const Case cases[] = {
        {std::nullopt, {9, 9, 9, 9}, true},
        {"", {9, 9, 9, 9}, true},
        {"5", {5, 5, 5, 5}, false},
        {Join({"5", Field("2", "Top")}), {2, 5, 5, 2}, false},
        {Join({Field("2", "Top"), "5"}), {5, 5, 5, 5}, false},
        {Field("7", ""), {7, 7, 7, 7}, false},
        {Join({"4", ""}), {0, 0, 0, 0}, false},
        {Join({"", "3"}), {3, 3, 3, 3}, false},
        {Join({"5", Field("2", " Top ;; Sides, ")}), {2, 2, 5, 2}, false},
        {Join({"5", Field("2", "Top,Sides"), Field("3", "Sides")}), {2, 3, 5, 2}, false},
        {Join({"5", Field("2", "top")}), {5, 5, 5, 5}, false},
        {Field("-3", "Top"), {-3, 9, 9, -3}, true},
        {Field("1", std::string("Top") + kField + "B"), {9, 9, 9, 9}, true},
        {"x12", {0, 0, 0, 0}, false},
        {" \t12abc", {12, 12, 12, 12}, false},
        {"+70000", {4464, 4464, 4464, 4464}, false},
        {"40000", {-25536, -25536, -25536, -25536}, false},
        {"99999999999", {-1, -1, -1, -1}, false},                // 2147483647, low 16 bits
        {"-99999999999", {0, 0, 0, 0}, false},                   // -2147483648, low 16 bits
        {Join({"5", Field("9", "Sides")}), {5, 9, 5, 5}, true},  // the default given by an assignment counts too
    };
    Object* o = Quads();
    for (const Case& c : cases) {
        const std::string shown = c.assignments.value_or("(null)");
        // A missing string goes in as a null pointer and an empty one as "", so both forms are
        // tried although they give the same numbers.
        const Outcome out = Extract("9", o, c.assignments ? c.assignments->c_str() : nullptr);
        EXPECT_EQ(out.status, 0u) << shown;
        EXPECT_EQ(out.numbers, c.expected) << shown;
        EXPECT_EQ(out.defaultUsed, c.defaultUsed) << shown;
    }
}

TEST_F(ExtractMaterials, SelectionsAreTheExtractedObjectsOwnTagsMatchedByExactName) {
    using Members = std::vector<int32_t>;
    struct Case {
        const char* what;
        std::vector<std::pair<std::optional<std::string>, std::optional<std::vector<int32_t>>>> tags;
        std::string names;
        Numbers expected;
    };
    // Tags of the same name add up: {0} and {2} give 5 0 5 0. A tag without a name or without a
    // selection adds nothing. Of the indices -1, 4, 100 and 2 only 2 lies within the four
    // polygons, and the others are passed over without a failure.
    const Case cases[] = {
        {"two tags of one name", {{"Top", Members{0}}, {"Top", Members{2}}}, "Top", {5, 0, 5, 0}},
        {"names in either order", {{"Side", Members{1}}, {"Top", Members{3}}}, "Top;Side", {0, 5, 0, 5}},
        {"a tag without selection", {{"Top", std::nullopt}, {"Top", Members{1}}}, "Top", {0, 5, 0, 0}},
        {"a tag without name", {{std::nullopt, Members{0, 1, 2, 3}}}, "Top", {0, 0, 0, 0}},
        {"indices beyond the polygons", {{"Top", Members{-1, 4, 100, 2}}}, "Top", {0, 0, 5, 0}},
        {"no selection tags", {}, "Top", {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // A new object for each case, since selection tags stay on an object once added. Quads
        // would bring Top and Sides along.
        Object* o = scene().NewPolygonObject(std::vector<Vec3>(4), std::vector<Polygon>(4, Polygon{0, 1, 2, 3}));
        for (const auto& [name, selection] : c.tags) scene().AddSelectionTag(o, name, selection);
        const Outcome out = Extract("0", o, Field("5", c.names).c_str());
        EXPECT_EQ(out.numbers, c.expected) << c.what;
    }
}

TEST_F(ExtractMaterials, DefaultMaterialUsedIsSetByAnyObjectAndNeverCleared) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* covered = Quads();
    Object* uncovered = Quads();
    scene().AddTextureTag(covered, scene().NewMaterial("Red"), std::nullopt);
    scene().AddChild(root, covered);
    scene().AddChild(root, uncovered);
    const std::string table = Join({"9", Field("3", "Red")});
    // Visited as the named object, it gets only the default; visited below the root further down,
    // the same tag gives it 3.
    const Outcome alone = Extract(table, covered, nullptr);
    EXPECT_EQ(alone.numbers, (Numbers{9, 9, 9, 9})) << "the named object's own tags do not count";
    EXPECT_TRUE(alone.defaultUsed);
    EXPECT_FALSE(Extract(table, covered, "3").defaultUsed);

    const Outcome both = Extract(table, root, nullptr);
    EXPECT_EQ(both.numbers, (Numbers{3, 3, 3, 3, 9, 9, 9, 9}));
    EXPECT_TRUE(both.defaultUsed);

    // First the uncovered object sets the flag, then a covered one leaves it set.
    ASSERT_EQ(plugin->Begin(0, table.c_str()), 4);
    // This visit leaves the children out and adds four polygons with the default 9. The next
    // covers both children with 3, so it uses no default itself, and the flag can only come from
    // the first visit. Together they make the 12 numbers read below.
    ASSERT_EQ(Visit(uncovered, Identity(), false, nullptr), 1);
    ASSERT_EQ(Visit(root, Identity(), true, "3"), 1);
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.defaultUsed, 1u);
    EXPECT_EQ(std::vector<int16_t>(r.materialData, r.materialData + 12), (Numbers{9, 9, 9, 9, 3, 3, 3, 3, 3, 3, 3, 3}));
}

TEST_F(ExtractMaterials, TheDefaultIsNarrowedBeforeItIsWrittenAndCompared) {
    Object* o = Quads();
    // 70000 narrows to 70000 - 65536 = 4464, so an assignment of 4464 equals the default and
    // counts as using it. If the comparison came before the narrowing, the flag would stay clear.
    // In the last case -65537 and 65535 both narrow to -1.
    const Outcome narrowed = Extract("70000", o, "4464");
    EXPECT_EQ(narrowed.numbers, (Numbers{4464, 4464, 4464, 4464}));
    EXPECT_TRUE(narrowed.defaultUsed);
    const Outcome minusOne = Extract("-1", o, "-1");
    EXPECT_EQ(minusOne.numbers, (Numbers{-1, -1, -1, -1}));
    EXPECT_TRUE(minusOne.defaultUsed);
    const Outcome wrapped = Extract(" -65537", o, "65535");
    EXPECT_EQ(wrapped.numbers, (Numbers{-1, -1, -1, -1}));
    EXPECT_TRUE(wrapped.defaultUsed);
}

TEST_F(ExtractMaterials, WithoutATableNoTagIsReadAndNoNumberWritten) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* child = Quads();
    scene().AddTextureTag(child, scene().NewMaterial("Nowhere"), "Top");
    scene().AddChild(root, child);
    // A null table and an empty one must behave alike. The material is in neither, so a status of
    // 0 shows as well that the tag was never looked up. The polygons are still counted, although
    // no number is written for them.
    for (const char* table : {static_cast<const char*>(nullptr), ""}) {
        ASSERT_EQ(plugin->Begin(0, table), 4);
        // Reset after Begin, so the zero counts below speak of the visit alone.
        standin::host().ResetCallCounts();
        ASSERT_EQ(Visit(root, Identity(), true, "5"), 1);
        const VantrelResultRecord r = Result();
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.totalPolygons, 4);
        EXPECT_EQ(r.materialData, nullptr);
        EXPECT_EQ(r.materialPolygons, 0);
        EXPECT_EQ(standin::host().Calls(standin::Fn::GetFirstTag), 0);
        EXPECT_EQ(standin::host().Calls(standin::Fn::GetMaterial), 0);
    }
}

// ---- texture tags down the hierarchy

class ExtractTextureTags : public ExtractMaterials {
protected:
    // The default is 0, which no material here maps to, so a 0 in the expected numbers marks a
    // polygon that no entry covered, unless an assignment gives 0 itself.
    const std::string table = Join({"0", Field("3", "Red"), Field("8", "Blue"), Field("5", "Green")});
    // Each of the three makes its material on first use and then returns the same one, so tags
    // within a test share one handle.
    Material* Red() { return red ? red : red = scene().NewMaterial("Red"); }
    Material* Blue() { return blue ? blue : blue = scene().NewMaterial("Blue"); }
    Material* Green() { return green ? green : green = scene().NewMaterial("Green"); }
    Material *red = nullptr, *blue = nullptr, *green = nullptr;
};

TEST_F(ExtractTextureTags, AnObjectsTagsAddAfterTheInheritedEntriesInTagOrder) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* o = Quads();
    scene().AddTextureTag(o, Red(), std::nullopt);
    scene().AddTextureTag(o, Blue(), "Sides");
    scene().AddTextureTag(o, nullptr, std::nullopt);  // no material: neither an entry nor a failure
    scene().AddChild(root, o);
    // The caller's 1 comes down first, Red then covers all four polygons with 3, and Blue puts 8
    // on Sides, polygon 1. The second call gives the same result, because Red overwrites the
    // inherited 1 on Top as well.
    EXPECT_EQ(Extract(table, root, "1").numbers, (Numbers{3, 8, 3, 3}));
    EXPECT_EQ(Extract(table, root, Field("1", "Top").c_str()).numbers, (Numbers{3, 8, 3, 3}));
}

TEST_F(ExtractTextureTags, LaterEntriesWinDownTheHierarchy) {
    // root (caller: 1) ── parent [Green] ── child [Red on Top] ── grandchild (no tags)
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* parent = Quads();
    Object* child = Quads();
    Object* grandchild = Quads();
    scene().AddTextureTag(parent, Green(), std::nullopt);
    scene().AddTextureTag(child, Red(), "Top");
    scene().AddChild(root, parent);
    scene().AddChild(parent, child);
    scene().AddChild(child, grandchild);
    const Outcome out = Extract(table, root, "1");
    EXPECT_EQ(out.status, 0u);
    // The parent gets 5 from Green. The child adds Red on Top and becomes 3 5 5 3, and the
    // grandchild inherits both entries. The caller's 1 is overwritten on each object, since Green
    // has no restriction.
    EXPECT_EQ(out.numbers, (Numbers{5, 5, 5, 5, 3, 5, 5, 3, 3, 5, 5, 3}));
    EXPECT_FALSE(out.defaultUsed);
}

TEST_F(ExtractTextureTags, SiblingsNeverSeeEachOthersEntries) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* first = Quads();
    Object* firstChild = Quads();
    Object* second = Quads();
    scene().AddTextureTag(first, Red(), std::nullopt);
    scene().AddChild(first, firstChild);
    scene().AddChild(root, first);
    scene().AddChild(root, second);
    scene().AddTextureTag(second, Blue(), "Top");
    // The second object gets the caller's 1 and its own Blue on Top, so 8 1 1 8. A 3 among its
    // numbers would mean that the first object's entries were still there after the walk had left
    // it.
    EXPECT_EQ(Extract(table, root, "1").numbers, (Numbers{3, 3, 3, 3, 3, 3, 3, 3, 8, 1, 1, 8}));
}

TEST_F(ExtractTextureTags, TheNamedObjectsOwnTagsHaveNoEffect) {
    Object* root = Quads();
    scene().AddTextureTag(root, Red(), std::nullopt);
    scene().AddTextureTag(root, scene().NewMaterial("Nowhere"), std::nullopt);  // not even unmapped
    Object* child = Quads();
    scene().AddChild(root, child);
    // The caller's restriction is passed down and matched against each object's own Sides tag, so
    // both the root and the child have 2 on polygon 1 and the default 0 elsewhere.
    const Outcome out = Extract(table, root, Field("2", "Sides").c_str());
    EXPECT_EQ(out.status, 0u);
    EXPECT_EQ(out.numbers, (Numbers{0, 2, 0, 0, 0, 2, 0, 0}));
}

TEST_F(ExtractTextureTags, CachesTakeTheirOwnersEntriesAndAddTheirOwn) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* generator = scene().NewObject(standin::type::NullObject);
    scene().AddTextureTag(generator, Red(), std::nullopt);
    scene().AddChild(root, generator);
    Object* cache = Quads();
    scene().AddTextureTag(cache, Blue(), "Sides");  // the cache's own selection tags
    scene().SetCache(generator, cache);
    Object* cacheSibling = Quads();
    scene().AddSibling(cache, cacheSibling);
    // The cache takes Red from its generator and puts its own Blue on polygon 1: 3 8 3 3. Its
    // sibling takes Red as well but none of the cache's entries, so all its polygons stay 3.
    EXPECT_EQ(Extract(table, root, nullptr).numbers, (Numbers{3, 8, 3, 3, 3, 3, 3, 3}));
}

TEST_F(ExtractTextureTags, AnAncestorsSelectionTagsAreNotConsulted) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* parent = Quads();  // Top {0, 3} here
    scene().AddTextureTag(parent, Blue(), "Top");
    Object* child = scene().NewPolygonObject(std::vector<Vec3>(4), std::vector<Polygon>(4, Polygon{0, 1, 2, 3}));
    scene().AddSelectionTag(child, "Top", std::vector<int32_t>{1});
    scene().AddChild(root, parent);
    scene().AddChild(parent, child);
    // The inherited entry carries the name Top, not the polygons it chose on the parent. The
    // parent's Top {0, 3} gives 8 0 0 8, and the child's own Top {1} gives 0 8 0 0.
    EXPECT_EQ(Extract(table, root, nullptr).numbers, (Numbers{8, 0, 0, 8, 0, 8, 0, 0}));
}

TEST_F(ExtractTextureTags, RestrictionTextsSplitLikeSelectionTexts) {
    struct Case {
        const char* what;
        std::optional<std::string> restriction;
        bool settings;
        Numbers expected;
    };
    // Names are split at commas and semicolons, trimmed of white space, and empty pieces are
    // dropped. A text that leaves no name is no restriction at all, so the material covers every
    // polygon. A name that matches no tag still restricts, and covers none.
    const Case cases[] = {
        {"names, separators and white space", std::string(" Top ;\t; Sides,\r\n"), true, {8, 8, 0, 8}},
        {"empty", std::string(""), true, {8, 8, 8, 8}},
        {"only separators", std::string(" ,; "), true, {8, 8, 8, 8}},
        {"parameter absent", std::nullopt, true, {8, 8, 8, 8}},
        {"no settings container", std::string("Top"), false, {8, 8, 8, 8}},
        {"a name no tag bears", std::string("Cap"), true, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Object* root = scene().NewObject(standin::type::NullObject);
        Object* o = Quads();
        // Without its settings container the tag's restriction is out of reach, so the material
        // covers every polygon even though the text says Top.
        scene().AddTextureTag(o, Blue(), c.restriction)->hasSettings = c.settings;
        scene().AddChild(root, o);
        EXPECT_EQ(Extract(table, root, nullptr).numbers, c.expected) << c.what;
    }
}

TEST_F(ExtractTextureTags, MaterialNamesAreLookedUpExactlyAndTheFirstEntryDecides) {
    struct Case {
        const char* what;
        std::optional<std::string> material;
        std::string table;
        uint32_t status;
        int16_t number;
    };
    const std::string material = "Material";
    // A missing or empty name is looked up as "Material". The first entry of a name decides even
    // when its number is negative: the material is then unmapped, and the 4 behind it is never
    // used. Zeros at the end of a name are dropped, but one inside stays part of it, so "Re", NUL,
    // "d" does not match "Re". The explicit lengths keep those zeros in the test strings.
    const Case cases[] = {
        {"named Material", material, Join({"0", Field("6", "Material")}), 0, 6},
        {"without a name", std::nullopt, Join({"0", Field("6", "Material")}), 0, 6},
        {"with an empty name", std::string(""), Join({"0", Field("6", "Material")}), 0, 6},
        {"letter case differs", std::string("red"), Join({"0", Field("3", "Red")}), kUnmapped, 0},
        {"surrounding spaces differ", std::string("Red"), Join({"0", Field("3", " Red")}), kUnmapped, 0},
        {"UTF-8 bytes", std::string("Gr\xc3\xbcn"), Join({"0", Field("4", "Gr\xc3\xbcn")}), 0, 4},
        {"first of two entries", std::string("Red"), Join({"0", Field("3", "Red"), Field("4", "Red")}), 0, 3},
        {"first entry negative", std::string("Red"), Join({"0", Field("-1", "Red"), Field("4", "Red")}), kUnmapped, 0},
        {"negative number", std::string("Red"), Join({"0", Field("-7", "Red")}), kUnmapped, 0},
        {"an empty table", std::string("Red"), "0", kUnmapped, 0},
        {"a NUL inside the name", std::string("Re\0d", 4), Join({"0", Field("3", "Re")}), kUnmapped, 0},
        {"NUL bytes ending the name", std::string("Red\0\0", 5), Join({"0", Field("3", "Red")}), 0, 3},
    };
    for (const Case& c : cases) {
        Object* root = scene().NewObject(standin::type::NullObject);
        Object* o = Quads(1);
        scene().AddTextureTag(o, scene().NewMaterial(c.material), std::nullopt);
        scene().AddChild(root, o);
        const Outcome out = Extract(c.table, root, nullptr);
        EXPECT_EQ(out.status, c.status) << c.what;
        // An unmapped material keeps its object out of the batch, and the null root has no
        // polygons, so no numbers are expected at all.
        const Numbers expected = c.status == 0 ? Numbers{c.number} : Numbers{};
        EXPECT_EQ(out.numbers, expected) << c.what;
    }
}

// A material met again further down the walk, by the same handle or by another of the same name,
// gets the number of its first look-up: more materials than a walk keeps at once, names that share
// a prefix, unnamed ones and bytes that are not UTF-8; a child without a tag inherits its parent's.
TEST_F(ExtractTextureTags, RepeatedMaterialsKeepTheirNumbersThroughTheWalk) {
    std::vector<std::string> records = {"0"};
    std::vector<Material*> numbered;  // "M0" to "M11" map to 10 to 21
    for (int i = 0; i < 12; ++i) {
        records.push_back(Field(std::to_string(10 + i), "M" + std::to_string(i)));
        numbered.push_back(scene().NewMaterial("M" + std::to_string(i)));
    }
    records.push_back(Field("40", "Material"));
    records.push_back(Field("41", "\xff\xfe"));
    records.push_back(Field("42", "M1x"));
    // This local table hides the fixture's. It is joined by hand because Join takes only a list
    // written out in the call, and these records are built in a loop.
    std::string table = records[0];
    for (size_t i = 1; i < records.size(); ++i) table += kRecord + records[i];
    // A second handle with the name "M3", which must get 13 just like numbered[3]. "M1x" begins
    // with "M1", as do "M10" and "M11", so a look-up that compared only the start of a name would
    // give the wrong number.
    Material* twin = scene().NewMaterial("M3");
    Material* unnamed = scene().NewMaterial(std::nullopt);
    Material* empty = scene().NewMaterial(std::string(""));
    Material* raw = scene().NewMaterial(std::string("\xff\xfe"));
    Material* prefixed = scene().NewMaterial(std::string("M1x"));

    std::vector<Material*> order;
    for (int round = 0; round < 2; ++round)
        for (Material* m : numbered) order.push_back(m);
    for (Material* m : {twin, unnamed, empty, raw, prefixed, numbered[1], raw, twin, numbered[3], unnamed})
        order.push_back(m);
    Numbers each;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 12; ++i) each.push_back(static_cast<int16_t>(10 + i));
    // One number for each material of the mixed run above, in the same order: the twin of M3 is
    // 13, the unnamed and the empty one are 40, the raw bytes 41, "M1x" 42 and M1 11. The size
    // check catches the two lists drifting apart.
    for (int16_t n : {13, 40, 40, 41, 42, 11, 41, 13, 13, 40}) each.push_back(n);
    ASSERT_EQ(each.size(), order.size());

    Object* root = scene().NewObject(standin::type::NullObject);
    Numbers expected;  // each object, then its child
    for (size_t i = 0; i < order.size(); ++i) {
        Object* o = Quads(1);
        scene().AddTextureTag(o, order[i], std::nullopt);
        scene().AddChild(root, o);
        scene().AddChild(o, Quads(1));  // no tag of its own
        // The walk takes a child directly after its parent, before the next sibling, so each
        // number appears twice in a row. The 34 materials give 68 numbers.
        expected.insert(expected.end(), {each[i], each[i]});
    }
    const Outcome out = Extract(table, root, nullptr);
    EXPECT_EQ(out.status, 0u);
    EXPECT_EQ(out.numbers, expected);
}

// What one visit looked up does not outlive it: a material renamed before the next visit of the
// same batch is looked up under its new name.
TEST_F(ExtractTextureTags, AMaterialRenamedBetweenVisitsIsLookedUpAnew) {
    Material* m = Red();
    Object* root = scene().NewObject(standin::type::NullObject);
    for (int i = 0; i < 2; ++i) {
        Object* o = Quads(1);
        scene().AddTextureTag(o, m, std::nullopt);
        scene().AddChild(root, o);
    }
    ASSERT_EQ(plugin->Begin(0, table.c_str()), 4);
    ASSERT_EQ(Visit(root, Identity(), true), 1);
    // The handle stays the same and only its name changes. A number kept from the first visit
    // would give 3 again instead of 8.
    m->name = "Blue";
    ASSERT_EQ(Visit(root, Identity(), true), 1);
    VantrelResultRecord r = Result();
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.materialPolygons, 4);
    EXPECT_EQ(Numbers(r.materialData, r.materialData + 4), (Numbers{3, 3, 8, 8}));
    m->name = "Nowhere";
    // The failing visit adds no polygons, so the total stays at the four from the two visits
    // before it.
    ASSERT_EQ(Visit(root, Identity(), true), 1);
    r = Result();
    EXPECT_EQ(r.status, kUnmapped);
    EXPECT_EQ(r.totalPolygons, 4);
}

// An unmapped material ends the batch at its object: what came before stays, the object, its
// cache and children and everything after add nothing.
TEST_F(ExtractTextureTags, AnUnmappedMaterialStopsTheWalkAtItsObject) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* before = Quads(2);
    scene().AddTextureTag(before, Red(), std::nullopt);
    Object* failing = Quads(2);
    scene().AddTextureTag(failing, Blue(), std::nullopt);
    scene().AddTextureTag(failing, scene().NewMaterial("Nowhere"), std::nullopt);  // after a mapped one
    scene().AddTextureTag(failing, Green(), std::nullopt);
    scene().AddChild(failing, Quads(2));
    scene().SetCache(failing, Quads(2));
    Object* after = Quads(2);
    for (Object* o : {before, failing, after}) scene().AddChild(root, o);
    ASSERT_EQ(plugin->Begin(0, table.c_str()), 4);
    standin::host().ResetCallCounts();
    const Outcome out = Extract(table, root, nullptr);
    EXPECT_EQ(out.status, kUnmapped);
    // Only the object before the failing one counts; the null root is not counted. The failing
    // object adds nothing, although its first tag, Blue, was mapped.
    EXPECT_EQ(out.objects, 1u);
    EXPECT_EQ(out.numbers, (Numbers{3, 3}));
    EXPECT_FALSE(out.defaultUsed);
    // Red, Blue and Nowhere are read, one call each. Green, behind the unmapped tag, is not.
    EXPECT_EQ(standin::host().Calls(standin::Fn::GetMaterial), 3) << "the scan ends at the unmapped tag";
}

TEST_F(ExtractTextureTags, AnUnmappedMaterialDeepDownStopsEveryLevel) {
    // root ── a ── a1 [Nowhere]; a's later sibling b and a1's later sibling a2 are never taken.
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* a = Quads(1);
    Object* a1 = Quads(1);
    scene().AddTextureTag(a1, scene().NewMaterial("Nowhere"), std::nullopt);
    scene().AddChild(root, a);
    scene().AddChild(a, a1);
    scene().AddChild(a, Quads(1));
    scene().AddChild(root, Quads(1));
    // The first child is taken with the inherited 2 before its own child's tags are read, so it
    // stays in the result although the walk fails right below it.
    const Outcome out = Extract(table, root, "2");
    EXPECT_EQ(out.status, kUnmapped);
    EXPECT_EQ(out.objects, 1u);
    EXPECT_EQ(out.numbers, (Numbers{2}));
}

// ---- host texts

class ExtractTexts : public ExtractTextureTags {
protected:
    // A child with a texture tag restricted to Top, selection tags Top and Sides; the caller names
    // Sides. Answers the child's numbers.
    Outcome Run(const std::string& materialName, const std::string& materialTable) {
        Object* root = scene().NewObject(standin::type::NullObject);
        Object* o = Quads();
        scene().AddTextureTag(o, scene().NewMaterial(materialName), "Top");
        scene().AddChild(root, o);
        // Releasing here as well as after the extraction puts both block counts at a point where
        // the plug-in holds no batch, so a difference means that the visit left a block behind.
        plugin->Release();
        const int64_t blocks = standin::host().Alloc().liveBlocks;
        const Outcome out = Extract(materialTable, root, Field("2", "Sides").c_str());
        plugin->Release();
        EXPECT_EQ(standin::host().Alloc().liveBlocks, blocks) << "every text block is freed";
        EXPECT_EQ(standin::host().BadTextUses(), 0);
        EXPECT_EQ(standin::host().Alloc().badFrees, 0);
        return out;
    }
};

TEST_F(ExtractTexts, EveryTextIsReleasedAndEveryBlockFreed) {
    const Outcome out = Run("Red", table);
    // Red puts 3 on Top, polygons 0 and 3, the caller's 2 holds on Sides, polygon 1, and polygon 2
    // keeps the default 0.
    EXPECT_EQ(out.numbers, (Numbers{3, 2, 0, 3}));
    EXPECT_GE(standin::host().TextsObtained(), 4) << "the material name, the restriction, the two tag names";
    // The totals agree, so the plug-in makes one conversion for each text it obtains.
    EXPECT_EQ(standin::host().Calls(standin::Fn::GetCString), standin::host().TextsObtained());
}

// With every conversion failing, a name reads as empty: the material as "Material", the
// restriction as none (every polygon), the selection tags as matching no name.
TEST_F(ExtractTexts, AFailingConversionReadsAsTheEmptyText) {
    standin::host().SetGetCStringFails(true);
    // The table needs an entry for "Material", or the unreadable name would be unmapped and stop
    // the visit. The caller's 2 on Sides finds no tag, and the material, now without a
    // restriction, gives 6 to all four polygons.
    const Outcome out = Run("Red", Join({"0", Field("6", "Material")}));
    EXPECT_EQ(out.status, 0u);
    EXPECT_EQ(out.numbers, (Numbers{6, 6, 6, 6}));
    EXPECT_GT(standin::host().TextsObtained(), 0);
}

TEST_F(ExtractTexts, TrailingZerosOfAConversionAreDropped) {
    // If the padding were kept, "Red" with a zero behind it would not match the table's "Red" and
    // the status would be unmapped.
    for (int zeros : {1, 3, 17}) {
        standin::host().SetGetCStringExtraZeros(zeros);
        const Outcome out = Run("Red", table);
        EXPECT_EQ(out.status, 0u) << zeros;
        EXPECT_EQ(out.numbers, (Numbers{3, 2, 0, 3})) << zeros;
    }
}

TEST_F(ExtractTexts, TextsAreGivenBackWhenTheVisitStops) {
    // The scan stops at the unmapped material; an allocation failure stops after the names.
    const Outcome unmapped = Run("Nowhere", table);
    EXPECT_EQ(unmapped.status, kUnmapped);
    standin::host().FailReallocAt(4);  // positions, material numbers, corner counts, then the indices
    const Outcome outOfMemory = Run("Red", table);
    EXPECT_EQ(outOfMemory.status, static_cast<uint32_t>(VANTREL_STATUS_OUT_OF_MEMORY));
    // The material numbers are written before the corner indices are allocated, so they are
    // complete even though the fourth allocation fails. The checks in Run cover the texts and
    // blocks for both ways of stopping.
    EXPECT_EQ(outOfMemory.numbers, (Numbers{3, 2, 0, 3}));
}

}  // namespace
}  // namespace vantrel_test

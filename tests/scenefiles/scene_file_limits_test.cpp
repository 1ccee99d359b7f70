// Scene files at the edges: nesting, depth and width of the hierarchy, long values in messages,
// the integer -0, and writing a file so that a failure leaves the old one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scene_file.h"
#include "scene_fixture.h"
#include "scene_text.h"
#include "standin.h"

namespace vantrel_test {
namespace {

using standin::Object;
using standin::Tag;

class SceneFileLimits : public SceneFileFixture {
protected:
    std::string Refusal(const std::string& text) {
        std::string error;
        EXPECT_FALSE(standin::LoadSceneText(text, "bad.json", scene(), nullptr, &error));
        return error;
    }
};

std::string Nested(size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A value nested far deeper than any stack anywhere but in a hierarchy list: refused by the
// parser at the bracket one level too deep, in one short line.
TEST_F(SceneFileLimits, DeepValuesAreRefusedWhereTheyGetTooDeep) {
    const std::string prefix = R"({"objects": [{"type": "null", "tags": [{"type": "colour", "mode": )";
    const std::string text = prefix + Nested(100000, "\"point\"") + "}]}]}";
    const std::string error = Refusal(text);
    // The colour tag sits at nesting 3 below the list of objects, its mode's arrays from 4 on:
    // the 62nd bracket is one too many.
    const std::string column = std::to_string(prefix.size() + 62);
    EXPECT_EQ(error, "bad.json: line 1, column " + column +
                         ": values nested more than 64 levels deep (only lists of objects may nest deeper)");

    const std::string justDeepEnough = prefix + Nested(60, "\"point\"") + "}]}]}";
    const std::string shallow = Refusal(justDeepEnough);
    EXPECT_EQ(shallow, "bad.json: objects[0].tags[0].mode: expected \"point\" or \"corner\", found an array");
}

// Hierarchy lists start the count again, so only they may nest deeply; a hierarchy hidden in a
// value is still no crash.
TEST_F(SceneFileLimits, HierarchyListsMayNestAnyDepthButNowhereElse) {
    std::string text = R"({"objects": [{"type": "null", "tags": [{"type": "colour", "mode": )";
    for (int i = 0; i < 50000; ++i) text += R"({"children": [)";
    for (int i = 0; i < 50000; ++i) text += "]}";
    text += "}]}]}";
    EXPECT_EQ(Refusal(text), "bad.json: objects[0].tags[0].mode: expected \"point\" or \"corner\", found an object");
}

// Long values and deep places are cut in messages; the message names where and what.
TEST_F(SceneFileLimits, MessagesStayShort) {
    const std::string longName(100000, 'x');
    const std::string typeError = Refusal(R"({"objects": [{"type": ")" + longName + "\"}]}");
    EXPECT_LT(typeError.size(), 300u) << typeError.substr(0, 300);
    EXPECT_NE(typeError.find("unknown type \"xxxx"), std::string::npos) << typeError.substr(0, 300);
    EXPECT_NE(typeError.find("…"), std::string::npos);

    // A text cut inside a multi-byte character keeps whole characters.
    const std::string umlauts =
        Refusal(R"({"objects": [{"type": ")" + std::string(59, 'a') + std::string(50, '\xc3') + "\"}]}");
    EXPECT_FALSE(umlauts.empty()) << "an invalid UTF-8 text is a syntax error, not a crash";
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\xc3\xa4";
    const std::string cut = Refusal(R"({"objects": [{"type": ")" + wide + "\"}]}");
    EXPECT_NE(cut.find("\xc3\xa4\"…"), std::string::npos) << cut;

    constexpr int kDepth = 5000;
    std::string deep = R"({"objects": [)";
    for (int i = 0; i < kDepth; ++i) deep += R"({"type": "null", "children": [)";
    deep += R"({"type": "null", "name": 1})";
    for (int i = 0; i < kDepth; ++i) deep += "]}";
    deep += "]}";
    const std::string placeError = Refusal(deep);
    EXPECT_LT(placeError.size(), 400u) << placeError.substr(0, 400);
    EXPECT_EQ(placeError.rfind("bad.json: objects[0].children[0] … 4994 levels … children[0].children[0]", 0), 0u)
        << placeError;
    EXPECT_NE(placeError.find("children[0].name: expected a string or null, found an integer"), std::string::npos)
        << placeError;
}

// The integer -0 is the integer 0 wherever an integer goes (and keeps its sign where a float goes).
TEST_F(SceneFileLimits, NegativeZeroIsZeroInIntegerFields) {
    const standin::SceneContents c = Load(R"({"version": 1, "materials": [{"name": "M"}], "active": -0,
        "documents": [{"objects": [{"type": "polygon", "points": [[-0, 0, 0], [1, 0, 0], [0, 1, 0]],
            "polygons": [[-0, 1, 2]],
            "tags": [{"type": "normal", "values": [-0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], "entryCount": 1, "entrySize": 24},
                     {"type": "texture", "material": -0},
                     {"type": "selection", "selection": [-0]}]}]}]})");
    ASSERT_EQ(c.documents.size(), 1u);
    EXPECT_EQ(c.active, c.documents[0]);
    const Object* o = c.documents[0]->first;
    ASSERT_TRUE(o && o->polygons && o->points);
    EXPECT_EQ(o->polygons->at(0).a, 0);
    EXPECT_TRUE(std::signbit(o->points->at(0).x)) << "a float field keeps the sign";
    const Tag* normals = o->firstTag;
    EXPECT_EQ(normals->raw.size(), 24u);
    EXPECT_EQ(normals->raw[0] | normals->raw[1], 0);
    const Tag* texture = static_cast<const Tag*>(normals->next);
    EXPECT_EQ(texture->material, c.materials.at(0));
    const Tag* selection = static_cast<const Tag*>(texture->next);
    ASSERT_TRUE(selection->selection.has_value());
    EXPECT_EQ(selection->selection->at(0), 0);

    EXPECT_EQ(Refusal(R"({"version": -0})"), "bad.json: version: this reader knows version 1 only, found -0");
    EXPECT_NE(
        Refusal(R"({"objects": [{"type": "polygon", "polygons": [[-0.0, 1, 2]]}]})").find("found a fractional number"),
        std::string::npos)
        << "only the integer token is an integer";
}

std::string Siblings(int count) {
    std::string text = R"({"objects": [)";
    for (int i = 0; i < count; ++i) text += (i ? R"(, {"type": "null"})" : R"({"type": "null"})");
    return text + "]}";
}

std::string Chain(int depth, const std::string& tags) {
    std::string text = R"({"materials": [{"name": "M"}], "objects": [)";
    for (int i = 0; i < depth; ++i) text += R"({"type": "null", "tags": [)" + tags + R"(], "children": [)";
    text += R"({"type": "polygon", "name": "leaf"})";
    for (int i = 0; i < depth; ++i) text += "]}";
    return text + "]}";
}

TEST_F(SceneFileLimits, WideSceneLoadsAndWritesBack) {
    constexpr int kWidth = 100000;
    const standin::SceneContents c = Load(Siblings(kWidth));
    int count = 0;
    for (const standin::Node* n = c.documents.at(0)->first; n; n = n->next) ++count;
    EXPECT_EQ(count, kWidth);
    const std::string written = standin::WriteSceneText(c);
    standin::host().Reset();
    EXPECT_EQ(standin::WriteSceneText(Load(written)), written);
}

// Written without recursion and with the indentation capped: the file grows with the depth,
// not with its square.
TEST_F(SceneFileLimits, DeepSceneWritesAndReadsBack) {
    constexpr int kDepth = 100000;
    const std::string tags = R"({"type": "texture", "material": 0})";
    const size_t shallowSize = standin::WriteSceneText(Load(Chain(kDepth / 10, tags))).size();
    standin::host().Reset();
    const standin::SceneContents c = Load(Chain(kDepth, tags));
    const std::string written = standin::WriteSceneText(c);
    EXPECT_LT(written.size(), shallowSize * 10 + shallowSize / 20) << "ten times as deep, ten times the bytes";
    standin::host().Reset();
    const standin::SceneContents again = Load(written);
    const Object* o = again.documents.at(0)->first;
    int depth = 0;
    for (; o->down; o = o->down) ++depth;
    EXPECT_EQ(depth, kDepth);
    EXPECT_EQ(o->name, "leaf");
    EXPECT_EQ(standin::WriteSceneText(again), written);
}

// Names from a model file need not be UTF-8; JSON cannot hold such bytes, so each becomes U+FFFD.
TEST_F(SceneFileLimits, NamesThatAreNotUtf8AreWrittenReplaced) {
    standin::Document* document = scene().AddDocument();
    scene().AddTop(document, scene().NewObject(standin::type::NullObject, std::string("caf\xe9")));
    const std::string written = standin::WriteSceneText({{document}, document, {scene().NewMaterial("\xff")}});
    standin::host().Reset();
    const standin::SceneContents c = Load(written);
    EXPECT_EQ(c.documents.at(0)->first->name, "caf\xef\xbf\xbd");
    EXPECT_EQ(c.materials.at(0)->name, "\xef\xbf\xbd");
}

// Texts far longer than the writer's pieces and its block, escaped to several times their
// length, or replaced where they are not UTF-8, come back whole.
TEST_F(SceneFileLimits, LongTextsAreWrittenWhole) {
    const std::string names[] = {
        std::string(1 << 20, 'n'),
        std::string(300000, '"') + std::string(300000, '\x01'),
        std::string(200000, 'a') + "\xff" + std::string(200000, 'b'),
    };
    standin::Document* document = scene().AddDocument();
    for (const std::string& name : names) {
        standin::Object* o = scene().NewObject(standin::type::NullObject, name);
        scene().AddTop(document, o);
        for (int i = 0; i < 3; ++i) scene().AddTextureTag(o, nullptr, name);
    }
    const std::string written = standin::WriteSceneText({{document}, document, {}});
    standin::host().Reset();
    const standin::SceneContents c = Load(written);
    const Object* o = c.documents.at(0)->first;
    for (const std::string& name : names) {
        ASSERT_NE(o, nullptr);
        const std::string expected =
            name.find('\xff') == std::string::npos ? name : standin::scenetext::ReplaceBadUtf8(name);
        EXPECT_EQ(o->name, expected);
        int tags = 0;
        for (const standin::Node* t = o->firstTag; t; t = t->next, ++tags)
            EXPECT_EQ(static_cast<const Tag*>(t)->restriction, expected);
        EXPECT_EQ(tags, 3);
        o = static_cast<const Object*>(o->next);
    }
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(standin::WriteSceneText(c), written);
}

class SceneFileWriting : public SceneFileLimits {
protected:
    void SetUp() override {
        SceneFileLimits::SetUp();
        dir = std::filesystem::temp_directory_path() /
              ("vantrel-write-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path dir;
};

TEST_F(SceneFileWriting, ReplacesTheFileAndLeavesNothingElse) {
    const std::string path = (dir / "scene.json").string();
    std::ofstream(path) << "old";
    const standin::SceneContents c = Load(Siblings(3));
    std::string error;
    ASSERT_TRUE(standin::WriteSceneFile(path, c, &error)) << error;
    EXPECT_EQ(Read(path), standin::WriteSceneText(c));
    EXPECT_EQ(Entries(), std::vector<std::string>{"scene.json"});
}

// Renaming onto a folder fails after the text is written: the folder stays, no temporary stays.
TEST_F(SceneFileWriting, AFailureLeavesWhatWasThere) {
    const std::filesystem::path target = dir / "taken";
    std::filesystem::create_directories(target);
    std::ofstream(target / "inside") << "kept";
    const standin::SceneContents c = Load(Siblings(3));
    std::string error;
    EXPECT_FALSE(standin::WriteSceneFile(target.string(), c, &error));
    EXPECT_EQ(error.rfind(target.string() + ": cannot write the file (", 0), 0u) << error;
    EXPECT_EQ(Entries(), std::vector<std::string>{"taken"});
    EXPECT_EQ(Read(target / "inside"), "kept");

    EXPECT_FALSE(standin::WriteSceneFile((dir / "missing" / "scene.json").string(), c, &error));
    EXPECT_EQ(Entries(), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace vantrel_test

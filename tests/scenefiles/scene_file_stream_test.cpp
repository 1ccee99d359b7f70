// The streaming reader: values in any order, a key given twice, a refused file taken out of the
// scene again, and agreement with the first reader (through nlohmann's tree) on every sample.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "dom_scene_reader.h"
#include "scene_file.h"
#include "scene_fixture.h"
#include "standin.h"

namespace vantrel_test {
namespace {

using standin::Object;
using standin::Tag;

class SceneFileStream : public SceneFileFixture {
protected:
    std::string Refusal(const std::string& text) {
        std::string error;
        EXPECT_FALSE(standin::LoadSceneText(text, "bad.json", scene(), nullptr, &error));
        return error;
    }
};

// A file need not name its materials first, nor an object's type before its children, nor the
// active document after the documents: everything is bound once it is known.
TEST_F(SceneFileStream, ValuesMayComeInAnyOrder) {
    const standin::SceneContents c = Load(R"({"active": 1, "documents": [{}, {"objects": [
        {"children": [{"tags": [{"material": "blue", "type": "texture"}], "type": "null", "name": "Child"}],
         "tags": [{"type": "texture", "material": 0}, {"material": 1, "type": "texture"}], "type": "polygon"}]}],
        "materials": [{"name": "Red"}, {"name": "Blue", "id": "blue"}]})");
    ASSERT_EQ(c.documents.size(), 2u);
    EXPECT_EQ(c.active, c.documents[1]);
    EXPECT_EQ(scene().Active(), c.documents[1]);
    ASSERT_EQ(c.materials.size(), 2u);
    const Object* top = c.documents[1]->first;
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->type, standin::type::PolygonObject);
    const Tag* red = top->firstTag;
    EXPECT_EQ(red->material, c.materials[0]);
    EXPECT_EQ(static_cast<const Tag*>(red->next)->material, c.materials[1]);
    ASSERT_NE(top->down, nullptr);
    EXPECT_EQ(top->down->name, "Child");
    EXPECT_EQ(top->down->type, standin::type::NullObject);
    EXPECT_EQ(top->down->firstTag->material, c.materials[1]);
}

// Of two values for one key neither may silently win, wherever the key stands.
TEST_F(SceneFileStream, AKeyGivenTwiceIsRefused) {
    const struct {
        std::string text, message;
    } cases[] = {
        {R"({"version": 1, "version": 1})", R"(bad.json: version: the key "version" is given twice)"},
        {R"({"objects": [{"type": "null", "name": "A", "type": "polygon"}]})",
         R"(bad.json: objects[0].type: the key "type" is given twice)"},
        {R"({"objects": [{"type": "null", "children": [], "children": []}]})",
         R"(bad.json: objects[0].children: the key "children" is given twice)"},
        {R"({"documents": [{"objects": [], "objects": []}]})",
         R"(bad.json: documents[0].objects: the key "objects" is given twice)"},
        {R"({"objects": [{"type": "null", "tags": [{"type": "texture", "material": null, "material": 0}]}]})",
         R"(bad.json: objects[0].tags[0].material: the key "material" is given twice)"},
        {R"({"materials": [{"name": "A", "name": "B"}]})",
         R"(bad.json: materials[0].name: the key "name" is given twice)"},
    };
    for (const auto& c : cases) EXPECT_EQ(Refusal(c.text), c.message) << c.text;
}

// Whatever a refused file had built by the time of its fault is taken out of the scene again:
// objects, tags, materials and documents, and the active document is the one before.
TEST_F(SceneFileStream, ARefusedFileLeavesNothingBehind) {
    standin::Document* before = scene().AddDocument(true);
    const standin::Scene::Checkpoint mark = scene().Mark();
    std::string objects;
    for (int i = 0; i < 1000; ++i) objects += R"({"type": "null", "tags": [{"type": "texture", "material": 0}]}, )";
    const std::string late[] = {
        R"({"objects": [)" + objects + R"({"type": "null", "name": 7}]})",  // a fault of the scene
        R"({"objects": [)" + objects + R"({"type": "null"}], "materials": [{"name": "M"}], x})",  // a syntax fault
        R"({"materials": [{"id": "m"}], "documents": [{"objects": [)" + objects +
            R"({"type": "null"}]}], "active": 2})",
        R"({"materials": [{"id": "m"}], "objects": [)" + objects +
            R"({"type": "null", "tags": [{"type": "texture", "material": "none"}]}]})",
    };
    for (const std::string& text : late) {
        EXPECT_FALSE(Refusal(text).empty());
        const standin::Scene::Checkpoint after = scene().Mark();
        EXPECT_EQ(after.nodes, mark.nodes);
        EXPECT_EQ(after.documents, mark.documents);
        EXPECT_EQ(scene().Active(), before);
        EXPECT_EQ(before->first, nullptr);
    }
    EXPECT_EQ(Refusal(late[3]).substr(0, 44), "bad.json: objects[1000].tags[0].material: no");
}

// A fault of the scene early in the text gives way to a syntax fault later in it, as when the
// whole text was parsed first.
TEST_F(SceneFileStream, ASyntaxFaultAnywhereComesFirst) {
    EXPECT_EQ(Refusal(R"({"objects": [{"type": "polgon"}], "version": 1 x})").substr(0, 35),
              "bad.json: line 1, column 48: syntax");
    EXPECT_EQ(Refusal(std::string(R"({"objects": []})") + '\0' + "x").substr(0, 35),
              "bad.json: line 1, column 16: syntax");
    EXPECT_NE(Refusal(R"({"objects": [{"type": "null", "name": "\udc00"}]})").find("lone surrogate"),
              std::string::npos);
    // clang-format off
    EXPECT_NE(Refusal(R"({"objects": [{"type": "null", "name": "a)" "\xff" R"("}]})").find("UTF-8"), std::string::npos);
    // clang-format on
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fuzz target's seeds, the examples and texts at the edges of numbers, order and syntax:
// both readers take the same, build the same and refuse for the same kind of fault.
TEST_F(SceneFileStream, BothReadersAgree) {
    std::vector<std::pair<std::string, std::string>> samples;
    for (const char* folder : {VANTREL_FUZZ_CORPUS_DIR, VANTREL_EXAMPLES_DIR})
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file() && (entry.path().extension() == ".json" || entry.path().extension().empty()))
                samples.emplace_back(entry.path().filename().string(), ReadFile(entry.path()));
    const char* texts[] = {
        R"({"objects": [{"type": "polygon", "points": [[-0, 0, 1e-400], [2e-308, 4.9e-324, 1.7976931348623157e308],
            [18446744073709551616, -9223372036854775809, 0.1]], "matrix": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]}]})",
        R"({"objects": [{"type": "polygon", "points": [[1e400, 0, 0]]}]})",
        R"({"objects": [{"type": 18446744073709551615}]})",
        R"({"objects": [{"type": -0, "name": "\u00e4\ud83d\ude00\n\u0000"}]})",
        R"({"objects": [{"type": "null", "cache": [{"type": "null"}, {"type": "null", "deformCache": [{"type": 5}]}]}]})",
        R"({"materials": [], "objects": [{"type": "null", "tags": [{"type": "texture", "material": 0}]}]})",
        R"({"objects": [{"type": "null", "tags": [{"type": "colour", "mode": [[[[]]]]}]}]})",
        R"({"objects": [{"type": "null"}, 5]})",
        R"({"documents": [{}, 3]})",
        R"({"objects": {}})",
        R"({"objects": [], "documents": []})",
        R"({"active": null, "documents": [{}]})",
        R"({"active": "x", "documents": [{}]})",
        R"({"active": "x", "objects": []})",
        R"({"active": 0})",
        R"({"objects": [{"type": "null", "tags": [{"type": "uvw"}, [0.6, 0, -0.6]], "tags": []}]})",
        "[1, 2",
        "{\"objects\": [",
        "  \n ",
        "{\"a\" 1}",
        "{\"objects\": [{\"type\": \"null\",, }]}",
        "{\"objects\": [01]}",
        "{\"objects\": [1.]}",
        "{\"objects\": [-]}",
        "{\"objects\": [\"\\x\"]}",
        "{\"objects\": [tru]}",
    };
    for (const char* text : texts) samples.emplace_back(text, text);
    ASSERT_GT(samples.size(), 30u);
    for (const auto& [name, text] : samples) {
        const std::optional<std::string> why = standin::ReadersDisagree(text);
        EXPECT_FALSE(why.has_value()) << name << "\n" << why.value_or("").substr(0, 2000);
    }
}

// Texts are read by a parser that recurses up to a depth and by one that does not beyond it.
// A chain of objects on either side of that depth, sound or with a fault at its deepest place,
// is read or refused as the first reader does, and a sound one builds its whole chain once.
TEST_F(SceneFileStream, EveryDepthIsReadTheSame) {
    const std::string innermost[] = {
        R"({"type": "null"})",
        R"({"type": "null", "tags": [{"type": "texture", "material": 0}]})",
        R"({"type": "null", "tags": [{"type": "texture", "material": 3}]})",  // no such material
        R"({"type": "null", "nmae": "x"})",                                   // no such key
        R"({"type": "null",})",                                               // a syntax fault
        R"({"type": "null", "points": [[0, 0, 0]] "polygons": []})",
    };
    // Each object below the top takes two levels of nesting (its object and its parent's list).
    for (const size_t depth : {size_t{1}, size_t{126}, size_t{127}, size_t{128}, size_t{129}, size_t{400}}) {
        for (const std::string& inner : innermost) {
            std::string text = R"({"materials": [{"name": "M"}], "objects": [)";
            for (size_t i = 1; i < depth; ++i) text += R"({"type": "null", "children": [)";
            text += inner;
            for (size_t i = 1; i < depth; ++i) text += "]}";
            text += "]}";
            const std::optional<std::string> why = standin::ReadersDisagree(text);
            EXPECT_FALSE(why.has_value()) << "depth " << depth << ", " << inner << "\n"
                                          << why.value_or("").substr(0, 2000);

            standin::host().Reset();
            standin::SceneContents contents;
            std::string error;
            if (!standin::LoadSceneText(text, "chain.json", scene(), &contents, &error)) continue;
            size_t levels = 0;
            for (const Object* o = contents.documents.at(0)->first; o; o = o->down) ++levels;
            EXPECT_EQ(levels, depth);
            EXPECT_EQ(scene().Mark().objects, depth) << "depth " << depth << ", " << inner;
        }
    }
}

// The text is read where it stands and ends where its view ends: the bytes after it in memory
// (here ones that would complete it) are never looked at, by either parser, and a text in a block
// of exactly its length is read without a step past it (which the sanitizers would catch).
TEST_F(SceneFileStream, TheTextEndsWhereItsViewEnds) {
    std::string deep = R"({"objects": [)";
    for (int i = 0; i < 200; ++i) deep += R"({"type": 1, "children": [)";  // past the recursive parser's depth
    const size_t deepCut = deep.size() + 13;
    deep += R"({"type": "null"})" + std::string(200, ']') + "]}";
    for (size_t i = deep.size() - 202; i < deep.size() - 2; i += 2) deep.insert(i + 1, "}");
    const struct {
        std::string text;
        size_t cut;
        std::string message;  // empty: taken
    } cases[] = {
        {R"({"objects": [{"type": "null", "name": "abc"}]})", 41,
         "cut.json: line 1, column 42: syntax error - unexpected end of input"},  // in a string
        {R"({"version": 10})", 13, "cut.json: line 1, column 14: syntax error - unexpected end of input"},
        {R"({"objects": [{"type": "null", "matrix": [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1e5]}]})", 76,
         "cut.json: line 1, column 77: syntax error - unexpected end of input"},  // in a number's exponent
        {R"({"objects": [{"type": "null", "name": "a\u0041"}]})", 41,
         "cut.json: line 1, column 41: syntax error - invalid string: forbidden character after backslash"},
        {R"({"objects": []} {"objects": [1]})", 15, ""},
        {deep, deepCut,
         "cut.json: line 1, column " + std::to_string(deepCut + 1) + ": syntax error - unexpected end of input"},
    };
    for (const auto& c : cases) {
        ASSERT_LT(c.cut, c.text.size());
        const std::unique_ptr<char[]> exact(new char[c.cut]);
        std::memcpy(exact.get(), c.text.data(), c.cut);
        for (const std::string_view view :
             {std::string_view(c.text).substr(0, c.cut), std::string_view(exact.get(), c.cut)}) {
            standin::host().Reset();
            std::string error;
            const bool taken = standin::LoadSceneText(view, "cut.json", scene(), nullptr, &error);
            EXPECT_EQ(taken, c.message.empty()) << c.text.substr(0, 80);
            EXPECT_EQ(error, c.message) << c.text.substr(0, 80);
        }
    }
}

}  // namespace
}  // namespace vantrel_test

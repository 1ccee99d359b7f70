// Bad scene files: one message naming the file, the place (JSON path or line and column) and the
// fault; the scene stays as it was.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "scene_file.h"
#include "standin.h"

namespace vantrel_test {
namespace {

// Feeds malformed scene descriptions to the loader and checks both the one-line message it returns
// and, for the table rows, that the scene is untouched. The rows of a table drive one
// parameterised test, which hands the text to LoadSceneText and compares the message with the
// row's expected place and fault. Two plain tests cover what does not fit a row: nesting built at
// run time, and paths on disk that go through LoadSceneFile. The tests share the scene owned by
// standin::host(), so each one resets the host before it loads anything.
struct BadFile {
    // Becomes the test's name with everything but letters and digits turned into underscores, so
    // two labels must differ in more than punctuation. The naming loop reads it up to its
    // terminating zero, so it must not be null.
    const char* label;
    std::string text;
    std::string place;  // what follows "bad.json: "
    // Searched for in the whole message, place included. Choose words that do not occur in the
    // place as well, or the check passes without looking at the fault.
    std::string what;   // a part of the description of the fault
};

// Pastes the text unchanged between the brackets of the list, so it may hold several objects
// separated by commas (which is how a row reaches objects[2]) or something that is no object, such
// as 3. The two materials are part of what rows expect: only "red" is an id, so "green" is
// unknown, and indices 0 and 1 exist, so 2 is the first out of range. Adding a material here
// breaks the row that expects "the file has 2".
std::string Everything(const std::string& objects) {
    return R"({"materials": [{"id": "red", "name": "Red"}, {"name": "Blue"}], "objects": [)" + objects + "]}";
}

// clang-format off
const BadFile kBadFiles[] = {
    {"syntax", "{\n  \"objects\": [\n    {\"type\": \"null\",, }\n  ]\n}", "line 3, column 21", "syntax error"},
    {"syntax after a negative zero", "{\"objects\": [{\"type\": \"polygon\", \"points\": [[-0, -0, x]]}]}",
     "line 1, column 54", "syntax error"},
    {"number overflow", "{\"objects\": [\n {\"type\": \"polygon\", \"points\": [[1e400, 0, 0]]}]}", "line 2, column",
     "number overflow"},
    {"empty file", "", "line 1, column 1", "unexpected end of input"},
    {"trailing garbage", "{} {}", "line 1, column 4", "syntax error"},
    {"top level not an object", "[]", "(top level)", "expected an object, found an array"},
    {"unknown top-level key", R"({"object": []})", "object", "unknown key \"object\""},
    {"documents and objects", R"({"documents": [], "objects": []})", "objects", "not both"},
    {"active out of range", R"({"documents": [{}], "active": 1})", "active", "no document 1"},
    {"active without documents", R"({"objects": [], "active": 0})", "active", "goes with \"documents\""},
    {"unknown version", R"({"version": 2})", "version", "version 1 only"},
    {"unknown document key", R"({"documents": [{"objetcs": []}]})", "documents[0].objetcs", "unknown key"},
    {"duplicate material id", R"({"materials": [{"id": "a"}, {"id": "a"}]})", "materials[1].id", "used twice"},
    {"material name not text", R"({"materials": [{"name": 3}]})", "materials[0].name", "expected a string or null"},
    {"material colour of 3", R"({"materials": [{"colour": [1, 0, 0]}]})", "materials[0].colour", "expected 4 numbers"},
    {"material colour not numbers", R"({"materials": [{"colour": [1, 0, 0, true]}]})", "materials[0].colour[3]",
     "expected a number"},
    {"object not an object", Everything("3"), "objects[0]", "expected an object, found an integer"},
    {"object without type", Everything("{}"), "objects[0]", "needs a \"type\""},
    {"unknown object type name", Everything(R"({"type": "polgon"})"), "objects[0].type", "unknown type \"polgon\""},
    {"type number out of range", Everything(R"({"type": 4294967296})"), "objects[0].type", "out of range"},
    {"misspelt object key", Everything(R"({"type": "null", "chidren": []})"), "objects[0].chidren", "unknown key"},
    {"name not text", Everything(R"({"type": "null", "name": 5})"), "objects[0].name", "expected a string or null"},
    {"short matrix", Everything(R"({"type": "null", "matrix": [1, 2, 3]})"), "objects[0].matrix",
     "array of 12 numbers, found 3"},
    {"matrix element not a number", Everything(R"({"type": "null", "matrix": [0, 0, 0, "one", 0, 0, 0, 1, 0, 0, 0, 1]})"),
     "objects[0].matrix[3]", "\"one\" is no number"},
    {"matrix element null", Everything(R"({"type": "null", "matrix": [0, 0, 0, null, 0, 0, 0, 1, 0, 0, 0, 1]})"),
     "objects[0].matrix[3]", "expected a number, found null"},
    {"float bits in a double field", Everything(R"({"type": "polygon", "points": [[0, "0x7fc00000", 0]]})"),
     "objects[0].points[0][1]", "16 hex digits"},
    {"point of two numbers", Everything(R"({"type": "polygon", "points": [[0, 0, 0], [1, 2]]})"), "objects[0].points[1]",
     "array of 3 numbers"},
    {"points not an array", Everything(R"({"type": "polygon", "points": {}})"), "objects[0].points",
     "expected an array, found an object"},
    {"polygon of five", Everything(R"({"type": "polygon", "polygons": [[0, 1, 2, 3, 4]]})"), "objects[0].polygons[0]",
     "3 point indices"},
    {"polygon index beyond 32 bits", Everything(R"({"type": "polygon", "polygons": [[0, 1, 2147483648]]})"),
     "objects[0].polygons[0][2]", "out of range"},
    {"fractional polygon index", Everything(R"({"type": "polygon", "polygons": [[0, 1.5, 2]]})"),
     "objects[0].polygons[0][1]", "expected an integer, found a fractional number"},
    {"tag without type", Everything(R"({"type": "null", "tags": [{}]})"), "objects[0].tags[0]", "needs a \"type\""},
    {"unknown tag type", Everything(R"({"type": "null", "tags": [{"type": "color", "mode": "point"}]})"),
     "objects[0].tags[0].type", "unknown type \"color\""},
    {"key of another tag kind", Everything(R"({"type": "null", "tags": [{"type": "uvw", "values": []}]})"),
     "objects[0].tags[0].values", "unknown key"},
    {"uvw entry of 11", Everything(R"({"type": "null", "tags": [{"type": "uvw", "entries": [[0,0,0,0,0,0,0,0,0,0,0]]}]})"),
     "objects[0].tags[0].entries[0]", "array of 12 numbers"},
    {"normal value beyond 16 bits", Everything(R"({"type": "null", "tags": [{"type": "normal", "values": [0, 32768]}]})"),
     "objects[0].tags[0].values[1]", "out of range (-32768 to 32767)"},
    {"normal values not whole entries", Everything(R"({"type": "null", "tags": [{"type": "normal", "values": [1, 2, 3]}]})"),
     "objects[0].tags[0].values", "give \"entryCount\""},
    {"normal values against count and size",
     Everything(R"({"type": "null", "tags": [{"type": "normal", "values": [1, 2, 3, 4], "entryCount": 3, "entrySize": 4}]})"),
     "objects[0].tags[0].values", "hold 8 bytes, fewer than entryCount × entrySize = 3 × 4"},
    {"colour without mode", Everything(R"({"type": "null", "tags": [{"type": "colour"}]})"), "objects[0].tags[0]",
     "needs a \"mode\""},
    {"colour mode unknown", Everything(R"({"type": "null", "tags": [{"type": "colour", "mode": "vertex"}]})"),
     "objects[0].tags[0].mode", "\"point\" or \"corner\""},
    {"per-point colours not whole points",
     Everything(R"({"type": "polygon", "points": [[0,0,0],[1,0,0]], "tags": [{"type": "colour", "mode": "point", "values": [1,1,1]}]})"),
     "objects[0].tags[0].values", "found 3, no multiple of 4"},
    {"per-corner colours not whole polygons",
     Everything(R"({"type": "null", "tags": [{"type": "colour", "mode": "corner", "values": [1,1,1,1]}]})"),
     "objects[0].tags[0].values", "no multiple of 16"},
    {"colour as text", Everything(R"({"type": "polygon", "points": [[0,0,0]], "tags": [{"type": "colour", "mode": "point", "values": [1, 1, "red", 1]}]})"),
     "objects[0].tags[0].values[2]", "\"red\" is no number"},
    {"double bits in a float field",
     Everything(R"({"type": "polygon", "points": [[0,0,0]], "tags": [{"type": "colour", "mode": "point", "values": [1, 1, "0x7ff8000000000000", 1]}]})"),
     "objects[0].tags[0].values[2]", "8 hex digits"},
    {"unknown material id",
     Everything(R"({"type": "null"}, {"type": "null"}, {"type": "null", "tags": [{"type": "texture", "material": "green"}]})"),
     "objects[2].tags[0].material", "no material has the id \"green\""},
    {"material index out of range", Everything(R"({"type": "null", "tags": [{"type": "texture", "material": 2}]})"),
     "objects[0].tags[0].material", "no material 2 (the file has 2)"},
    {"restriction not text", Everything(R"({"type": "null", "tags": [{"type": "texture", "restriction": ["Top"]}]})"),
     "objects[0].tags[0].restriction", "expected a string or null"},
    {"settings not a boolean", Everything(R"({"type": "null", "tags": [{"type": "texture", "settings": 0}]})"),
     "objects[0].tags[0].settings", "expected true or false"},
    {"selection element not an index", Everything(R"({"type": "null", "tags": [{"type": "selection", "selection": [0, "1"]}]})"),
     "objects[0].tags[0].selection[1]", "expected an integer, found a string"},
    {"other tag with data", Everything(R"({"type": "null", "tags": [{"type": 777, "values": []}]})"),
     "objects[0].tags[0].values", "unknown key"},
    {"deep in the hierarchy",
     Everything(R"({"type": "null", "children": [{"type": "null"}, {"type": "null", "cache": [{"type": "null", "tags": [{"type": 1.5}]}]}]})"),
     "objects[0].children[1].cache[0].tags[0].type", "expected a type name or number"},
    {"deform cache not a list", Everything(R"({"type": "null", "deformCache": {"type": "null"}})"), "objects[0].deformCache",
     "expected an array"},
    {"key with a line feed", R"({"docum\nts": []})", "[\"docum\\nts\"]", "unknown key \"docum\\nts\""},
    {"key with a space", Everything(R"({"type": "null", "tags": [{"type": "uvw", "my entries": 1}]})"),
     "objects[0].tags[0][\"my entries\"]", "unknown key"},
    {"in a second document", R"({"documents": [{}, {"objects": [{"type": "null", "matrix": 1}]}]})",
     "documents[1].objects[0].matrix", "expected an array"},
};
// clang-format on

class SceneFileErrorTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(SceneFileErrorTest, NamesFilePlaceAndFault) {
    standin::host().Reset();
    standin::Scene& scene = standin::host().scene;
    // Gives the scene something to lose: the checks at the end compare against this document,
    // which a refused load must neither replace as the active one nor fill.
    standin::Document* before = scene.AddDocument(true);
    std::string error;
    // Stops here if the text loads, since the checks below are about a refusal and its message.
    ASSERT_FALSE(standin::LoadSceneText(GetParam().text, "bad.json", scene, nullptr, &error));
    const std::string prefix = "bad.json: " + GetParam().place;
    // A message shorter than the prefix is no problem: substr from 0 returns what there is, and
    // the comparison fails with the full message printed.
    EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
    EXPECT_NE(error.find(GetParam().what), std::string::npos) << error;
    // Matters most for the key with a line feed: the JSON escape decodes to a real line break,
    // which the message has to show escaped again.
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    EXPECT_EQ(scene.Active(), before) << "a bad file changes nothing";
    // Catches objects attached before the fault was met, as could happen in rows whose first
    // objects or first document are good.
    EXPECT_EQ(before->first, nullptr);
}

// Makes one test per row, so a single row can be run by filter, for example
// Files/SceneFileErrorTest.NamesFilePlaceAndFault/empty_file.
INSTANTIATE_TEST_SUITE_P(Files, SceneFileErrorTest, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) {
                             std::string name;
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "per-point colours not whole points" becomes
                             // "per_point_colours_not_whole_points". The cast keeps isalnum
                             // defined for a char with a negative value.
                             for (const char* c = info.param.label; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(SceneFileErrors, NestingDeeperThanAnyStackIsAnErrorNotACrash) {
    standin::host().Reset();
    // The brackets balance, so the text is well-formed JSON and depth is what the parser trips
    // over first.
    const std::string text = std::string(200000, '[') + std::string(200000, ']');
    std::string error;
    EXPECT_FALSE(standin::LoadSceneText(text, "deep.json", standin::host().scene, nullptr, &error));
    // With 64 levels allowed, the 65th bracket is the first refused, and as the text is one line
    // of brackets its column is 65 too. The depth is reported rather than the array at the top
    // level, so the limit acts while the text is still being read.
    EXPECT_EQ(error, "deep.json: line 1, column 65: values nested more than 64 levels deep (only lists of objects may "
                     "nest deeper)");
}

TEST(SceneFileErrors, MissingFileAndDirectoryAreNamed) {
    standin::host().Reset();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vantrel-scenefile-test-dir";
    // Succeeds quietly if an interrupted run left the folder behind.
    std::filesystem::create_directories(dir);
    std::string error;
    const std::string missing = (dir / "missing.json").string();
    EXPECT_FALSE(standin::LoadSceneFile(missing, standin::host().scene, &error));
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test. What follows the fixed words is left open.
    EXPECT_EQ(error.rfind(missing + ": cannot open the file", 0), 0u) << error;
    EXPECT_FALSE(standin::LoadSceneFile(dir.string(), standin::host().scene, &error));
    // Compared in full, which also shows that the second call replaced the message of the first
    // instead of adding to it.
    EXPECT_EQ(error, dir.string() + ": is a directory, not a scene file");
    // Reached even when a check above fails, because EXPECT carries on; an ASSERT there would
    // leave the folder behind.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel_test

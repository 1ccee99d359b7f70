// Deep and wide scenes from scene files through the plug-in: every level or sibling a triangle
// with a texture tag, so that the walk, the assignment lists and the material numbers all grow
// with the scene. Sizes a small machine affords; the million-object cases are in
// benchmarks/scene_bench.cpp.

#include <gtest/gtest.h>

#include <string>

#include "host/plugin_fixture.h"
#include "scene_file.h"
#include "standin.h"

namespace vantrel_test {
namespace {

constexpr int kObjects = 100000;

// Object i: a triangle whose texture tag names material A (even i) or B (odd i).
std::string Triangle(int i) {
    return std::string(R"({"type": "polygon", "points": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], "polygons": [[0, 1, 2]],)") +
           R"( "tags": [{"type": "texture", "material": )" + (i % 2 ? "1" : "0") + "}]";
}

std::string DeepScene(int depth) {
    std::string text = R"({"materials": [{"name": "A"}, {"name": "B"}], "objects": [)";
    for (int i = 0; i < depth; ++i) text += Triangle(i) + R"(, "children": [)";
    for (int i = 0; i < depth; ++i) text += "]}";
    return text + "]}";
}

std::string WideScene(int width) {
    std::string text = R"({"materials": [{"name": "A"}, {"name": "B"}], "objects": [{"type": "null", "children": [)";
    for (int i = 0; i < width; ++i) text += (i ? ", " : "") + Triangle(i) + "}";
    return text + "]}]}";
}

class SceneSizeTest : public PluginTest {
protected:
    // One batch over the scene's first top-level object with its children; A is 1, B is 2.
    VantrelResultRecord ExtractAll(const std::string& text) {
        standin::SceneContents contents;
        std::string error;
        EXPECT_TRUE(standin::LoadSceneText(text, "size.json", scene(), &contents, &error)) << error.substr(0, 300);
        // clang-format off
        EXPECT_EQ(plugin->Begin(0, "0\x1e" "1\x1f" "A\x1e" "2\x1f" "B"), 4);
        // clang-format on
        EXPECT_EQ(Visit(contents.documents.at(0)->first, Identity(), true), 1);
        return Result();
    }
};

// The material of every level below the visited one is its own tag's: the last entry of the list
// it inherits plus its own. The visited object's tags are the caller's to hand in (none here), so
// it has the default.
TEST_F(SceneSizeTest, DeepSceneWithTextureTagsAtEveryLevel) {
    const VantrelResultRecord r = ExtractAll(DeepScene(kObjects));
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.totalPolygons, kObjects);
    ASSERT_EQ(r.materialPolygons, kObjects);
    EXPECT_EQ(r.materialData[0], 0);
    for (int i = 1; i < kObjects; ++i) ASSERT_EQ(r.materialData[i], i % 2 ? 2 : 1) << "level " << i;
    EXPECT_EQ(r.totalPoints, 3 * int64_t{kObjects});
}

TEST_F(SceneSizeTest, WideSceneWithTextureTagsOnEverySibling) {
    const VantrelResultRecord r = ExtractAll(WideScene(kObjects));
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.totalPolygons, kObjects);
    ASSERT_EQ(r.materialPolygons, kObjects);
    for (int i = 0; i < kObjects; ++i) ASSERT_EQ(r.materialData[i], i % 2 ? 2 : 1) << "sibling " << i;
    EXPECT_EQ(r.objectCount, static_cast<uint32_t>(kObjects));
}

}  // namespace
}  // namespace vantrel_test

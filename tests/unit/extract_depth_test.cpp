// A hierarchy 100 000 levels deep with a texture tag on every level. Each level's assignments are
// its parent's followed by its own, so the walk's working memory must grow with the depth, not
// with the sum of the levels' lists (which would be 5 x 10^9 entries here); the library's heap is
// held to a budget far below that and watched (library_heap.h). The material numbers, the world
// matrices composed down the chain and the order of extraction are checked level by level.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "library_heap.h"
#include "library_in_process.h"
#include "standin.h"
#include "vantrel/vantrel.h"

namespace {

constexpr int32_t kLevels = 100000;
constexpr int32_t kPolygonEvery = 10;    // levels between polygon objects; the others are null objects
constexpr int32_t kCapEvery = 1000;      // levels whose second texture tag covers only the "Cap" selection
constexpr int64_t kBytesPerLevel = 512;  // the library's heap budget per level of the hierarchy

int16_t MaterialOfLevel(int32_t level) { return static_cast<int16_t>(10 + level % 3); }

class DeepHierarchy : public library_test::LibraryInProcess {
protected:
    // Level k lies one unit above level k - 1 and carries a texture tag of material "M<k mod 3>";
    // every kCapEvery-th level adds a second one, of the next material, for its "Cap" selection
    // (polygon 1). Answers the root, level 0.
    standin::Object* BuildChain() {
        standin::Scene& s = standin::host().scene;
        standin::Material* materials[3] = {s.NewMaterial(std::string("M0")), s.NewMaterial(std::string("M1")),
                                           s.NewMaterial(std::string("M2"))};
        standin::Object* root = nullptr;
        standin::Object* parent = nullptr;
        for (int32_t level = 0; level < kLevels; ++level) {
            standin::Object* o = level % kPolygonEvery == 0 ? s.NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                                                                 {{0, 1, 2, 2}, {0, 2, 1, 1}})
                                                            : s.NewObject(standin::type::NullObject);
            o->local.v[2] = 1;
            s.AddTextureTag(o, materials[level % 3], std::nullopt);
            if (level % kCapEvery == 0) {
                s.AddTextureTag(o, materials[(level + 1) % 3], std::string("Cap"));
                s.AddSelectionTag(o, std::string("Cap"), std::vector<int32_t>{1});
            }
            if (parent == nullptr) root = o;
            else s.AddChild(parent, o);
            parent = o;
        }
        return root;
    }
};

TEST_F(DeepHierarchy, AssignmentsCostMemoryInStepWithTheDepth) {
    void* script = standin::host().Wrap(BuildChain());
    const double identity[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    // clang-format off
    ASSERT_EQ(Vantrel_Begin(0, "0\x1e" "10\x1fM0\x1e" "11\x1fM1\x1e" "12\x1fM2"), 4);
    // clang-format on
    {
        const library_heap::Armed armed({0, false, kBytesPerLevel * kLevels});
        ASSERT_EQ(Vantrel_Visit(script, identity, 1, "5"), 1);
    }
    const library_heap::Counts heap = library_heap::Seen();
    VantrelResultRecord r;
    ASSERT_EQ(Vantrel_Result(&r), 1);
    ASSERT_EQ(r.status, 0u) << "the library's heap reached " << heap.peakBytes << " bytes";
    EXPECT_LE(heap.peakBytes, kBytesPerLevel * kLevels);
    EXPECT_LE(heap.allocations, 2 * int64_t{kLevels}) << "no allocation per entry of an inherited list";
    EXPECT_EQ(heap.liveBytes, 0) << "the walk gives back all it took";

    const int32_t polygonObjects = kLevels / kPolygonEvery;
    ASSERT_EQ(r.objectCount, static_cast<uint32_t>(polygonObjects));
    ASSERT_EQ(r.totalPolygons, 2 * int64_t{polygonObjects});
    ASSERT_EQ(r.materialPolygons, r.totalPolygons);
    EXPECT_EQ(r.defaultUsed, 0u);
    for (int32_t i = 0; i < polygonObjects; ++i) {
        const int32_t level = i * kPolygonEvery;
        // The root's own tags are not read: the caller's "5" stands for them.
        const int16_t whole = level == 0 ? int16_t{5} : MaterialOfLevel(level);
        const int16_t cap = level == 0 || level % kCapEvery != 0 ? whole : MaterialOfLevel(level + 1);
        ASSERT_EQ(r.materialData[2 * i], whole) << "level " << level;
        ASSERT_EQ(r.materialData[2 * i + 1], cap) << "level " << level;
        ASSERT_EQ(r.positionData[9 * i + 2], static_cast<float>(level)) << "level " << level;
    }
}

}  // namespace

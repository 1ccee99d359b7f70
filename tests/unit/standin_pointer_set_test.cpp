// The scene's index of its nodes: a set of addresses that must stay exact through growth and
// through erasing (which moves later entries back into the hole), or the host would take a
// handle of the scene for a stranger, or a stranger for one of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "pointer_set.h"
#include "standin.h"

namespace vantrel_test {
namespace {

const void* Address(uint64_t n) { return reinterpret_cast<const void*>(uintptr_t{0x10000} + 16 * n); }

TEST(StandinPointerSet, AgreesWithAnOrderedSetThroughInsertsAndErases) {
    std::mt19937_64 random(19);
    for (const uint64_t range : {uint64_t{40}, uint64_t{5000}, uint64_t{1} << 40}) {
        standin::PointerSet set;
        std::set<const void*> oracle;
        for (int step = 0; step < 200000; ++step) {
            const void* p = Address(random() % range);
            const int what = static_cast<int>(random() % 3);
            if (what == 0) {
                EXPECT_EQ(set.Insert(p), oracle.insert(p).second);
            } else if (what == 1) {
                set.Erase(p);
                oracle.erase(p);
            } else {
                ASSERT_EQ(set.Contains(p), oracle.count(p) == 1) << "range " << range << ", step " << step;
            }
            ASSERT_EQ(set.Size(), oracle.size());
        }
        for (const void* p : oracle) ASSERT_TRUE(set.Contains(p));
    }
    standin::PointerSet empty;
    EXPECT_FALSE(empty.Contains(nullptr));
    EXPECT_FALSE(empty.Contains(Address(1)));
    empty.Erase(Address(1));
    EXPECT_EQ(empty.Size(), 0u);
}

// Rolling a scene back takes the later nodes out of the index and leaves the earlier ones.
TEST(StandinPointerSet, RollBackForgetsOnlyWhatCameAfterTheMark) {
    standin::Scene scene;
    standin::Document* document = scene.AddDocument(true);
    std::vector<standin::Object*> kept;
    for (int i = 0; i < 1000; ++i) {
        kept.push_back(scene.NewObject(standin::type::NullObject));
        scene.AddTop(document, kept.back());
    }
    const standin::Scene::Checkpoint mark = scene.Mark();
    std::vector<const void*> dropped;
    for (int i = 0; i < 3000; ++i) dropped.push_back(scene.NewObject(standin::type::NullObject));
    scene.AddDocument(true);
    scene.RollBack(mark);
    for (const standin::Object* o : kept) ASSERT_TRUE(scene.Owns(o));
    for (const void* o : dropped) ASSERT_FALSE(scene.Owns(o));
    EXPECT_EQ(scene.Active(), document);
    EXPECT_FALSE(scene.OwnsDocument(nullptr));
    EXPECT_EQ(scene.Mark().nodes, mark.nodes);
}

}  // namespace
}  // namespace vantrel_test

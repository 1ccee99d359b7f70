// The scene's node storage: nodes live in chunks, and the scene knows its own handles by the
// chunk an address falls in. That must stay exact across chunk boundaries, node kinds, roll-backs
// and clearing, or the host would take a handle of the scene for a stranger, or a stranger for
// one of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "standin.h"

namespace vantrel_test {
namespace {

const void* Offset(const void* p, std::ptrdiff_t bytes) { return static_cast<const char*>(p) + bytes; }

// Enough nodes of each kind, made by turns, to fill several chunks of each pool.
struct MixedScene {
    standin::Scene scene;
    std::vector<standin::Object*> objects;
    std::vector<standin::Tag*> tags;
    std::vector<standin::Material*> materials;
    explicit MixedScene(int count) {
        standin::Document* document = scene.AddDocument(true);
        for (int i = 0; i < count; ++i) {
            objects.push_back(scene.NewObject(standin::type::NullObject, "o" + std::to_string(i)));
            scene.AddTop(document, objects.back());
            tags.push_back(scene.AddTag(objects.back(), standin::type::TextureTag));
            if (i % 3 == 0) materials.push_back(scene.NewMaterial("m"));
        }
    }
};

TEST(StandinNodePool, EveryNodeIsOwnedAndNothingBetweenThem) {
    MixedScene m(5000);
    for (const standin::Object* o : m.objects) {
        ASSERT_TRUE(m.scene.Owns(o));
        ASSERT_FALSE(m.scene.Owns(Offset(o, 8)));   // inside a node
        ASSERT_FALSE(m.scene.Owns(Offset(o, -8)));  // inside the node before, or before the chunk
    }
    for (const standin::Tag* t : m.tags) ASSERT_TRUE(m.scene.Owns(t));
    for (const standin::Material* x : m.materials) ASSERT_TRUE(m.scene.Owns(x));
    // Nodes stay where they were made: the first ones still hold what was put in them.
    EXPECT_EQ(m.objects.front()->name, "o0");
    EXPECT_EQ(m.objects.back()->name, "o4999");
    EXPECT_EQ(m.objects.front()->firstTag, m.tags.front());
    // One past the last node made is room of the pool, but no node.
    EXPECT_FALSE(m.scene.Owns(m.objects.back() + 1));
    EXPECT_FALSE(m.scene.Owns(m.tags.back() + 1));
    EXPECT_FALSE(m.scene.Owns(nullptr));
    int stranger = 0;
    EXPECT_FALSE(m.scene.Owns(&stranger));
}

// Rolling a scene back takes the later nodes away and leaves the earlier ones.
TEST(StandinNodePool, RollBackForgetsOnlyWhatCameAfterTheMark) {
    standin::Scene scene;
    standin::Document* document = scene.AddDocument(true);
    std::vector<standin::Object*> kept;
    for (int i = 0; i < 1000; ++i) {
        kept.push_back(scene.NewObject(standin::type::NullObject));
        scene.AddTop(document, kept.back());
    }
    const standin::Scene::Checkpoint mark = scene.Mark();
    std::vector<const void*> dropped;
    for (int i = 0; i < 3000; ++i) {
        standin::Object* o = scene.NewObject(standin::type::NullObject);
        dropped.push_back(o);
        dropped.push_back(scene.AddTag(o, standin::type::UvwTag));
        if (i % 100 == 0) dropped.push_back(scene.NewMaterial("late"));
    }
    scene.AddDocument(true);
    scene.RollBack(mark);
    for (const standin::Object* o : kept) ASSERT_TRUE(scene.Owns(o));
    for (const void* o : dropped) ASSERT_FALSE(scene.Owns(o));
    EXPECT_EQ(scene.Active(), document);
    EXPECT_FALSE(scene.OwnsDocument(nullptr));
    EXPECT_EQ(scene.Mark().nodes, mark.nodes);

    // What is made next takes the room of what was taken away, and is owned again.
    standin::Object* again = scene.NewObject(standin::type::PolygonObject);
    EXPECT_EQ(static_cast<const void*>(again), dropped.front());
    EXPECT_TRUE(scene.Owns(again));
    EXPECT_FALSE(scene.Owns(dropped[2]));
    EXPECT_EQ(again->type, standin::type::PolygonObject);
    EXPECT_EQ(again->down, nullptr);
}

// A chain built after the mark and rolled back leaves no end behind: a chain started again at
// the same address is built from its own first node, not onto a node that is gone.
TEST(StandinNodePool, RollBackForgetsTheEndsOfLaterChains) {
    standin::Scene scene;
    standin::Document* document = scene.AddDocument(true);
    const standin::Scene::Checkpoint mark = scene.Mark();
    std::vector<standin::Object*> gone;
    for (int i = 0; i < 3; ++i) {
        gone.push_back(scene.NewObject(standin::type::NullObject));
        scene.AddTop(document, gone.back());
    }
    scene.RollBack(mark);
    document->first = nullptr;

    standin::Object* first = scene.NewObject(standin::type::NullObject);
    standin::Object* second = scene.NewObject(standin::type::NullObject);
    ASSERT_EQ(first, gone[0]);
    scene.AddTop(document, first);
    scene.AddTop(document, second);
    EXPECT_EQ(document->first, first);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->next, nullptr);
}

TEST(StandinNodePool, ClearForgetsEveryNode) {
    MixedScene m(300);
    m.scene.Clear();
    for (const standin::Object* o : m.objects) ASSERT_FALSE(m.scene.Owns(o));
    for (const standin::Tag* t : m.tags) ASSERT_FALSE(m.scene.Owns(t));
    EXPECT_EQ(m.scene.Mark().nodes, 0u);
    standin::Object* fresh = m.scene.NewObject(standin::type::NullObject);
    EXPECT_TRUE(m.scene.Owns(fresh));
}

}  // namespace
}  // namespace vantrel_test

// The scene's node storage: nodes live in chunks, and the scene knows its own handles by the
// chunk an address falls in. That must stay exact across chunk boundaries, node kinds, roll-backs
// and clearing, or the host would take a handle of the scene for a stranger, or a stranger for
// one of its own.

#include <gtest/gtest.h>

#include <array>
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

// A pool used as a stack (the scene reader's levels): the last node is the one made last, also
// right after a chunk boundary and after nodes are taken away across one; nodes keep their
// places; the large chunks (2 MiB and more, on huge pages) are given back as they were taken.
TEST(StandinNodePool, BackIsTheLastNodeAcrossChunks) {
    struct Big {
        int64_t index;
        std::array<char, 248> room;
    };
    standin::NodePool<Big> pool;
    std::vector<const Big*> made;
    for (int64_t i = 0; i < 20000; ++i) {
        made.push_back(pool.Make(Big{i, {}}).first);
        ASSERT_EQ(&pool.Back(), made.back());
    }
    ASSERT_GE(pool.Chunks().back().capacity * sizeof(Big), size_t{1} << 21);
    // Down to each chunk's first node and one below it, then up again.
    for (const auto& chunk : std::vector(pool.Chunks().rbegin(), pool.Chunks().rend())) {
        for (const size_t size : {chunk.first + 1, chunk.first}) {
            if (size == 0) continue;
            pool.Truncate(size);
            ASSERT_EQ(&pool.Back(), made[size - 1]);
            ASSERT_EQ(pool.Back().index, static_cast<int64_t>(size - 1));
        }
        const Big* again = pool.Make(Big{-1, {}}).first;
        EXPECT_EQ(again, made[pool.Size() - 1]);
        EXPECT_EQ(&pool.Back(), again);
        pool.Truncate(pool.Size() - 1);
    }
    pool.Release();
    EXPECT_EQ(pool.Size(), 0u);
    const Big* first = pool.Make(Big{7, {}}).first;
    EXPECT_EQ(&pool.Back(), first);
}

}  // namespace
}  // namespace vantrel_test

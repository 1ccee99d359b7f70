// Allocation failing: the n-th allocation of a batch fails, for n = 1, 2, ... until the batch no
// longer allocates that many times, once for the library's own heap and once for the host's
// Realloc. Every failure must end as the out-of-memory bit, never as a crash, a leak, a text left
// unreleased or a batch that reads as complete. The library's heap is told apart from the
// stand-in host's (library_heap.h), so that every failure counted here is the library's.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "library_heap.h"
#include "library_in_process.h"
#include "standin.h"
#include "vantrel/vantrel.h"

namespace {

constexpr const char* kLongMaterial = "Red lacquer, glossy finish";  // beyond any short-string buffer
constexpr const char* kLongSelection = "Side panels left and right";

class HeapFailure : public library_test::LibraryInProcess {
protected:
    enum class Failing { LibraryHeap, HostRealloc };

    // A parent with a texture tag, a child with per-corner colours and selections, and a grandchild:
    // the batch allocates the material table, assignment lists, selection names, host texts' bytes,
    // the walk's stack, the colour work table and every output array.
    void* BuildScene() {
        standin::Scene& s = standin::host().scene;
        auto* parent = s.NewObject(standin::type::NullObject, std::string("Parent"));
        auto* child = s.NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}, {0, 2, 3, 3}});
        auto* grandchild = s.NewPolygonObject({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {{0, 1, 2, 2}});
        s.AddChild(parent, child);
        s.AddChild(child, grandchild);
        s.AddTextureTag(parent, s.NewMaterial(std::string(kLongMaterial)), std::string("Top, ") + kLongSelection);
        s.AddSelectionTag(child, std::string("Top"), std::vector<int32_t>{1});
        s.AddSelectionTag(child, std::string(kLongSelection), std::vector<int32_t>{0});
        s.AddColourTag(child, false, std::vector<float>(32, 0.5f));
        s.AddNormalTag(child, std::vector<int16_t>(24, 100), 2, 24);
        return standin::host().Wrap(parent);
    }

    // A fresh batch of every channel over the scene, with the n-th allocation of `failing` made to
    // fail (none for 0). Answers the status, or nothing when the batch made fewer than n.
    std::optional<uint32_t> RunBatch(void* script, Failing failing, int64_t n) {
        const double identity[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        // clang-format off
        const std::string table = std::string("1\x1e" "2\x1f") + kLongMaterial;
        // clang-format on
        const std::string assignments = std::string("3\x1f") + kLongSelection + ";Top";
        Vantrel_Release();
        standin::Host& h = standin::host();
        const int64_t reallocsBefore = h.Alloc().reallocCalls;
        if (failing == Failing::HostRealloc && n > 0) h.FailReallocAt(n);
        library_heap::Arm({failing == Failing::LibraryHeap ? n : 0});
        Vantrel_Begin(VANTREL_REQUEST_UVS | VANTREL_REQUEST_NORMALS | VANTREL_REQUEST_COLOURS, table.c_str());
        const int32_t code = Vantrel_Visit(script, identity, 1, assignments.c_str());
        library_heap::Disarm();
        h.ClearFaults();
        EXPECT_EQ(code, 1);
        VantrelResultRecord r;
        EXPECT_EQ(Vantrel_Result(&r), 1);
        EXPECT_EQ(h.LiveTexts(), 0) << "allocation " << n;
        reallocs = h.Alloc().reallocCalls - reallocsBefore;
        const bool failed = failing == Failing::LibraryHeap ? library_heap::Seen().failed > 0 : reallocs >= n;
        if (n > 0 && !failed) return std::nullopt;
        return r.status;
    }

    // Fails the 1st, 2nd, ... allocation in turn until the batch makes fewer; each must end as the
    // out-of-memory bit alone. Answers how many allocations were failed.
    int64_t SweepFailures(void* script, Failing failing) {
        int64_t n = 1;
        for (; n < 100000; ++n) {
            const std::optional<uint32_t> status = RunBatch(script, failing, n);
            if (!status) break;
            EXPECT_EQ(*status, static_cast<uint32_t>(VANTREL_STATUS_OUT_OF_MEMORY)) << "allocation " << n;
        }
        return n - 1;
    }

    int64_t reallocs = 0;  // host Realloc calls of the last batch
};

TEST_F(HeapFailure, EveryFailedAllocationEndsAsOutOfMemory) {
    void* script = BuildScene();
    ASSERT_EQ(RunBatch(script, Failing::LibraryHeap, 0), 0u) << "the scene extracts cleanly without faults";
    const int64_t libraryAllocations = library_heap::Seen().allocations;
    EXPECT_EQ(SweepFailures(script, Failing::LibraryHeap), libraryAllocations);
    EXPECT_GT(libraryAllocations, 10) << "the batch allocates on the library's heap many times";

    ASSERT_EQ(RunBatch(script, Failing::HostRealloc, 0), 0u);
    const int64_t growths = reallocs;
    EXPECT_EQ(SweepFailures(script, Failing::HostRealloc), growths);
    EXPECT_GE(growths, 7) << "every output array grows";
}

TEST_F(HeapFailure, NoColourWorkTableGivesWhiteAndOutOfMemory) {
    standin::Scene& s = standin::host().scene;
    auto* object = s.NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}});
    s.AddColourTag(object, false, std::vector<float>(16, 0.25f));
    void* script = standin::host().Wrap(object);
    const double identity[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    Vantrel_Begin(VANTREL_REQUEST_COLOURS, nullptr);
    {
        // The per-corner work table is the one allocation that may answer null.
        const library_heap::Armed armed({1, true});
        ASSERT_EQ(Vantrel_Visit(script, identity, 0, nullptr), 1);
    }
    ASSERT_EQ(library_heap::Seen().failed, 1);
    VantrelResultRecord r;
    ASSERT_EQ(Vantrel_Result(&r), 1);
    EXPECT_EQ(r.status, static_cast<uint32_t>(VANTREL_STATUS_OUT_OF_MEMORY));
    EXPECT_EQ(r.objectCount, 1u);
    EXPECT_EQ(r.totalPolygons, 0) << "the object stops after its colours";
    ASSERT_NE(r.colourData, nullptr);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(r.colourData[i], 1.0f) << i;
}

}  // namespace

// The heap failing: the n-th allocation of a call fails, for n = 1, 2, ... until the call no longer
// allocates that many times. Every failure must end as the out-of-memory bit, never as a crash, a
// leak or a text left unreleased. This executable links the library's objects, so replacing the
// global allocation functions here reaches the library's allocations (and the stand-in host's,
// whose failures reach the library as the same exception).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "standin.h"
#include "vantrel/vantrel.h"

namespace {

struct HeapFaults {
    bool armed = false;
    int64_t failAt = 0;  // the allocation, counted from arming, that fails
    int64_t count = 0;
    bool failedOne = false;
    bool nothrowOnly = false;  // count only the allocations that answer null instead of throwing
};
HeapFaults g_faults;

bool ShouldFail(bool nothrow) {
    if (!g_faults.armed || (g_faults.nothrowOnly && !nothrow)) return false;
    if (++g_faults.count != g_faults.failAt) return false;
    g_faults.failedOne = true;
    return true;
}

void* Allocate(std::size_t bytes, bool nothrow) {
    if (ShouldFail(nothrow)) return nullptr;
    return std::malloc(bytes != 0 ? bytes : 1);
}

}  // namespace

void* operator new(std::size_t bytes) {
    if (void* p = Allocate(bytes, false)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return Allocate(bytes, true); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return Allocate(bytes, true); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using standin::Polygon;
using standin::Vec3;

class HeapFailure : public ::testing::Test {
protected:
    void SetUp() override {
        standin::host().Reset();
        ASSERT_EQ(c4d_main(1, standin::host().InterfaceRecord(), nullptr, standin::host().LibraryPath()), 1);
    }
    void TearDown() override {
        g_faults = {};
        Vantrel_Release();
        c4d_main(3, nullptr, nullptr, nullptr);
        EXPECT_EQ(standin::host().Alloc().liveBlocks, 0);
        EXPECT_EQ(standin::host().LiveTexts(), 0);
        EXPECT_FALSE(standin::host().ScriptCounters().lockHeld);
    }

    // A parent with a texture tag and a child with per-corner colours and a selection: the visit
    // allocates assignment lists, selection names, the walk's stack and the colour work table.
    void* BuildScene() {
        standin::Scene& s = standin::host().scene;
        auto* parent = s.NewObject(standin::type::NullObject, std::string("Parent"));
        auto* child = s.NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}, {0, 2, 3, 3}});
        s.AddChild(parent, child);
        s.AddTextureTag(parent, s.NewMaterial(std::string("Red")), std::string("Top, Side"));
        s.AddSelectionTag(child, std::string("Top"), std::vector<int32_t>{1});
        std::vector<float> corners(32, 0.5f);
        s.AddColourTag(child, false, corners);
        return standin::host().Wrap(parent);
    }

    uint32_t RunBatch(void* script, int64_t failAt) {
        const double identity[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        g_faults = {true, failAt, 0, false};
        Vantrel_Begin(VANTREL_REQUEST_COLOURS, "1\x1e" "2\x1fRed");
        const int32_t code = Vantrel_Visit(script, identity, 1, "3\x1f" "Side;Top");
        g_faults.armed = false;
        EXPECT_EQ(code, 1);
        VantrelResultRecord r;
        EXPECT_EQ(Vantrel_Result(&r), 1);
        return r.status;
    }
};

TEST_F(HeapFailure, EveryFailedAllocationEndsAsOutOfMemory) {
    void* script = BuildScene();
    ASSERT_EQ(RunBatch(script, 0), 0u) << "the scene extracts cleanly without faults";
    int64_t n = 1, outOfMemory = 0;
    for (;; ++n) {
        const uint32_t status = RunBatch(script, n);
        if (!g_faults.failedOne) {
            EXPECT_EQ(status, 0u);
            break;
        }
        // A failure inside the host's own text conversion is no error of the batch: that text
        // reads as empty. Every other failure is the library's and must show as the bit.
        EXPECT_TRUE(status == 0u || status == VANTREL_STATUS_OUT_OF_MEMORY) << "allocation " << n << ": " << status;
        if (status != 0u) ++outOfMemory;
        EXPECT_EQ(standin::host().LiveTexts(), 0) << "allocation " << n;
    }
    EXPECT_GT(outOfMemory, 5) << "the batch allocates on the library's heap several times";
}

TEST_F(HeapFailure, NoColourWorkTableGivesWhiteAndOutOfMemory) {
    standin::Scene& s = standin::host().scene;
    auto* object = s.NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}});
    s.AddColourTag(object, false, std::vector<float>(16, 0.25f));
    void* script = standin::host().Wrap(object);
    const double identity[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(Vantrel_Visit(script, identity, 0, nullptr), 1);  // the interpreter handle is cached now
    Vantrel_Begin(VANTREL_REQUEST_COLOURS, nullptr);
    g_faults = {true, 1, 0, false, true};  // the per-corner work table is the one that may answer null
    ASSERT_EQ(Vantrel_Visit(script, identity, 0, nullptr), 1);
    g_faults.armed = false;
    ASSERT_TRUE(g_faults.failedOne);
    VantrelResultRecord r;
    ASSERT_EQ(Vantrel_Result(&r), 1);
    EXPECT_EQ(r.status, static_cast<uint32_t>(VANTREL_STATUS_OUT_OF_MEMORY));
    EXPECT_EQ(r.objectCount, 1u);
    EXPECT_EQ(r.totalPolygons, 0) << "the object stops after its colours";
    ASSERT_NE(r.colourData, nullptr);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(r.colourData[i], 1.0f) << i;
}

}  // namespace

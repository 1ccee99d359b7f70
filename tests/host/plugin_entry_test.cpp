// c4d_main as the host drives it: load with its version and path checks, start, the balancing end,
// the answers to the other actions, missing host tables, and every export before the first load.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "host/plugin_fixture.h"

namespace vantrel_test {
namespace {

using standin::Fn;
using standin::Polygon;
using standin::Vec3;

// The action numbers of c4d_main that these tests drive by name. Load and end are counted against
// each other: the end that balances the first load is the one that frees.
constexpr int32_t kLoad = 1, kStart = 2, kEnd = 3;

// Each test drives load and end itself and leaves them balanced.
class PluginEntryTest : public PluginTest {
protected:
    // Set in the constructor because GoogleTest runs that before SetUp, where the flag has to be
    // known already.
    PluginEntryTest() { loadOnSetUp = false; }

    standin::Host& h() { return standin::host(); }
    // Passes the record and path as they are, null included, which plugin->Load() leaves no room
    // for.
    int32_t LoadWith(void* record, void* path) { return plugin->Main(kLoad, record, nullptr, path); }

    int64_t TotalHostCalls() const {
        int64_t total = 0;
        // Relies on Fn running from 0 to Count without gaps. A total of 0 shows that the host was
        // not called through any function the enumeration lists.
        for (int f = 0; f < static_cast<int>(Fn::Count); ++f) total += standin::host().Calls(static_cast<Fn>(f));
        return total;
    }

    // A quad the batch can extract: every array that extraction fills gets a block.
    standin::Object* Quad() {
        return scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}});
    }
    // The ASSERTs return from this helper alone, so a failure here is reported but the calling
    // test goes on.
    void FillBatch() {
        ASSERT_EQ(plugin->Begin(0, nullptr), 4);
        ASSERT_EQ(Visit(Quad(), Identity()), 1);
        ASSERT_EQ(Result().totalPoints, 4);
    }
};

TEST_F(PluginEntryTest, ExportsTheFrameworkRecord) {
    ASSERT_NE(plugin->g_maxon, nullptr);
    int32_t framework = 0, interfaceVersion = 0;
    // Copied out with memcpy, because the export is plain bytes and reading it through an int32_t
    // pointer would break the aliasing rules.
    std::memcpy(&framework, plugin->g_maxon, 4);
    std::memcpy(&interfaceVersion, plugin->g_maxon + 4, 4);
    EXPECT_EQ(framework, 2026000);
    EXPECT_EQ(interfaceVersion, 2026100);
    for (int i = 8; i < 64; ++i) EXPECT_EQ(plugin->g_maxon[i], 0) << "byte " << i;
}

class PluginLoadVersionTest : public PluginEntryTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(PluginLoadVersionTest, AcceptsFromVersion2026100) {
    const int32_t version = GetParam();
    h().SetVersion(version);
    // The limit is a signed comparison: 2026099 is refused, 2026100 accepted, and -1, which would
    // be huge as an unsigned number, is refused as well.
    const int32_t expected = version >= 2026100 ? 1 : -3;
    EXPECT_EQ(plugin->Load(), expected);
    EXPECT_EQ(h().LivePaths(), expected == 1 ? 1 : 0) << "a refused load keeps no path";
    EXPECT_EQ(h().Alloc().liveBlocks, expected == 1 ? 1 : 0);
    // An end is answered with 1 after a refused load too.
    EXPECT_EQ(plugin->End(), 1);
}

// Both sides of the limit, then the extremes and zero.
INSTANTIATE_TEST_SUITE_P(Versions, PluginLoadVersionTest,
                         ::testing::Values(2026099, 2026100, 2026101, std::numeric_limits<int32_t>::max(), 0, -1,
                                           std::numeric_limits<int32_t>::min()));

TEST_F(PluginEntryTest, LoadKeepsACopyOfTheLibraryPathInAnEightByteHolder) {
    h().SetLibraryPathText("/plugins/vantrel-under-test");
    ASSERT_EQ(plugin->Load(), 1);
    // The load makes a single request, the 8-byte holder; the path inside it is set up and copied
    // through the path functions, not allocated here.
    ASSERT_EQ(h().Alloc().requestBytes.size(), 1u);
    EXPECT_EQ(h().Alloc().requestBytes[0], 8);
    EXPECT_EQ(h().LivePaths(), 1);
    EXPECT_EQ(h().Calls(Fn::PathInit), 1);
    EXPECT_EQ(h().Calls(Fn::PathCopy), 1);
    EXPECT_TRUE(h().DebugLines().empty()) << "nothing is missing";

    ASSERT_EQ(plugin->Message(1, nullptr), 1);  // the resource set-up starts from the kept path
    EXPECT_NE(h().LastInitResourcesHolder(), nullptr);
    EXPECT_EQ(h().LastInitResourcesPathText(), "/plugins/vantrel-under-test");

    EXPECT_EQ(plugin->End(), 1);
    EXPECT_EQ(h().Calls(Fn::PathFree), 1);
    EXPECT_EQ(h().LivePaths(), 0);
    EXPECT_EQ(h().Alloc().liveBlocks, 0) << "the holder itself goes back with Free after PathFree";
    EXPECT_EQ(h().BadPathUses(), 0);
}

TEST_F(PluginEntryTest, NullPathIsRefused) {
    EXPECT_EQ(LoadWith(h().InterfaceRecord(), nullptr), -3);
    EXPECT_EQ(h().LivePaths(), 0);
    // The refusal comes before the holder is requested, so there is nothing to undo.
    EXPECT_EQ(h().Alloc().reallocCalls, 0);
    EXPECT_EQ(plugin->End(), 1);
}

TEST_F(PluginEntryTest, NullInterfaceRecordIsRefusedWithoutReadingIt) {
    EXPECT_EQ(LoadWith(nullptr, h().LibraryPath()), -3);
    EXPECT_EQ(TotalHostCalls(), 0);
    // Without tables the batch still works and nothing reaches the host.
    EXPECT_EQ(plugin->Begin(7, "1"), 4);
    // The visit fails with its answer alone, and the status stays 0.
    EXPECT_EQ(Visit(Quad(), Identity()), -1);
    EXPECT_EQ(Result().status, 0u);
    EXPECT_EQ(plugin->End(), 1);
    EXPECT_EQ(TotalHostCalls(), 0);
}

TEST_F(PluginEntryTest, OnlyTheFirstLoadSetsUpAndOnlyTheBalancingEndFrees) {
    ASSERT_EQ(plugin->Load(), 1);
    FillBatch();
    // The path holder together with the arrays of the batch; both have to survive the second load
    // and its end.
    const int64_t blocks = h().Alloc().liveBlocks;

    // Two traps for a second load that did its work again: this version would make it answer -3,
    // and the missing table would add a debug line.
    h().SetVersion(2026099);  // a second load checks nothing and sets up nothing
    h().SetTableMissing(20, true);
    EXPECT_EQ(plugin->Load(), 1);
    EXPECT_EQ(h().Calls(Fn::PathInit), 1);
    EXPECT_TRUE(h().DebugLines().empty());
    EXPECT_EQ(h().Alloc().liveBlocks, blocks);

    EXPECT_EQ(plugin->End(), 1);
    EXPECT_EQ(h().Alloc().liveBlocks, blocks) << "the end of the second load frees nothing";
    EXPECT_EQ(h().LivePaths(), 1);
    // The batch can still be read after the first of the two ends.
    EXPECT_EQ(Result().totalPoints, 4);

    EXPECT_EQ(plugin->End(), 1);
    EXPECT_EQ(h().Alloc().liveBlocks, 0);
    EXPECT_EQ(h().LivePaths(), 0);
}

TEST_F(PluginEntryTest, BalancingEndReleasesTheBatch) {
    ASSERT_EQ(plugin->Load(), 1);
    EXPECT_EQ(plugin->Start(), 1);
    FillBatch();
    EXPECT_EQ(plugin->End(), 1);
    EXPECT_EQ(h().Alloc().liveBlocks, 0);
    EXPECT_EQ(h().FreeResourcesCalls(), 0) << "no resources were set up";
    // Result still answers after the end, with an empty record and null pointers instead of the
    // arrays just freed.
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.totalPoints, 0);
    EXPECT_EQ(r.positionData, nullptr);
}

TEST_F(PluginEntryTest, UnloadWithoutReleaseGivesTheArraysBack) {
    h().FailReallocAt(1);  // no path holder, so that only the batch holds blocks
    ASSERT_EQ(plugin->Load(), 1);
    EXPECT_EQ(h().LivePaths(), 0) << "holder allocation failed: no path kept";
    EXPECT_EQ(h().Calls(Fn::PathInit), 0);
    FillBatch();
    // Without blocks to give back, the checks after the unload would pass for no reason.
    ASSERT_GT(h().Alloc().liveBlocks, 0);
    plugin.reset();  // unloaded without Vantrel_Release or the end action
    EXPECT_EQ(h().Alloc().liveBlocks, 0);
    EXPECT_EQ(h().Alloc().badFrees, 0);
}

TEST_F(PluginEntryTest, FailedHolderAllocationStillLoadsAndResourcesGetNoPath) {
    // The first request of the session is the path holder. Its failure does not fail the load; the
    // plug-in goes on without a path.
    h().FailReallocAt(1);
    ASSERT_EQ(plugin->Load(), 1);
    EXPECT_EQ(plugin->Message(1, nullptr), 1);
    EXPECT_EQ(h().LastInitResourcesHolder(), nullptr);
    EXPECT_EQ(plugin->End(), 1);
    // There is no holder, so neither the path nor a block goes back, while the resources that were
    // set up are still freed once.
    EXPECT_EQ(h().Calls(Fn::PathFree), 0);
    EXPECT_EQ(h().Calls(Fn::Free), 0);
    EXPECT_EQ(h().FreeResourcesCalls(), 1);
}

TEST_F(PluginEntryTest, AnswersTheOtherActions) {
    struct Case {
        int32_t action, answer;
    };
    // clang-format off
    const Case cases[] = {{4, 5}, {kStart, 1}, {0, -1}, {5, -1}, {7, -1}, {8, -1}, {-1, -1},
                          {std::numeric_limits<int32_t>::min(), -1}, {std::numeric_limits<int32_t>::max(), -1}};
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(plugin->Main(c.action, nullptr, nullptr, nullptr), c.answer) << c.action;
    // The same answers are expected before and after the load: none of these actions depends on
    // the host.
    ASSERT_EQ(plugin->Load(), 1);
    for (const Case& c : cases) EXPECT_EQ(plugin->Main(c.action, nullptr, nullptr, nullptr), c.answer) << c.action;
    // Load is the only action here that allocates, and the single end below still balances it, so
    // the other actions did not change the load count.
    EXPECT_EQ(h().Calls(Fn::Realloc), 1) << "only the load allocated";
    EXPECT_EQ(plugin->End(), 1);
}

TEST_F(PluginEntryTest, ReportsEachMissingTableOnOneLineAndCarriesOn) {
    for (int table : {2, 11, 20, 36}) h().SetTableMissing(table, true);
    ASSERT_EQ(plugin->Load(), 1);
    ASSERT_EQ(h().DebugLines().size(), 4u);
    for (const std::string& line : h().DebugLines()) {
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    EXPECT_EQ(h().LivePaths(), 1);

    scene().AddDocument();  // the document table is missing: there is no active document
    // Filled with a value that is not null, so that the check below shows the call wrote null
    // itself; the 7s serve the same end.
    void* first = &first;
    int32_t count = 7, points = 7, polygons = 7;
    EXPECT_EQ(plugin->Document(&first, &count, &points, &polygons), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(plugin->End(), 1);
}

TEST_F(PluginEntryTest, WithoutTheSystemTableNothingIsAllocatedAndNothingCrashes) {
    h().SetTableMissing(0, true);
    ASSERT_EQ(plugin->Load(), 1);
    EXPECT_TRUE(h().DebugLines().empty()) << "the debug output lives in the missing table";
    EXPECT_EQ(h().Calls(Fn::PathInit), 0);
    EXPECT_EQ(plugin->Begin(7, "3"), 4);
    EXPECT_EQ(Visit(Quad(), Identity()), 1);
    const VantrelResultRecord r = Result();
    // The visit answers 1 although no array could grow; the failure shows in the status, and the
    // totals stay at 0.
    EXPECT_EQ(r.status, 0x04u);
    EXPECT_EQ(r.totalPoints, 0);
    EXPECT_EQ(r.positionData, nullptr);
    plugin->Release();
    EXPECT_EQ(plugin->End(), 1);
    EXPECT_EQ(h().Calls(Fn::Realloc), 0);
    EXPECT_EQ(h().Calls(Fn::Free), 0);
}

// A host whose exit handler (set up before it loaded the library) sends the end action after the
// library's own static objects have gone at the process's exit: the end still finds a valid batch.
standin::Plugin* g_endedAtExit = nullptr;
// Ends the process at once, so that its exit code is the result of the end action: 0 if it
// answered 1, 3 if not.
void EndAtExit() { std::_Exit(g_endedAtExit->End() == 1 ? 0 : 3); }
TEST_F(PluginEntryTest, AnEndAfterTheLibrarysStaticObjectsHaveGoneFindsAValidBatch) {
    // This style runs the test program anew for the child, so the order of exit handlers does not
    // depend on what earlier tests opened.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit handlers run in reverse order of registration. EndAtExit is registered before the
    // library is opened, so the library's static objects are destroyed first and the end action
    // comes after them. The plug-in object is released from its owner to keep the library open
    // until then. Exit code 2 means that load or start failed.
    EXPECT_EXIT(
        {
            std::atexit(EndAtExit);
            std::string error;
            g_endedAtExit = standin::Plugin::Open(standin::DefaultPluginPath(), true, &error).release();
            if (g_endedAtExit == nullptr || g_endedAtExit->Load() != 1 || g_endedAtExit->Start() != 1) std::_Exit(2);
            // clang-format off
            g_endedAtExit->Begin(0, "0\x1e" "3\x1f" "A material name longer than the short-string room");
            // clang-format on
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each of the host's functions missing in turn from a table that is there: the library never calls
// it, and a whole session (document, batch with every channel and a material table, visit of a
// tree with caches, tags and a selection, result, release, end) runs to its end; where the missing
// function is the one a step needs, that step fails as the failure value of its kind says.
TEST_F(PluginEntryTest, EveryMissingHostFunctionCountsAsFailedAndIsNeverCalled) {
    checkLeaks = false;  // without Free or ReleaseText, blocks and texts stay with the host
    // The number of functions in each of the 11 tables, 37 together. `f` runs on across the
    // tables, so table 1's first function is number 3; the order must match Fn, and the check
    // after the loops catches a wrong sum, not a wrong order.
    const int sizes[] = {3, 2, 2, 4, 8, 9, 1, 1, 2, 3, 2};
    int f = 0;
    for (int table = 0; table < 11; ++table)
        for (int index = 0; index < sizes[table]; ++index, ++f) {
            SCOPED_TRACE("table " + std::to_string(table) + ", function " + std::to_string(index));
            // Brings back the function removed in the previous round and clears the call counts.
            h().Reset();
            h().SetFunctionMissing(table, index, true);
            standin::Object* root = scene().NewObject(standin::type::NullObject);
            standin::Object* quad = Quad();
            scene().AddUvwTag(quad, std::vector<standin::PolygonUvw>(1));
            scene().AddColourTag(quad, true, std::vector<float>(16, 0.5f));
            scene().AddSelectionTag(quad, "Top", std::vector<int32_t>{0});
            scene().AddTextureTag(quad, scene().NewMaterial("Red"), "Top");
            standin::Object* generator = scene().NewObject(standin::type::NullObject);
            // The generator has no points of its own; its cache holds a second quad. With
            // everything present the visit finds 2 objects and 8 points.
            scene().SetCache(generator, Quad());
            scene().AddChild(root, quad);
            scene().AddChild(root, generator);
            scene().AddTop(scene().AddDocument(), root);

            ASSERT_EQ(plugin->Load(), 1);
            EXPECT_EQ(plugin->Start(), 1);
            void* first = nullptr;
            int32_t objects = 0, points = 0, polygons = 0;
            // The answer is not checked, since it depends on which function is missing; the call
            // just has to return.
            plugin->Document(&first, &objects, &points, &polygons);
            // clang-format off
            EXPECT_EQ(plugin->Begin(VANTREL_REQUEST_UVS | VANTREL_REQUEST_NORMALS | VANTREL_REQUEST_COLOURS,
                                    "0\x1e" "3\x1f" "Red"),
                      4);
            // clang-format on
            const int32_t visited = Visit(root, Identity(), true, "5");
            const VantrelResultRecord r = Result();
            // Read before Release, which gives the array back. The -1 marks a missing array.
            const int16_t firstNumber = r.materialData != nullptr ? r.materialData[0] : int16_t{-1};
            plugin->Release();
            EXPECT_EQ(plugin->End(), 1);
            EXPECT_EQ(h().Calls(static_cast<Fn>(f)), 0);

            const Fn missing = static_cast<Fn>(f);
            if (missing == Fn::Realloc) {
                EXPECT_EQ(r.status, static_cast<uint32_t>(VANTREL_STATUS_OUT_OF_MEMORY));
                EXPECT_EQ(r.totalPoints, 0);
            } else if (missing == Fn::IsInstanceOf) {
                // The object named cannot be recognised, so the visit does not succeed, whereas
                // the other branches look at how far it got.
                EXPECT_NE(visited, 1) << "no object is a scene object";
            } else if (missing == Fn::ObjectGetDataR || missing == Fn::GetDataCount) {
                EXPECT_EQ(r.totalPoints, 0);
                EXPECT_EQ(r.status, 0u);
            } else if (missing == Fn::GetMaterial || missing == Fn::GetFirstTag) {
                EXPECT_EQ(r.status, 0u);
                EXPECT_EQ(r.totalPolygons, 2);
                ASSERT_EQ(r.materialPolygons, 2);
                // With the texture tag out of reach, the caller's assignment of 5 is what remains.
                EXPECT_EQ(firstNumber, 5) << "no texture tag is read";
            } else if (missing == Fn::GetCache || missing == Fn::GetDown) {
                EXPECT_EQ(r.status, 0u);
                // Without GetDown the root's children cannot be reached, so nothing is found.
                // Without GetCache the quad is found and the generator's cached one is not.
                EXPECT_EQ(r.objectCount, missing == Fn::GetDown ? 0u : 1u);
            } else if (visited == 1 && missing != Fn::GetNext && missing != Fn::GetTag &&
                       missing != Fn::GetEntryCount && missing != Fn::TagGetDataR && missing != Fn::GetEntrySize &&
                       missing != Fn::GetPolygonUvw && missing != Fn::IsPerPointMode && missing != Fn::GetName &&
                       missing != Fn::ContainerGetText && missing != Fn::GetSettings && missing != Fn::GetSelection &&
                       missing != Fn::IsSelected && missing != Fn::GetCString) {
                EXPECT_EQ(r.status, 0u);
                EXPECT_EQ(r.objectCount, 2u);
                // Reached for functions whose absence should not change the geometry. Those
                // excluded above can change what is found or the status, so for them it is enough
                // that the session ended and the function was not called.
                EXPECT_EQ(r.totalPoints, 8);
            }
        }
    EXPECT_EQ(f, static_cast<int>(Fn::Count));
    h().Reset();
}

TEST_F(PluginEntryTest, WithoutThePathTableTheHolderIsStillGivenBack) {
    h().SetTableMissing(9, true);
    ASSERT_EQ(plugin->Load(), 1);
    EXPECT_EQ(plugin->End(), 1);
    // PathFree cannot be reached, but the block comes from the allocator and goes back through it.
    EXPECT_EQ(h().Alloc().liveBlocks, 0);
}

TEST_F(PluginEntryTest, WithEveryTableMissingEveryExportFailsQuietly) {
    // Indices 0 to 36 take in each table that the other tests remove by number.
    for (int table = 0; table < 37; ++table) h().SetTableMissing(table, true);
    ASSERT_EQ(plugin->Load(), 1);
    // clang-format off
    EXPECT_EQ(plugin->Begin(7, "1\x1E" "2\x1F" "Red"), 4);
    // clang-format on
    EXPECT_EQ(Visit(Quad(), Identity()), -1);
    // Values no failed call would leave as its answer, so that an output left unwritten shows.
    void* object = &object;
    int32_t type = 9, points = 9, polygons = 9, count = 9;
    EXPECT_EQ(plugin->Resolve(h().Wrap(Quad()), &object, &type, &points, &polygons), -1);
    EXPECT_EQ(plugin->Document(&object, &count, &points, &polygons), 0);
    // This export answers 1 even without a host; the failure shows in its outputs, type 0 and
    // sizes of -1.
    EXPECT_EQ(plugin->ObjectSizes(Quad(), &type, &points, &polygons), 1);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(points, -1);
    EXPECT_EQ(plugin->Message(1, nullptr), -1) << "no resource set-up without its table";
    EXPECT_EQ(Result().status, 0u);
    plugin->Release();
    EXPECT_EQ(plugin->End(), 1);
    EXPECT_EQ(TotalHostCalls(), 0);
}

TEST_F(PluginEntryTest, EveryExportIsSafeBeforeTheFirstLoad) {
    standin::Object* quad = Quad();
    // clang-format off
    EXPECT_EQ(plugin->Begin(7, "3\x1E" "1\x1F" "Red"), 4);
    // clang-format on
    EXPECT_EQ(Visit(quad, Identity(), true, "5"), -1) << "no interpreter lock without the host";

    void* object = &object;
    int32_t type = 9, points = 9, polygons = 9, count = 9;
    EXPECT_EQ(plugin->Resolve(h().Wrap(quad), &object, &type, &points, &polygons), -1);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(points, -1);
    EXPECT_EQ(polygons, -1);
    // Finding no document is answered with 0, and the outputs are still written: null for the
    // object and 0 for the count.
    EXPECT_EQ(plugin->Document(&object, &count, &points, &polygons), 0);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(plugin->ObjectSizes(quad, &type, &points, &polygons), 1);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(polygons, -1);

    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.version, 4u);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.totalPoints, 0);
    VantrelStateRecord s;
    EXPECT_EQ(plugin->State(&s), 4);
    EXPECT_EQ(s.messages, 0u);
    EXPECT_EQ(plugin->Message(VANTREL_SNAPSHOT_MESSAGE, &s), 1);
    EXPECT_EQ(plugin->Message(1, nullptr), -1) << "no resource set-up without the host";
    EXPECT_EQ(plugin->Message(VANTREL_RELEASE_SCRIPT_HANDLE_MESSAGE, nullptr), -1);
    EXPECT_EQ(plugin->State(&s), 4);
    // Each message counts, also the two that were answered with -1; of the three, one was a
    // snapshot.
    EXPECT_EQ(s.messages, 3u);
    EXPECT_EQ(s.snapshots, 1u);
    EXPECT_EQ(s.snapshotFirstObject, nullptr);
    plugin->Release();
    // A second release finds nothing left and must be harmless.
    plugin->Release();
    EXPECT_EQ(TotalHostCalls(), 0) << "no call reaches the host before it handed over its tables";
    EXPECT_EQ(h().ScriptCounters().takeLockCalls, 0);
}

}  // namespace
}  // namespace vantrel_test

// The object queries and the script library around Vantrel_Resolve and Vantrel_Visit: each failure
// code from its own cause, the lock always given back and held for nothing but the conversion,
// the library record and the interpreter handle looked up once and reused.
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "host/plugin_fixture.h"

namespace vantrel_test {
namespace {

using standin::Object;
using standin::ScriptLibraryConfig;
using standin::Vec3;

// Hands out a reference to the live counters, so each read sees the current value. A figure needed
// for a later comparison must be copied first, as liveBefore is.
const standin::ScriptLibraryCounters& Counters() { return standin::host().ScriptCounters(); }

// One call's return code together with the four outputs it was given, so a test can check both
// from a single value.
struct Resolved {
    int32_t code;
    void* object;
    int32_t type, points, polygons;
};

class ExtractScript : public PluginTest {
protected:
    Resolved Resolve(void* scriptObject) {
        // The outputs start at values no test expects back. Starting from null or -1 would let a
        // Resolve that writes nothing pass the failure tests, which expect exactly those.
        Resolved r{0, reinterpret_cast<void*>(1), 77, 77, 77};
        r.code = plugin->Resolve(scriptObject, &r.object, &r.type, &r.points, &r.polygons);
        return r;
    }

    // One polygon over three points: the last index is repeated, {0, 1, 2, 2}, to fill the fourth
    // corner. A successful visit therefore reports 3 points.
    Object* Triangle() { return scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}}); }

    // Compares takes with gives instead of a fixed number, so it holds after any mix of calls,
    // including those that stop before taking the lock (0 and 0).
    void ExpectLockDiscipline() {
        EXPECT_EQ(Counters().lockTakes, Counters().lockGives);
        EXPECT_FALSE(Counters().lockHeld);
        EXPECT_EQ(Counters().lockMisuse, 0);
        EXPECT_EQ(Counters().hostCallsUnderLock, 0) << "only the conversion runs under the lock";
        EXPECT_EQ(Counters().handleCallsWithoutLock, 0);
        EXPECT_EQ(Counters().convertsWithDeadHandle, 0);
    }
};

// ---- failures of the script library, one cause each

struct ScriptCase {
    // Also the source of the test's name: CaseName keeps only the letters and digits, so what is
    // left must be unique within the table.
    const char* cause;
    // A plain function pointer is enough because the lambdas capture nothing. Each changes one
    // setting and leaves the others as they were.
    void (*configure)(ScriptLibraryConfig&);
    int32_t code;
    // How far the call gets before it stops. A refused handle gives 1, 1, 0: the lock was asked
    // for, the handle was asked for, nothing was converted.
    int64_t takeLockCalls, obtainCalls, conversions;
    bool cachedAfterwards;  // the record was found and kept, with the slots it had then
};

// Rows follow the order of the steps: -1 while getting the lock, -2 for the handle, -3 for the
// conversion. A missing handle slot shows only after the lock is taken (1, 0, 0), so that path
// must still give the lock back.
const ScriptCase kScriptCases[] = {
    {"no script library plug-in", [](ScriptLibraryConfig& c) { c.pluginPresent = false; }, -1, 0, 0, 0, false},
    {"no library record", [](ScriptLibraryConfig& c) { c.recordPresent = false; }, -1, 0, 0, 0, false},
    {"no lock slot", [](ScriptLibraryConfig& c) { c.takeLockPresent = false; }, -1, 0, 0, 0, true},
    {"record too short for the lock slot", [](ScriptLibraryConfig& c) { c.recordSize = 351; }, -1, 0, 0, 0, true},
    {"no give-lock slot", [](ScriptLibraryConfig& c) { c.giveLockPresent = false; }, -1, 0, 0, 0, true},
    {"record size negative", [](ScriptLibraryConfig& c) { c.recordSize = -1; }, -1, 0, 0, 0, true},
    {"lock refused", [](ScriptLibraryConfig& c) { c.lockFails = true; }, -1, 1, 0, 0, false},
    {"no handle slot", [](ScriptLibraryConfig& c) { c.obtainPresent = false; }, -2, 1, 0, 0, true},
    {"handle refused", [](ScriptLibraryConfig& c) { c.handleFails = true; }, -2, 1, 1, 0, false},
    {"no conversion slot", [](ScriptLibraryConfig& c) { c.convertPresent = false; }, -3, 1, 1, 0, true},
    {"conversion fails", [](ScriptLibraryConfig& c) { c.convertFails = true; }, -3, 1, 1, 1, false},
    {"conversion gives null", [](ScriptLibraryConfig& c) { c.convertGivesNull = true; }, -3, 1, 1, 1, false},
};

// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as
// ScriptCase. Failure messages then show the cause.
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.cause; }

// Adds GetParam to the ordinary fixture, so the parameterised tests keep Resolve, Triangle and
// ExpectLockDiscipline.
class ExtractScriptFailure : public ExtractScript, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ExtractScriptFailure, VisitAnswersItsCodeAndGivesTheLockBack) {
    const ScriptCase& c = GetParam();
    Object* o = Triangle();
    // The setting must be in place before the plug-in first looks for the library record, since a
    // record once found is kept.
    c.configure(standin::host().Script());
    // Begin has to answer 4 in every row: starting a batch does not depend on a working script
    // library.
    ASSERT_EQ(plugin->Begin(0, nullptr), 4);
    EXPECT_EQ(Visit(o, Identity(), true), c.code);
    EXPECT_EQ(Counters().takeLockCalls, c.takeLockCalls);
    EXPECT_EQ(Counters().obtainCalls, c.obtainCalls);
    EXPECT_EQ(Counters().conversions, c.conversions);
    ExpectLockDiscipline();
    // The failure is told by the return code alone. The batch stays empty and its status stays 0.
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.totalPoints, 0);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.objectCount, 0u);
}

// Outputs must be reset even when the call fails early: null, 0, -1 and -1 in place of the
// starting values set by the helper.
TEST_P(ExtractScriptFailure, ResolveAnswersItsCodeWithItsOutputsInitialised) {
    const ScriptCase& c = GetParam();
    c.configure(standin::host().Script());
    const Resolved r = Resolve(standin::host().Wrap(Triangle()));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.object, nullptr);
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.points, -1);
    EXPECT_EQ(r.polygons, -1);
    ExpectLockDiscipline();
}

// A failure fills no cache with a bad answer: once the host behaves, the next call succeeds. (Only
// for causes the host can mend after the record was found: its slots and size are read from it.)
class ExtractScriptRecovery : public ExtractScriptFailure {};

TEST_P(ExtractScriptRecovery, TheNextCallSucceedsOnceTheHostBehaves) {
    const ScriptCase& c = GetParam();
    Object* o = Triangle();
    c.configure(standin::host().Script());
    ASSERT_EQ(Visit(o, Identity()), c.code);
    // Restores the whole default configuration instead of undoing one setting, while the plug-in
    // under test stays the same and keeps whatever it cached.
    standin::host().Script() = ScriptLibraryConfig{};
    EXPECT_EQ(Visit(o, Identity()), 1);
    EXPECT_EQ(Result().totalPoints, 3);
    // Counts handles actually given. After a failed conversion the first call's handle is reused;
    // after a refused handle only the second call gets one. Both end at 1.
    EXPECT_EQ(Counters().handlesObtained, 1);
    ExpectLockDiscipline();
}

// Keeps the six rows whose failure leaves nothing unusable cached. A refused lock belongs here
// although the record was found, because the slots kept from it are good and the next attempt can
// work.
std::vector<ScriptCase> Recoverable() {
    std::vector<ScriptCase> cases;
    for (const ScriptCase& c : kScriptCases)
        if (!c.cachedAfterwards) cases.push_back(c);
    return cases;
}

// GoogleTest allows only letters, digits and underscores in a parameter name, so "no give-lock
// slot" becomes "nogivelockslot". Duplicate names would stop the test program.
std::string CaseName(const ::testing::TestParamInfo<ScriptCase>& info) {
    std::string name;
    // The cast in the loop matters: isalnum is undefined for a negative char value other than EOF.
    for (const char* p = info.param.cause; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(EachCause, ExtractScriptFailure, ::testing::ValuesIn(kScriptCases), CaseName);
// Needs its own instantiation: tests defined on the base suite are not run for a derived one, so
// this runs the recovery test alone, over the filtered rows.
INSTANTIATE_TEST_SUITE_P(EachCause, ExtractScriptRecovery, ::testing::ValuesIn(Recoverable()), CaseName);

// The lock slot is bytes 344..351 of the library record, the give-back slot 352..359: the lock is
// taken only when the record holds both slots whole. (One plug-in per size: the record is looked
// up once and kept.)
struct LockRecordCase {
    // The size the host reports for its record, and the code Visit must answer for it.
    int32_t recordSize, code;
    int64_t takes, gives;
};

void PrintTo(const LockRecordCase& c, std::ostream* out) { *out << c.recordSize << " bytes"; }

class ExtractScriptLockRecord : public ExtractScript, public ::testing::WithParamInterface<LockRecordCase> {};

TEST_P(ExtractScriptLockRecord, TheLockIsTakenOnlyWhereTheRecordHoldsBothSlots) {
    const LockRecordCase& c = GetParam();
    // Set before the first Visit, which reads the size along with the record.
    standin::host().Script().recordSize = c.recordSize;
    EXPECT_EQ(Visit(Triangle(), Identity()), c.code);
    // Counts attempts, so even a refused request would show. At 352 bytes the lock could be taken
    // but not given back, hence no attempt is expected.
    EXPECT_EQ(Counters().takeLockCalls, c.takes);
    EXPECT_EQ(Counters().lockGives, c.gives);
    ExpectLockDiscipline();
}

// Sizes on both sides of each slot's end: 344 + 8 = 352 completes the lock slot, 352 + 8 = 360
// completes the give-back slot. Only the last size lets the visit succeed.
INSTANTIATE_TEST_SUITE_P(RecordSizes, ExtractScriptLockRecord,
                         ::testing::Values(LockRecordCase{351, -1, 0, 0},  // the lock slot short of its last byte
                                           LockRecordCase{352, -1, 0, 0},  // no give-back slot
                                           LockRecordCase{359, -1, 0, 0},  // the give-back slot short of a byte
                                           LockRecordCase{360, 1, 1, 1}),
                         [](const ::testing::TestParamInfo<LockRecordCase>& info) {
                             return std::to_string(info.param.recordSize) + "Bytes";
                         });

TEST_F(ExtractScript, WrappingSomethingOtherThanASceneObjectIsMinusFour) {
    Object* owner = Triangle();
    standin::Material* material = scene().NewMaterial("Red");
    standin::Tag* tag = scene().AddTextureTag(owner, material, std::nullopt);
    // The casts give the braced list a single element type, without which the loop would not
    // compile.
    for (void* wrapped : {static_cast<void*>(material), static_cast<void*>(tag)}) {
        ASSERT_EQ(plugin->Begin(0, nullptr), 4);
        // Calls the plug-in directly with a wrapped address, because neither a material nor a tag
        // is an Object.
        EXPECT_EQ(plugin->Visit(standin::host().Wrap(wrapped), Identity().v, 1, nullptr), -4);
        EXPECT_EQ(Result().totalPoints, 0);
        const Resolved r = Resolve(standin::host().Wrap(wrapped));
        EXPECT_EQ(r.code, -4);
        // Unlike codes -1 to -3, where the object stays null, here the conversion worked and the
        // kind of thing was rejected afterwards. Callers must go by the code, not by a non-null
        // object.
        EXPECT_EQ(r.object, wrapped) << "the converted address is still written";
        EXPECT_EQ(r.type, 0);
        EXPECT_EQ(r.points, -1);
        EXPECT_EQ(r.polygons, -1);
    }
    ExpectLockDiscipline();
    EXPECT_EQ(standin::host().BadHandleUses(), 0);
}

TEST_F(ExtractScript, TheRecordAndTheHandleAreLookedUpOnceAndReused) {
    Object* o = Triangle();
    // Handles of earlier plug-in copies stay live: the end of a plug-in leaves its handle alone.
    const int64_t liveBefore = Counters().liveHandles;
    ASSERT_EQ(plugin->Begin(0, nullptr), 4);
    EXPECT_EQ(Visit(o, Identity()), 1);
    EXPECT_EQ(Visit(o, Identity()), 1);
    EXPECT_EQ(Resolve(standin::host().Wrap(o)).code, 1);
    plugin->Release();
    EXPECT_EQ(Visit(o, Identity()), 1) << "the batch's release keeps the handle";
    EXPECT_EQ(Counters().obtainCalls, 1);
    // Two visits, one Resolve and the visit after Release make four conversions. Each takes the
    // lock once, yet all share one handle and one record lookup.
    EXPECT_EQ(Counters().conversions, 4);
    EXPECT_EQ(Counters().lockTakes, 4);
    EXPECT_EQ(standin::host().Calls(standin::Fn::FindPlugin), 1);
    EXPECT_EQ(standin::host().Calls(standin::Fn::GetLibraryRecord), 1);
    ExpectLockDiscipline();

    // The host's release message drops the handle; the next conversion obtains a new one.
    plugin->Message(VANTREL_RELEASE_SCRIPT_HANDLE_MESSAGE, nullptr);
    EXPECT_EQ(Counters().handlesReleased, 1);
    // Measured against the count at the start, since an absolute number would depend on which
    // tests ran before in the same process.
    EXPECT_EQ(Counters().liveHandles, liveBefore);
    EXPECT_EQ(Visit(o, Identity()), 1);
    // A running total: the handle dropped by the message plus its replacement.
    EXPECT_EQ(Counters().handlesObtained, 2);
    EXPECT_EQ(Counters().liveHandles, liveBefore + 1);
    ExpectLockDiscipline();
}

// A whole visit of a scene that reads names, restrictions, selections, caches and every channel:
// nothing of it runs under the interpreter lock.
TEST_F(ExtractScript, NothingButTheConversionRunsUnderTheLock) {
    Object* root = scene().NewObject(standin::type::NullObject);
    Object* child = Triangle();
    scene().AddChild(root, child);
    scene().AddTextureTag(child, scene().NewMaterial("Red"), "Top");
    scene().AddSelectionTag(child, "Top", std::vector<int32_t>{0});
    scene().AddColourTag(child, false, std::vector<float>(16, 0.5f));
    scene().AddNormalTag(child, std::vector<int16_t>(12, 100), 1, 24);
    // The generator has no geometry of its own; its triangle exists only in its cache, so the
    // visit has to go through the cache as well.
    Object* generator = scene().NewObject(standin::type::NullObject);
    scene().SetCache(generator, Triangle());
    scene().AddChild(root, generator);
    // clang-format off
    ASSERT_EQ(plugin->Begin(VANTREL_REQUEST_UVS | VANTREL_REQUEST_NORMALS | VANTREL_REQUEST_COLOURS,
                            "0\x1e" "3\x1f" "Red"),
              4);
    // The literals are split because a hex escape takes in every hex digit that follows: "\x1e2"
    // would be read as one character, not as a separator and a 2.
    EXPECT_EQ(Visit(root, Identity(), true, "1\x1e" "2\x1f" "Top"), 1);
    // clang-format on
    const VantrelResultRecord r = Result();
    EXPECT_EQ(r.status, 0u);
    // The child triangle and the cached triangle. The root and the generator, both null objects,
    // add nothing.
    EXPECT_EQ(r.objectCount, 2u);
    // Shows that names really were read; otherwise the check for host calls under the lock could
    // pass without having tested them.
    EXPECT_GT(standin::host().TextsObtained(), 0);
    ExpectLockDiscipline();
}

TEST_F(ExtractScript, NullArgumentsAnswerZeroAndTouchNothing) {
    Object* o = Triangle();
    void* script = standin::host().Wrap(o);
    ASSERT_EQ(plugin->Begin(0, nullptr), 4);
    EXPECT_EQ(plugin->Visit(nullptr, Identity().v, 1, nullptr), 0);
    EXPECT_EQ(plugin->Visit(script, nullptr, 1, nullptr), 0);
    // The same variables go through all five Resolve calls, each with a different argument null,
    // so a stray write by any of them would still show in the checks below.
    void* object = reinterpret_cast<void*>(1);
    int32_t type = 77, points = 77, polygons = 77;
    EXPECT_EQ(plugin->Resolve(nullptr, &object, &type, &points, &polygons), 0);
    EXPECT_EQ(plugin->Resolve(script, nullptr, &type, &points, &polygons), 0);
    EXPECT_EQ(plugin->Resolve(script, &object, nullptr, &points, &polygons), 0);
    EXPECT_EQ(plugin->Resolve(script, &object, &type, nullptr, &polygons), 0);
    EXPECT_EQ(plugin->Resolve(script, &object, &type, &points, nullptr), 0);
    EXPECT_EQ(object, reinterpret_cast<void*>(1));
    EXPECT_EQ(type, 77);
    EXPECT_EQ(points, 77);
    EXPECT_EQ(polygons, 77);
    // The arguments are checked before the conversion starts, so the lock is not even asked for.
    EXPECT_EQ(Counters().takeLockCalls, 0);
    EXPECT_EQ(Result().totalPoints, 0);
}

TEST_F(ExtractScript, ResolveGivesTheObjectTypeAndSizes) {
    Object* o = Triangle();
    // The overrides differ from the triangle's real 3 points and 1 polygon, so an answer worked
    // out from the arrays would fail.
    o->pointCountOverride = 7;  // the sizes are the host's data counts
    o->polygonCountOverride = 9;
    const Resolved polygonObject = Resolve(standin::host().Wrap(o));
    EXPECT_EQ(polygonObject.code, 1);
    EXPECT_EQ(polygonObject.object, o);
    EXPECT_EQ(polygonObject.type, standin::type::PolygonObject);
    EXPECT_EQ(polygonObject.points, 7);
    EXPECT_EQ(polygonObject.polygons, 9);

    // An existing scene object of the null type, not a null pointer: it resolves with code 1, and
    // -1 marks the sizes as not applicable.
    Object* null = scene().NewObject(standin::type::NullObject);
    const Resolved other = Resolve(standin::host().Wrap(null));
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(other.object, null);
    EXPECT_EQ(other.type, standin::type::NullObject);
    EXPECT_EQ(other.points, -1);
    EXPECT_EQ(other.polygons, -1);
    ExpectLockDiscipline();
}

// ---- document and object sizes

struct DocumentAnswer {
    int32_t code;
    // The first top-level object. The point and polygon counts below belong to it alone, while
    // count covers the whole top level.
    void* first;
    int32_t count, points, polygons;
};

class ExtractQueries : public PluginTest {
protected:
    DocumentAnswer Document() {
        // Starting values that no test expects, so an output left unwritten is noticed.
        DocumentAnswer a{0, reinterpret_cast<void*>(1), 77, 77, 77};
        a.code = plugin->Document(&a.first, &a.count, &a.points, &a.polygons);
        return a;
    }
};

// Without an active document the answer is 0, with an empty one 1; either way nothing to size.
TEST_F(ExtractQueries, DocumentWithoutAnActiveDocumentOrWithoutObjectsGivesInitialValues) {
    struct Case {
        const char* what;
        bool active;
        int32_t code;
    };
    const Case cases[] = {{"no active document", false, 0}, {"an active document without objects", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::Document* d = scene().AddDocument(c.active);
        // In the first case a document exists but is not active, so the 0 comes from the missing
        // active document and not from an empty list.
        scene().SetActive(c.active ? d : nullptr);
        const DocumentAnswer a = Document();
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.first, nullptr);
        EXPECT_EQ(a.count, 0);
        EXPECT_EQ(a.points, -1);
        EXPECT_EQ(a.polygons, -1);
    }
}

TEST_F(ExtractQueries, DocumentCountsTheTopLevelAndSizesAPolygonFirstObject) {
    // Both rounds build the same top level and vary only the type of its first object, which
    // decides whether sizes are given.
    for (bool polygonFirst : {true, false}) {
        standin::Document* d = scene().AddDocument();
        Object* first = polygonFirst ? scene().NewPolygonObject(std::vector<Vec3>(5), {{0, 1, 2, 3}, {0, 1, 2, 2}})
                                     : scene().NewObject(standin::type::NullObject);
        scene().AddTop(d, first);
        scene().AddTop(d, scene().NewObject(standin::type::NullObject));
        // A later polygon object with 3 points, so adding up the top level would give 8 instead of
        // 5.
        scene().AddTop(d, scene().NewPolygonObject(std::vector<Vec3>(3), {}));
        scene().AddChild(first, scene().NewObject(standin::type::NullObject));  // children are not counted
        const DocumentAnswer a = Document();
        EXPECT_EQ(a.code, 1);
        EXPECT_EQ(a.first, first);
        // Three top-level objects, although the child makes four in the document.
        EXPECT_EQ(a.count, 3);
        EXPECT_EQ(a.points, polygonFirst ? 5 : -1);
        EXPECT_EQ(a.polygons, polygonFirst ? 2 : -1);
    }
}

TEST_F(ExtractQueries, NullOutArgumentsAnswerZeroAndWriteNothing) {
    standin::Document* d = scene().AddDocument();
    // The document has a real first object with points, so a call that ignored its null argument
    // would have something to write.
    Object* first = scene().NewPolygonObject(std::vector<Vec3>(5), {});
    scene().AddTop(d, first);
    void* object = reinterpret_cast<void*>(1);
    int32_t a = 77, b = 77, c = 77;
    EXPECT_EQ(plugin->Document(nullptr, &a, &b, &c), 0);
    EXPECT_EQ(plugin->Document(&object, nullptr, &b, &c), 0);
    EXPECT_EQ(plugin->Document(&object, &a, nullptr, &c), 0);
    EXPECT_EQ(plugin->Document(&object, &a, &b, nullptr), 0);
    EXPECT_EQ(plugin->ObjectSizes(nullptr, &a, &b, &c), 0);
    EXPECT_EQ(plugin->ObjectSizes(first, nullptr, &b, &c), 0);
    EXPECT_EQ(plugin->ObjectSizes(first, &a, nullptr, &c), 0);
    EXPECT_EQ(plugin->ObjectSizes(first, &a, &b, nullptr), 0);
    EXPECT_EQ(object, reinterpret_cast<void*>(1));
    EXPECT_EQ(a, 77);
    EXPECT_EQ(b, 77);
    EXPECT_EQ(c, 77);
}

TEST_F(ExtractQueries, ObjectSizesGivesTypeAndTheHostsCounts) {
    struct Case {
        Object* object;
        int32_t type, points, polygons;
    };
    Object* polygonObject = scene().NewPolygonObject(std::vector<Vec3>(4), {{0, 1, 2, 3}});
    // Has the polygon type but no data, which must give 0 and 0. The -1 is kept for objects of
    // another type.
    Object* withoutData = scene().NewObject(standin::type::PolygonObject);
    Object* null = scene().NewObject(standin::type::NullObject);
    null->points = std::vector<Vec3>(4);  // not a polygon object: its data is not asked for
    const Case cases[] = {
        {polygonObject, standin::type::PolygonObject, 4, 1},
        {withoutData, standin::type::PolygonObject, 0, 0},
        {null, standin::type::NullObject, -1, -1},
    };
    for (const Case& c : cases) {
        // Reset for each row, so the previous row's answer cannot stand in for a missing write.
        int32_t type = 77, points = 77, polygons = 77;
        EXPECT_EQ(plugin->ObjectSizes(c.object, &type, &points, &polygons), 1);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(points, c.points);
        EXPECT_EQ(polygons, c.polygons);
    }
}

}  // namespace
}  // namespace vantrel_test

// Drives the stand-in host's tables through the interface record, the way the plug-in sees them,
// and checks the parts tests lean on: record layout, allocator faults, text counting, script slots.
#include <cstdio>
#include <cstring>

#include "standin.h"

using namespace standin;

namespace {

// Raised by CHECK, which does not stop the test, and turned into the exit code by main. Code after
// a failed check still runs, so a null pointer caught by one check may be used on the next line.
int failures = 0;

// The do-while makes the macro a single statement, so it needs its semicolon and can stand under
// an if without braces.
#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

using ReallocFn = void* (*)(void*, int64_t, const AllocSite*);
using FreeFn = void (*)(void*);
using DebugFn = void (*)(const char*);
using CStringFn = Bool (*)(const void*, int32_t, char**, int64_t*);
using ReleaseTextFn = void (*)(void*);
using NodeFn = void* (*)(void*);
using TypeFn = int32_t (*)(void*);
using InstanceFn = Bool (*)(void*, int32_t);
using GetTagFn = void* (*)(void*, int32_t, int32_t);
using CountFn = int32_t (*)(void*, int32_t);
using ObjectDataFn = const void* (*)(void*, int32_t, int32_t);
using TagDataFn = const void* (*)(void*);
using UvwFn = void (*)(void*, int32_t, PolygonUvw*);
using CornerFn = void (*)(const void*, int32_t, float*);
using TextParamFn = void* (*)(void*, int32_t);
using SelectedFn = Bool (*)(void*, int32_t);
using FindPluginFn = void* (*)(int32_t, int32_t);
using RecordFn = const void* (*)(void*);
using HolderFn = void (*)(void*);
using PathCopyFn = void (*)(void*, const void*);
using VoidFn = void* (*)();
using ReleaseVarFn = void (*)(void**);
using ConvertFn = Bool (*)(void*, void*, void**);

// Fetches a function from a table by position. The table pointers start at byte 8, after two
// 4-byte numbers, so the pointer to table 4 lies at byte 40. The record is read anew on each call,
// so changes made by SetTableMissing or SetFunctionMissing show at once. Nothing checks F against
// the real signature, and the table itself must not be missing.
template <class F>
F Entry(int table, int index) {
    const auto* record = static_cast<const uint8_t*>(host().InterfaceRecord());
    const void* tablePtr = nullptr;
    std::memcpy(&tablePtr, record + 8 + 8 * table, 8);
    void* fn = static_cast<void* const*>(tablePtr)[index];
    return reinterpret_cast<F>(fn);
}

// Unlike Entry, this takes a byte offset into the record, since the script library keeps its
// function pointers in the record itself.
template <class F>
F Slot(const uint8_t* record, int offset) {
    void* fn = nullptr;
    std::memcpy(&fn, record + offset, 8);
    return reinterpret_cast<F>(fn);
}

void RecordLayout() {
    host().Reset();
    const auto* record = static_cast<const uint8_t*>(host().InterfaceRecord());
    // Starts at -1 so that the check for 0 proves the bytes were really read from the record.
    int32_t version = 0, zero = -1;
    std::memcpy(&version, record, 4);
    std::memcpy(&zero, record + 4, 4);
    CHECK(version == 2026100 && zero == 0);
    for (int i = 0; i < 37; ++i) {
        const void* table = nullptr;
        std::memcpy(&table, record + 8 + 8 * i, 8);
        CHECK(table != nullptr);
    }
    // One whole table and one function of another table are taken out, and Reset must bring both
    // back. The record pointer fetched at the start is used throughout, so this also shows that
    // the record is changed in place.
    host().SetTableMissing(7, true);
    host().SetFunctionMissing(4, 5, true);
    const void* table7 = nullptr;
    std::memcpy(&table7, record + 8 + 8 * 7, 8);
    CHECK(table7 == nullptr);
    CHECK(Entry<GetTagFn>(4, 5) == nullptr);
    host().Reset();
    std::memcpy(&table7, record + 8 + 8 * 7, 8);
    CHECK(table7 != nullptr && Entry<GetTagFn>(4, 5) != nullptr);
    CHECK(host().InterfaceRecord() == record);
}

void AllocatorFaults() {
    host().Reset();
    auto realloc = Entry<ReallocFn>(0, 0);
    auto free = Entry<FreeFn>(0, 1);
    void* a = realloc(nullptr, 8, nullptr);
    CHECK(a != nullptr);
    std::memcpy(a, "abcdefg", 8);
    host().FailReallocAt(2);
    void* b = realloc(a, 16, nullptr);  // 1st from now: succeeds, keeps contents
    CHECK(b != nullptr && std::memcmp(b, "abcdefg", 8) == 0);
    CHECK(realloc(b, 32, nullptr) == nullptr);  // 2nd: fails, b untouched
    CHECK(std::memcmp(b, "abcdefg", 8) == 0);
    void* c = realloc(b, 32, nullptr);  // 3rd: succeeds again
    CHECK(c != nullptr);
    // Four calls have been made so far, so counting starts after them: the fifth succeeds and
    // gives d, while the sixth and seventh fail.
    host().FailReallocFrom(2);
    void* d = realloc(nullptr, 4, nullptr);
    CHECK(d != nullptr);
    CHECK(realloc(nullptr, 4, nullptr) == nullptr && realloc(nullptr, 4, nullptr) == nullptr);
    host().ClearFaults();
    // The address of a local variable stands for a block the host never handed out. Free and
    // Realloc must each refuse it, which gives the two bad frees checked below.
    int local = 0;
    free(&local);
    CHECK(realloc(&local, 8, nullptr) == nullptr);
    CHECK(host().Alloc().badFrees == 2);
    free(nullptr);
    free(c);
    free(d);
    const AllocatorStats& s = host().Alloc();
    CHECK(s.liveBlocks == 0 && s.liveBytes == 0);
    // Failed requests count too: four calls on the first block, three of 4 bytes and the one on
    // the local variable make 8. The three frees are the local variable, c and d, as a null block
    // is left out here.
    CHECK(s.reallocCalls == 8 && s.freeCalls == 3);
    // The extra parentheses are needed because the preprocessor would split the braced list at its
    // commas into several macro arguments.
    CHECK((s.requestBytes == std::vector<int64_t>{8, 16, 32, 32, 4, 4, 4, 8}));
    // The call counter also takes in the Free of null, hence 4 here against 3 in the allocator's
    // own count.
    CHECK(host().Calls(Fn::Free) == 4);
}

void Texts() {
    host().Reset();
    Scene& scene = host().scene;
    Object* named = scene.NewObject(type::NullObject, std::string("Cube"));
    Object* unnamed = scene.NewObject(type::NullObject);
    auto getName = Entry<NodeFn>(3, 3);
    auto getCString = Entry<CStringFn>(1, 0);
    auto releaseText = Entry<ReleaseTextFn>(1, 1);
    auto free = Entry<FreeFn>(0, 1);
    CHECK(getName(unnamed) == nullptr);
    void* text = getName(named);
    CHECK(text != nullptr && host().LiveTexts() == 1);
    host().SetGetCStringExtraZeros(2);
    char* block = nullptr;
    int64_t length = 0;
    CHECK(getCString(text, 1, &block, &length) == 1);
    // The length covers the zeros at the end: 4 letters, 1 terminator and the 2 extra zeros set
    // above make 7.
    CHECK(length == 7 && std::memcmp(block, "Cube\0\0\0", 7) == 0);
    CHECK(host().Alloc().liveBlocks == 1);
    free(block);
    // A null text is read as an empty one and still yields a block that must be freed; its length
    // is 1 terminator plus 2 extra zeros.
    CHECK(getCString(nullptr, 1, &block, &length) == 1 && length == 3 && block[0] == 0);
    free(block);
    host().SetGetCStringFails(true);
    // The variable still holds the address of the freed block, so it is cleared to let the next
    // check show that a failing call hands out nothing.
    block = nullptr;
    CHECK(getCString(text, 1, &block, &length) == 0 && block == nullptr);
    releaseText(text);
    releaseText(nullptr);
    CHECK(host().LiveTexts() == 0 && host().TextsObtained() == 1);
    releaseText(text);  // already gone
    // The count is 1 although null was released as well: releasing null is not a bad use,
    // releasing a dead text is.
    CHECK(host().BadTextUses() == 1);
    CHECK(host().Alloc().liveBlocks == 0);
}

void SceneQueries() {
    host().Reset();
    Scene& scene = host().scene;
    Document* doc = scene.AddDocument();
    // A triangle is given as a polygon of four corners with the last one repeated, here 2, 2.
    Object* poly = scene.NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}}, "Tri");
    Object* null = scene.NewObject(type::NullObject);
    scene.AddTop(doc, poly);
    scene.AddTop(doc, null);
    // With perPoint false the tag holds 16 floats per polygon, so the one polygon makes a single
    // entry of 16 * 4 = 64 bytes, as checked below.
    Tag* colours = scene.AddColourTag(poly, false, std::vector<float>(16, 0.5f));
    Tag* uvw = scene.AddUvwTag(poly, {PolygonUvw{{0.25, 0.75, 0.5}}});
    Material* material = scene.NewMaterial(std::string("Red"));
    Tag* texture = scene.AddTextureTag(poly, material, std::string("Top"));
    Tag* selection = scene.AddSelectionTag(poly, std::string("Top"), std::vector<int32_t>{0});

    CHECK(Entry<VoidFn>(2, 0)() == doc);
    CHECK(Entry<NodeFn>(2, 1)(doc) == static_cast<Node*>(poly));
    CHECK(Entry<NodeFn>(3, 0)(poly) == static_cast<Node*>(null));
    auto isInstance = Entry<InstanceFn>(3, 2);
    // Both objects answer to 5155, but only the polygon object also answers to 5100; the texture
    // tag answers to neither kind of object.
    CHECK(isInstance(poly, 5155) && isInstance(poly, 5100) && isInstance(null, 5155));
    CHECK(!isInstance(null, 5100) && isInstance(texture, 5616) && !isInstance(texture, 5155));
    CHECK(Entry<CountFn>(4, 6)(poly, 5600) == 3 && Entry<CountFn>(4, 6)(poly, 5604) == 1);
    CHECK(Entry<CountFn>(4, 6)(null, 5600) == 0 && Entry<ObjectDataFn>(4, 7)(null, 5600, 0) == nullptr);
    CHECK(Entry<GetTagFn>(4, 5)(poly, 431000045, 0) == static_cast<Node*>(colours));
    CHECK(Entry<GetTagFn>(4, 5)(poly, 5711, 0) == nullptr);
    CHECK(Entry<TypeFn>(5, 0)(colours) == 1 && Entry<TypeFn>(5, 1)(colours) == 64);
    CHECK(Entry<TypeFn>(5, 0)(uvw) == 1);

    // Corner colours: found by data address, never read out of range.
    const void* data = Entry<TagDataFn>(5, 2)(colours);
    CHECK(data == colours->raw.data());
    float out[16];
    // Filled with a value the tag does not contain, so that the call with polygon 1, which is past
    // the only polygon, can be seen to leave the buffer alone.
    std::fill(out, out + 16, -1.0f);
    Entry<CornerFn>(5, 5)(data, 1, out);
    CHECK(out[0] == -1.0f);
    Entry<CornerFn>(5, 5)(data, 0, out);
    CHECK(out[0] == 0.5f && out[15] == 0.5f);

    PolygonUvw coords{};
    Entry<UvwFn>(5, 3)(uvw, 1, &coords);
    CHECK(coords.v[0] == 0.0);
    Entry<UvwFn>(5, 3)(uvw, 0, &coords);
    CHECK(coords.v[0] == 0.25 && coords.v[1] == 0.75);

    CHECK(Entry<TextParamFn>(5, 6)(texture, 0) == static_cast<Node*>(material));
    void* settings = Entry<NodeFn>(5, 7)(texture);
    void* restriction = Entry<TextParamFn>(6, 0)(settings, 1006);
    CHECK(restriction != nullptr && Entry<TextParamFn>(6, 0)(settings, 1007) == nullptr);
    // The restriction came as a text of its own and has to be given back, or the LiveTexts check
    // at the end would find 1.
    Entry<ReleaseTextFn>(1, 1)(restriction);
    void* members = Entry<NodeFn>(5, 8)(selection);
    CHECK(Entry<SelectedFn>(7, 0)(members, 0) && !Entry<SelectedFn>(7, 0)(members, 1));
    CHECK(host().BadHandleUses() == 0);
    // A document is no node, so an object function must answer null and count one bad handle. The
    // check before this one shows that the queries above caused none, and && makes the call happen
    // before the count is read.
    CHECK(Entry<NodeFn>(3, 0)(doc) == nullptr && host().BadHandleUses() == 1);
    CHECK(host().LiveTexts() == 0);
}

void ScriptLibrary() {
    host().Reset();
    Object* object = host().scene.NewObject(type::NullObject);
    ScriptObject* wrapped = host().Wrap(object);
    void* plugin = Entry<FindPluginFn>(8, 0)(1025707, 17);
    CHECK(plugin != nullptr && Entry<FindPluginFn>(8, 0)(1025707, 16) == nullptr);
    const auto* record = static_cast<const uint8_t*>(Entry<RecordFn>(8, 1)(plugin));
    CHECK(record != nullptr && reinterpret_cast<uintptr_t>(record) % 8 == 0);
    int32_t size = 0;
    std::memcpy(&size, record + 4, 4);
    // The last slot starts at byte 352 and holds an 8-byte pointer, which ends the record at 360.
    CHECK(size == 360);

    auto takeLock = Slot<VoidFn>(record, 344);
    auto giveLock = Slot<ReleaseVarFn>(record, 352);
    auto obtain = Slot<VoidFn>(record, 16);
    auto release = Slot<ReleaseVarFn>(record, 24);
    auto convert = Slot<ConvertFn>(record, 216);
    // The lock comes first, since obtaining, converting and releasing without it would each raise
    // handleCallsWithoutLock, which must end at 0.
    void* token = takeLock();
    void* handle = obtain();
    void* result = nullptr;
    CHECK(token && handle && convert(handle, wrapped, &result) && result == static_cast<Node*>(object));
    Entry<TypeFn>(3, 1)(object);  // a host call under the lock
    giveLock(&token);
    CHECK(token == nullptr);
    // The same call with the lock given back. Only the earlier one may count, so
    // hostCallsUnderLock must be 1; the script slots themselves add nothing to it.
    Entry<TypeFn>(3, 1)(object);
    token = takeLock();
    release(&handle);
    giveLock(&token);
    CHECK(handle == nullptr);
    const ScriptLibraryCounters& c = host().ScriptCounters();
    CHECK(c.hostCallsUnderLock == 1 && c.lockTakes == 2 && c.lockGives == 2 && !c.lockHeld);
    CHECK(c.handlesObtained == 1 && c.handlesReleased == 1 && c.liveHandles == 0);
    CHECK(c.lastConvertHandleLive && c.lockMisuse == 0 && c.handleCallsWithoutLock == 0);

    host().Script().recordSize = 200;
    host().Script().takeLockPresent = false;
    record = static_cast<const uint8_t*>(Entry<RecordFn>(8, 1)(plugin));
    std::memcpy(&size, record + 4, 4);
    // Slot 344 is empty because of takeLockPresent, not because of the smaller size: the slots are
    // written whatever recordSize says.
    CHECK(size == 200 && Slot<VoidFn>(record, 344) == nullptr && Slot<VoidFn>(record, 16) != nullptr);
    host().Script().recordPresent = false;
    CHECK(Entry<RecordFn>(8, 1)(plugin) == nullptr);
}

void PathsAndResources() {
    host().Reset();
    alignas(8) unsigned char holder[8];
    Entry<HolderFn>(9, 0)(holder);
    CHECK(host().LivePaths() == 1);
    // Gives the holder the library path's text, so that the text recorded by InitResources can be
    // compared with it.
    Entry<PathCopyFn>(9, 1)(holder, host().LibraryPath());
    // A refused InitResources must answer 0 and still record the holder and its path text.
    host().SetInitResourcesResult(false);
    using InitFn = Bool (*)(const void*);
    CHECK(Entry<InitFn>(10, 0)(holder) == 0);
    CHECK(host().LastInitResourcesHolder() == holder);
    CHECK(host().LastInitResourcesPathText() == host().LibraryPathText());
    Entry<HolderFn>(9, 2)(holder);
    CHECK(host().LivePaths() == 0 && host().BadPathUses() == 0);
    Entry<DebugFn>(0, 2)("line");
    CHECK(host().DebugLines().size() == 1 && host().DebugLines()[0] == "line");
}

}  // namespace

int main() {
    RecordLayout();
    AllocatorFaults();
    Texts();
    SceneQueries();
    ScriptLibrary();
    PathsAndResources();
    // When all checks pass, the chosen format has no place for the number; printf ignores surplus
    // arguments.
    std::printf(failures ? "standin_selftest: %d failure(s)\n" : "standin_selftest: all passed\n", failures);
    // The count itself would be a poor exit code: POSIX systems pass on only its low 8 bits, so
    // 256 failures would look like success.
    return failures ? 1 : 0;
}

// Drives the stand-in host's tables through the interface record, the way the plug-in sees them,
// and checks the parts tests lean on: record layout, allocator faults, text counting, script slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "standin.h"

using namespace standin;

namespace {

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

// Finds a function by position alone. Table pointers start at byte 8 of the record, 8 bytes each,
// so Entry(4, 5) reads the table pointer at byte 40 and then that table's sixth pointer. F is not
// checked against the function and must match its signature. The table itself must be present,
// since a null table pointer would be dereferenced; a missing function comes back as null.
template <class F>
F Entry(int table, int index) {
    const auto* record = static_cast<const uint8_t*>(host().InterfaceRecord());
    const void* tablePtr = nullptr;
    std::memcpy(&tablePtr, record + 8 + 8 * table, 8);
    void* fn = static_cast<void* const*>(tablePtr)[index];
    return reinterpret_cast<F>(fn);
}

// Unlike Entry, this takes a byte offset and reads the function pointer straight from the script
// library's record, with no table between. An empty slot gives null.
template <class F>
F Slot(const uint8_t* record, int offset) {
    void* fn = nullptr;
    std::memcpy(&fn, record + offset, 8);
    return reinterpret_cast<F>(fn);
}

// Checks the record's header, its table pointers and the two switches that take a table or a
// single function away, using raw offsets rather than the shared declarations.
TEST(StandinHost, RecordLayout) {
    host().Reset();
    const auto* record = static_cast<const uint8_t*>(host().InterfaceRecord());
    int32_t version = 0, zero = -1;
    std::memcpy(&version, record, 4);
    std::memcpy(&zero, record + 4, 4);
    EXPECT_TRUE(version == 2026100 && zero == 0);
    // Every one of the 37 places must hold a table, including those past the eleven whose sizes
    // are declared.
    for (int i = 0; i < 37; ++i) {
        const void* table = nullptr;
        std::memcpy(&table, record + 8 + 8 * i, 8);
        EXPECT_NE(table, nullptr);
    }
    // The switches act on the record already handed out, so table 7 is read again through the same
    // pointer.
    host().SetTableMissing(7, true);
    host().SetFunctionMissing(4, 5, true);
    const void* table7 = nullptr;
    std::memcpy(&table7, record + 8 + 8 * 7, 8);
    EXPECT_EQ(table7, nullptr);
    EXPECT_EQ(Entry<GetTagFn>(4, 5), nullptr);
    // Reset restores both the table and the function, and keeps the record at its address, so a
    // pointer taken earlier stays usable.
    host().Reset();
    std::memcpy(&table7, record + 8 + 8 * 7, 8);
    EXPECT_TRUE(table7 != nullptr && Entry<GetTagFn>(4, 5) != nullptr);
    EXPECT_EQ(host().InterfaceRecord(), record);
}

// The shared declarations of the host interface against its numbers, written out here on their
// own: a wrong edit of the declarations fails this even where the plug-in and every host built
// from them agree with it. Type numbers and script slots are pinned by the cases below, which
// use them literally.
TEST(StandinHost, InterfaceDeclarationsHaveTheContractsNumbers) {
    namespace h = vantrel::host;
    // The sizes follow from the fields: 96 bytes are twelve doubles, 24 are three, and 16 are four
    // 32-bit indices.
    EXPECT_TRUE(sizeof(h::Matrix) == 96 && sizeof(h::Point) == 24 && sizeof(h::Polygon) == 16);
    EXPECT_TRUE(sizeof(h::PolygonUvw) == 96 && sizeof(h::CornerColours) == 64 && sizeof(h::AllocSite) == 16);
    EXPECT_TRUE(offsetof(h::AllocSite, line) == 8 && offsetof(h::AllocSite, reserved) == 12);
    // 304 is the 8 bytes before the tables plus 37 pointers of 8 bytes.
    EXPECT_TRUE(offsetof(h::InterfaceRecord, tables) == 8 && sizeof(h::InterfaceRecord) == 304);
    EXPECT_TRUE(h::kTableCount == 37 && h::kMinimumVersion == 2026100);
    // The number of functions in each of the first eleven tables, in table order.
    EXPECT_EQ(std::vector<int>(h::kTableSizes.begin(), h::kTableSizes.end()),
              (std::vector<int>{3, 2, 2, 4, 8, 9, 1, 1, 2, 3, 2}));

    // Every function's byte offset in its table.
    struct Place {
        // The contract offset is typed in by hand and is eight times the index that Entry takes:
        // GetTag at 40 is index 5. Deriving it from the declarations would make the comparison
        // pass whatever they said.
        size_t declared, contract;
        const char* name;
    };
    const Place places[] = {
        {offsetof(h::SystemTable, Realloc), 0, "Realloc"},
        {offsetof(h::SystemTable, Free), 8, "Free"},
        {offsetof(h::SystemTable, DebugOutput), 16, "DebugOutput"},
        {offsetof(h::TextTable, GetCString), 0, "GetCString"},
        {offsetof(h::TextTable, ReleaseText), 8, "ReleaseText"},
        {offsetof(h::DocumentTable, GetActiveDocument), 0, "GetActiveDocument"},
        {offsetof(h::DocumentTable, GetFirstObject), 8, "GetFirstObject"},
        {offsetof(h::NodeTable, GetNext), 0, "GetNext"},
        {offsetof(h::NodeTable, GetType), 8, "GetType"},
        {offsetof(h::NodeTable, IsInstanceOf), 16, "IsInstanceOf"},
        {offsetof(h::NodeTable, GetName), 24, "GetName"},
        {offsetof(h::ObjectTable, GetDown), 0, "GetDown"},
        {offsetof(h::ObjectTable, GetMl), 8, "GetMl"},
        {offsetof(h::ObjectTable, GetCache), 16, "GetCache"},
        {offsetof(h::ObjectTable, GetDeformCache), 24, "GetDeformCache"},
        {offsetof(h::ObjectTable, GetFirstTag), 32, "GetFirstTag"},
        {offsetof(h::ObjectTable, GetTag), 40, "GetTag"},
        {offsetof(h::ObjectTable, GetDataCount), 48, "GetDataCount"},
        {offsetof(h::ObjectTable, GetDataR), 56, "object GetDataR"},
        {offsetof(h::TagTable, GetEntryCount), 0, "GetEntryCount"},
        {offsetof(h::TagTable, GetEntrySize), 8, "GetEntrySize"},
        {offsetof(h::TagTable, GetDataR), 16, "tag GetDataR"},
        {offsetof(h::TagTable, GetPolygonUvw), 24, "GetPolygonUvw"},
        {offsetof(h::TagTable, IsPerPointMode), 32, "IsPerPointMode"},
        {offsetof(h::TagTable, GetPolygonCornerColours), 40, "GetPolygonCornerColours"},
        {offsetof(h::TagTable, GetMaterial), 48, "GetMaterial"},
        {offsetof(h::TagTable, GetSettings), 56, "GetSettings"},
        {offsetof(h::TagTable, GetSelection), 64, "GetSelection"},
        {offsetof(h::ContainerTable, GetText), 0, "GetText"},
        {offsetof(h::SelectionTable, IsSelected), 0, "IsSelected"},
        {offsetof(h::PluginTable, FindPlugin), 0, "FindPlugin"},
        {offsetof(h::PluginTable, GetLibraryRecord), 8, "GetLibraryRecord"},
        {offsetof(h::PathTable, PathInit), 0, "PathInit"},
        {offsetof(h::PathTable, PathCopy), 8, "PathCopy"},
        {offsetof(h::PathTable, PathFree), 16, "PathFree"},
        {offsetof(h::ResourceTable, InitResources), 0, "InitResources"},
        {offsetof(h::ResourceTable, FreeResources), 8, "FreeResources"},
    };
    for (const Place& p : places) EXPECT_EQ(p.declared, p.contract) << p.name;
}

// The steps form one running history: the totals at the end count every call made above, so adding
// or removing a call changes the expected numbers.
TEST(StandinHost, AllocatorFaults) {
    host().Reset();
    auto realloc = Entry<ReallocFn>(0, 0);
    auto free = Entry<FreeFn>(0, 1);
    // A null block makes this a fresh allocation, as with C's realloc.
    void* a = realloc(nullptr, 8, nullptr);
    EXPECT_NE(a, nullptr);
    std::memcpy(a, "abcdefg", 8);
    // The position counts from this call on, so the allocation already made for a is not included.
    host().FailReallocAt(2);
    void* b = realloc(a, 16, nullptr);  // 1st from now: succeeds, keeps contents
    EXPECT_TRUE(b != nullptr && std::memcmp(b, "abcdefg", 8) == 0);
    // A failed call leaves the old block valid and still owned by the caller, which is why b can
    // be compared and grown again afterwards.
    EXPECT_EQ(realloc(b, 32, nullptr), nullptr);  // 2nd: fails, b untouched
    EXPECT_EQ(std::memcmp(b, "abcdefg", 8), 0);
    void* c = realloc(b, 32, nullptr);  // 3rd: succeeds again
    EXPECT_NE(c, nullptr);
    // From the second request on, every one fails until ClearFaults, whereas FailReallocAt fails a
    // single request.
    host().FailReallocFrom(2);
    void* d = realloc(nullptr, 4, nullptr);
    EXPECT_NE(d, nullptr);
    EXPECT_TRUE(realloc(nullptr, 4, nullptr) == nullptr && realloc(nullptr, 4, nullptr) == nullptr);
    host().ClearFaults();
    // An address the allocator never gave out is refused by both functions, and each refusal adds
    // one to badFrees. The real heap is not touched.
    int local = 0;
    free(&local);
    EXPECT_EQ(realloc(&local, 8, nullptr), nullptr);
    EXPECT_EQ(host().Alloc().badFrees, 2);
    free(nullptr);
    free(c);
    free(d);
    // Successful reallocations replaced a with b and b with c, so freeing c and d leaves nothing
    // live.
    const AllocatorStats& s = host().Alloc();
    EXPECT_TRUE(s.liveBlocks == 0 && s.liveBytes == 0);
    EXPECT_TRUE(s.reallocCalls == 8 && s.freeCalls == 3);
    // Refused requests are recorded with their sizes too: the second 32 is the retry after the
    // injected failure, and the last 8 is the request on the local variable.
    EXPECT_TRUE((s.requestBytes == std::vector<int64_t>{8, 16, 32, 32, 4, 4, 4, 8}));
    // Four frees were called in all. This per-function counter includes each of them, while
    // freeCalls above is one lower.
    EXPECT_EQ(host().Calls(Fn::Free), 4);
}

// Follows a text from the name query through its conversion to bytes to its release, with the live
// counts checked on the way.
TEST(StandinHost, Texts) {
    host().Reset();
    Scene& scene = host().scene;
    Object* named = scene.NewObject(type::NullObject, std::string("Cube"));
    Object* unnamed = scene.NewObject(type::NullObject);
    auto getName = Entry<NodeFn>(3, 3);
    auto getCString = Entry<CStringFn>(1, 0);
    auto releaseText = Entry<ReleaseTextFn>(1, 1);
    auto free = Entry<FreeFn>(0, 1);
    // An object made without a name gives null instead of an empty text, and nothing is counted as
    // live.
    EXPECT_EQ(getName(unnamed), nullptr);
    void* text = getName(named);
    EXPECT_TRUE(text != nullptr && host().LiveTexts() == 1);
    // Adds zeros behind the normal terminator, and the reported length includes them: "Cube" gives
    // 4 + 1 + 2 = 7. A caller that took the length as the number of characters would be wrong.
    host().SetGetCStringExtraZeros(2);
    char* block = nullptr;
    int64_t length = 0;
    EXPECT_EQ(getCString(text, 1, &block, &length), 1);
    EXPECT_TRUE(length == 7 && std::memcmp(block, "Cube\0\0\0", 7) == 0);
    EXPECT_EQ(host().Alloc().liveBlocks, 1);
    // The converted bytes are a block of the host's allocator, so the caller returns them through
    // Free, separately from the text.
    free(block);
    // A null text converts successfully to an empty string: one terminator and the two extra zeros
    // make the length 3.
    EXPECT_TRUE(getCString(nullptr, 1, &block, &length) == 1 && length == 3 && block[0] == 0);
    free(block);
    host().SetGetCStringFails(true);
    // Cleared first, since it still holds the freed address and could not show that a failed
    // conversion hands out no block.
    block = nullptr;
    EXPECT_TRUE(getCString(text, 1, &block, &length) == 0 && block == nullptr);
    releaseText(text);
    // Releasing null is harmless: the one bad use counted below comes from releasing the same text
    // twice.
    releaseText(nullptr);
    EXPECT_TRUE(host().LiveTexts() == 0 && host().TextsObtained() == 1);
    releaseText(text);  // already gone
    EXPECT_EQ(host().BadTextUses(), 1);
    EXPECT_EQ(host().Alloc().liveBlocks, 0);
}

// Builds a small scene and asks about it through the tables, finishing with one deliberate misuse
// of a handle.
TEST(StandinHost, SceneQueries) {
    host().Reset();
    Scene& scene = host().scene;
    Document* doc = scene.AddDocument();
    // A triangle is stored as a four-corner polygon whose last index is repeated, here 2, 2.
    Object* poly = scene.NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}}, "Tri");
    Object* null = scene.NewObject(type::NullObject);
    scene.AddTop(doc, poly);
    scene.AddTop(doc, null);
    // One polygon's colours are sixteen floats, four for each of its four corners, which gives the
    // entry size of 64 bytes checked below.
    Tag* colours = scene.AddColourTag(poly, false, std::vector<float>(16, 0.5f));
    Tag* uvw = scene.AddUvwTag(poly, {PolygonUvw{{0.25, 0.75, 0.5}}});
    Material* material = scene.NewMaterial(std::string("Red"));
    Tag* texture = scene.AddTextureTag(poly, material, std::string("Top"));
    Tag* selection = scene.AddSelectionTag(poly, std::string("Top"), std::vector<int32_t>{0});

    EXPECT_EQ(Entry<VoidFn>(2, 0)(), doc);
    // The tables deal in untyped addresses of the Node base. The cast makes the comparison use
    // that same base address, which need not equal the derived object's.
    EXPECT_EQ(Entry<NodeFn>(2, 1)(doc), static_cast<Node*>(poly));
    EXPECT_EQ(Entry<NodeFn>(3, 0)(poly), static_cast<Node*>(null));
    auto isInstance = Entry<InstanceFn>(3, 2);
    // Both objects answer to 5155, but only the polygon object answers to 5100. A tag answers to
    // its own type and not to the object one.
    EXPECT_TRUE(isInstance(poly, 5155) && isInstance(poly, 5100) && isInstance(null, 5155));
    EXPECT_TRUE(!isInstance(null, 5100) && isInstance(texture, 5616) && !isInstance(texture, 5155));
    // The counts match the three points and the one polygon given at creation.
    EXPECT_TRUE(Entry<CountFn>(4, 6)(poly, 5600) == 3 && Entry<CountFn>(4, 6)(poly, 5604) == 1);
    // An object without such data reports zero entries and a null pointer, not an error.
    EXPECT_TRUE(Entry<CountFn>(4, 6)(null, 5600) == 0 && Entry<ObjectDataFn>(4, 7)(null, 5600, 0) == nullptr);
    EXPECT_EQ(Entry<GetTagFn>(4, 5)(poly, 431000045, 0), static_cast<Node*>(colours));
    // Asking for a kind of tag the object does not carry gives null.
    EXPECT_EQ(Entry<GetTagFn>(4, 5)(poly, 5711, 0), nullptr);
    EXPECT_TRUE(Entry<TypeFn>(5, 0)(colours) == 1 && Entry<TypeFn>(5, 1)(colours) == 64);
    EXPECT_EQ(Entry<TypeFn>(5, 0)(uvw), 1);

    // Corner colours, found by data address. Like the host's, these reads take the polygon as
    // given: asking only for polygons the tag holds is the caller's part.
    const void* data = Entry<TagDataFn>(5, 2)(colours);
    EXPECT_EQ(data, colours->raw.data());
    // Filled with a value the tag does not hold, so a read that wrote too little would show.
    // Checking the first and the last float covers both ends of the sixteen.
    float out[16];
    std::fill(out, out + 16, -1.0f);
    Entry<CornerFn>(5, 5)(data, 0, out);
    EXPECT_TRUE(out[0] == 0.5f && out[15] == 0.5f);

    PolygonUvw coords{};
    Entry<UvwFn>(5, 3)(uvw, 0, &coords);
    EXPECT_TRUE(coords.v[0] == 0.25 && coords.v[1] == 0.75);

    // TextParamFn is borrowed here for GetMaterial, which has the same shape: a handle and an
    // integer in, a pointer out.
    EXPECT_EQ(Entry<TextParamFn>(5, 6)(texture, 0), static_cast<Node*>(material));
    void* settings = Entry<NodeFn>(5, 7)(texture);
    // The restriction name is stored under 1006, while 1007 was not set and gives null. The text
    // returned belongs to the caller, so it has to be released for the live count at the end to be
    // zero.
    void* restriction = Entry<TextParamFn>(6, 0)(settings, 1006);
    EXPECT_TRUE(restriction != nullptr && Entry<TextParamFn>(6, 0)(settings, 1007) == nullptr);
    Entry<ReleaseTextFn>(1, 1)(restriction);
    // The selection was made with polygon 0 alone, so 1 is not a member.
    void* members = Entry<NodeFn>(5, 8)(selection);
    EXPECT_TRUE(Entry<SelectedFn>(7, 0)(members, 0) && !Entry<SelectedFn>(7, 0)(members, 1));
    // Must come before the next line, which passes a document where a node is expected. That call
    // returns null and is counted as a bad handle use.
    EXPECT_EQ(host().BadHandleUses(), 0);
    EXPECT_TRUE(Entry<NodeFn>(3, 0)(doc) == nullptr && host().BadHandleUses() == 1);
    EXPECT_EQ(host().LiveTexts(), 0);
}

// Walks through the script library as a client does: find the plug-in, read its record, convert a
// wrapped object under the lock, then release the handle under the lock.
TEST(StandinHost, ScriptLibrary) {
    host().Reset();
    Object* object = host().scene.NewObject(type::NullObject);
    ScriptObject* wrapped = host().Wrap(object);
    // Both numbers must match: the same first number with 16 in place of 17 finds nothing.
    void* plugin = Entry<FindPluginFn>(8, 0)(1025707, 17);
    EXPECT_TRUE(plugin != nullptr && Entry<FindPluginFn>(8, 0)(1025707, 16) == nullptr);
    const auto* record = static_cast<const uint8_t*>(Entry<RecordFn>(8, 1)(plugin));
    EXPECT_TRUE(record != nullptr && reinterpret_cast<uintptr_t>(record) % 8 == 0);
    // The record states its own size at byte 4. The 360 bytes end right after the last slot used
    // here, at 352 + 8.
    int32_t size = 0;
    std::memcpy(&size, record + 4, 4);
    EXPECT_EQ(size, 360);

    auto takeLock = Slot<VoidFn>(record, 344);
    auto giveLock = Slot<ReleaseVarFn>(record, 352);
    auto obtain = Slot<VoidFn>(record, 16);
    auto release = Slot<ReleaseVarFn>(record, 24);
    auto convert = Slot<ConvertFn>(record, 216);
    void* token = takeLock();
    void* handle = obtain();
    void* result = nullptr;
    // The conversion gives back the very object that was wrapped, as its Node address.
    EXPECT_TRUE(token && handle && convert(handle, wrapped, &result) && result == static_cast<Node*>(object));
    // Repeated after the lock is given back: only this first call may raise hostCallsUnderLock, so
    // the expected count is 1.
    Entry<TypeFn>(3, 1)(object);  // a host call under the lock
    // Takes the token's address and sets it to null, so a token already given back cannot be
    // passed on by mistake. Release treats the handle the same way.
    giveLock(&token);
    EXPECT_EQ(token, nullptr);
    Entry<TypeFn>(3, 1)(object);
    // Releasing the handle is a script library call and needs the lock again. Without this second
    // take, handleCallsWithoutLock would not stay at zero.
    token = takeLock();
    release(&handle);
    giveLock(&token);
    EXPECT_EQ(handle, nullptr);
    const ScriptLibraryCounters& c = host().ScriptCounters();
    EXPECT_TRUE(c.hostCallsUnderLock == 1 && c.lockTakes == 2 && c.lockGives == 2 && !c.lockHeld);
    EXPECT_TRUE(c.handlesObtained == 1 && c.handlesReleased == 1 && c.liveHandles == 0);
    EXPECT_TRUE(c.lastConvertHandleLive && c.lockMisuse == 0 && c.handleCallsWithoutLock == 0);

    // Two separate settings: one changes the size the record states, the other empties the lock
    // slot. The record is fetched again to see them, and the slot at 16 stays filled.
    host().Script().recordSize = 200;
    host().Script().takeLockPresent = false;
    record = static_cast<const uint8_t*>(Entry<RecordFn>(8, 1)(plugin));
    std::memcpy(&size, record + 4, 4);
    EXPECT_TRUE(size == 200 && Slot<VoidFn>(record, 344) == nullptr && Slot<VoidFn>(record, 16) != nullptr);
    // The plug-in handle found earlier stays usable, but asking it for its record gives null, a
    // case apart from the plug-in not being found.
    host().Script().recordPresent = false;
    EXPECT_EQ(Entry<RecordFn>(8, 1)(plugin), nullptr);
}

// The path calls have an order: PathInit makes the holder live, PathCopy fills it and PathFree
// ends it, after which no path may remain.
TEST(StandinHost, PathsAndResources) {
    host().Reset();
    // The caller provides the storage for the path, 8 bytes aligned to 8, and the host builds the
    // path inside it.
    alignas(8) unsigned char holder[8];
    Entry<HolderFn>(9, 0)(holder);
    EXPECT_EQ(host().LivePaths(), 1);
    Entry<PathCopyFn>(9, 1)(holder, host().LibraryPath());
    // Even when made to fail, the call records the holder and the path text it was given, so a
    // test can check the arguments of a failed start.
    host().SetInitResourcesResult(false);
    using InitFn = Bool (*)(const void*);
    EXPECT_EQ(Entry<InitFn>(10, 0)(holder), 0);
    EXPECT_EQ(host().LastInitResourcesHolder(), holder);
    EXPECT_EQ(host().LastInitResourcesPathText(), host().LibraryPathText());
    // Shares its signature with PathInit, hence the same type; index 2 is PathFree.
    Entry<HolderFn>(9, 2)(holder);
    EXPECT_TRUE(host().LivePaths() == 0 && host().BadPathUses() == 0);
    // Debug output is kept line by line exactly as passed, with nothing added.
    Entry<DebugFn>(0, 2)("line");
    EXPECT_TRUE(host().DebugLines().size() == 1 && host().DebugLines()[0] == "line");
}

}  // namespace

// The tables of the host without checks (hostile_host.h). Handles are the nodes' addresses and are
// read through as they come; a wrong one is the plug-in's fault and crashes, as it would in a host.
#include "hostile_host.h"

#include <algorithm>
#include <cstdlib>

namespace hostile {
namespace {

using vantrel::host::Bool;
namespace slot = vantrel::host::script;

// The table functions are plain function pointers without a context argument, so they reach their
// host through this global. The constructor sets it and the destructor clears it, which allows one
// Host at a time.
Host* g_host = nullptr;
// Dereferences without a check, so a table function that counts may run only while a Host lives.
Counts& C() { return g_host->counts; }

Node* N(void* node) { return static_cast<Node*>(node); }
// The handle is taken as a Node first and then cast down, so one handle serves the node functions
// and the object functions. Nothing checks that the node really is an Object.
Object* O(void* object) { return static_cast<Object*>(static_cast<Node*>(object)); }
Tag* T(void* tag) { return static_cast<Tag*>(static_cast<Node*>(tag)); }

// ---- table 0: system
void* Realloc(void* block, int64_t bytes, const AllocSite* /*site*/) {
    // A refusal leaves the old block valid and the counts untouched, as a failing realloc does. A
    // size of zero or less is refused too and does not free the block.
    if (bytes <= 0 || bytes > g_host->reallocLimit) return nullptr;
    void* grown = std::realloc(block, static_cast<size_t>(bytes));
    // Only a new block counts; growing an existing one may move it but leaves the number of live
    // blocks the same.
    if (grown != nullptr && block == nullptr) ++C().liveBlocks;
    return grown;
}
// Also takes the blocks from GetCString, which come from malloc and are counted in the same way.
void Free(void* block) {
    if (block == nullptr) return;
    --C().liveBlocks;
    std::free(block);
}
void DebugOutput(const char* /*line*/) {}

// ---- table 1: text
Bool GetCString(const void* text, int32_t /*encoding*/, char** block, int64_t* length) {
    const Text* t = static_cast<const Text*>(text);
    // The failure path writes neither output and allocates nothing, so there is no block for the
    // caller to free.
    if (t != nullptr && t->conversionFails) return 0;
    // A null text converts to an empty string, not to a failure: the caller still receives a
    // block, of length 1.
    const std::string bytes = t != nullptr ? t->bytes : std::string();
    char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
    // The terminating zero is copied and is part of the reported length: "Red" gives a block and a
    // length of 4.
    std::memcpy(out, bytes.c_str(), bytes.size() + 1);
    ++C().liveBlocks;
    *block = out;
    *length = static_cast<int64_t>(bytes.size() + 1);
    return 1;
}
// Only counts; the Text itself belongs to the Host. Null is skipped here and in GiveText, so
// textsGiven and textsReleased are equal when every reference was returned.
void ReleaseText(void* text) {
    if (text != nullptr) ++C().textsReleased;
}
// Every text handed to the plug-in passes through here, so that each one is counted as a reference
// to be released.
void* GiveText(Text* text) {
    if (text != nullptr) ++C().textsGiven;
    return text;
}

// ---- table 2: document (none active)
void* GetActiveDocument() { return nullptr; }
void* GetFirstObject(void* /*document*/) { return nullptr; }

// ---- table 3: node
void* GetNext(void* node) { return N(node)->next; }
int32_t GetType(void* node) { return N(node)->type; }
Bool IsInstanceOf(void* node, int32_t t) {
    const int32_t own = N(node)->type;
    // The two object types also answer to the general scene object type; tags and materials match
    // only their own number.
    const bool object = own == type::PolygonObject || own == type::NullObject;
    return (own == t || (object && t == type::SceneObject)) ? 1 : 0;
}
void* GetName(void* node) { return GiveText(N(node)->name); }

// ---- table 4: object
void* GetDown(void* object) { return O(object)->down; }
// A null answer lets a test show the plug-in an object without a local matrix.
const Matrix* GetMl(void* object) { return O(object)->noLocalMatrix ? nullptr : &O(object)->local; }
void* GetCache(void* object) { return O(object)->cache; }
void* GetDeformCache(void* object) { return O(object)->deformCache; }
void* GetFirstTag(void* object) { return O(object)->firstTag; }
// The index counts only tags of the wanted type, since the decrement runs only after the type
// matched. With tags A, B, A and index 1 for A, the first A lowers the index to 0, B is passed
// over and the second A is returned. Past the last match the answer is null.
void* GetTag(void* object, int32_t t, int32_t index) {
    for (Node* tag = O(object)->firstTag; tag != nullptr; tag = tag->next) {
        if (tag->type == t && index-- == 0) return tag;
    }
    return nullptr;
}
// Answers the stored count, not the length of the data, so a test can set a count that does not
// agree with the bytes held.
int32_t GetDataCount(void* object, int32_t t) {
    return t == type::PointData ? O(object)->pointCount : t == type::PolygonData ? O(object)->polygonCount : 0;
}
const void* GetObjectData(void* object, int32_t t, int32_t /*index*/) {
    return t == type::PointData     ? O(object)->points.data()
           : t == type::PolygonData ? O(object)->polygons.data()
                                    : nullptr;
}

// ---- table 5: tag
int32_t GetEntryCount(void* tag) { return T(tag)->entryCount; }
int32_t GetEntrySize(void* tag) { return T(tag)->entrySize; }
const void* GetTagData(void* tag) { return T(tag)->data.data(); }
void GetPolygonUvw(void* tag, int32_t polygon, PolygonUvw* out) {
    // The 64-bit constant keeps the offset product from overflowing 32 bits for large polygon
    // numbers. Polygon 2 starts at byte 192.
    constexpr int64_t kBytes = sizeof(PolygonUvw);
    std::memcpy(out, static_cast<const unsigned char*>(T(tag)->data.data()) + kBytes * polygon, kBytes);
}
Bool IsPerPointMode(void* tag) { return T(tag)->perPoint ? 1 : 0; }
// Receives the data address and not the tag, so it cannot know how many polygons there are; the
// index is used as given.
void GetPolygonCornerColours(const void* data, int32_t polygon, float* out16) {
    ++C().cornerColourCalls;
    // Recorded before the copy, in call order and with repeats.
    g_host->cornerColourPolygons.push_back(polygon);
    constexpr int64_t kBytes = sizeof(vantrel::host::CornerColours);
    std::memcpy(out16, static_cast<const unsigned char*>(data) + kBytes * polygon, kBytes);
}
void* GetMaterial(void* tag, Bool /*second*/) { return T(tag)->material; }
void* GetSettings(void* tag) { return tag; }  // a tag is its own parameter container
void* GetSelection(void* tag) { return T(tag)->selection; }

// ---- tables 6, 7: container, selection
void* GetText(void* container, int32_t id) {
    // The container is the tag itself, as GetSettings returns it. Any other parameter reads as
    // absent.
    return id == type::TextureRestriction ? GiveText(T(container)->restriction) : nullptr;
}
Bool IsSelected(void* selection, int32_t index) {
    // The count starts at -1, so that value still means that no selection was asked.
    C().maxSelectedIndex = std::max<int64_t>(C().maxSelectedIndex, index);
    // Logged before the answer is worked out, so questions about polygons outside the selection
    // are recorded as well.
    g_host->selectionQuestions.emplace_back(static_cast<Selection*>(selection), index);
    const auto& members = static_cast<Selection*>(selection)->members;
    return std::find(members.begin(), members.end(), index) != members.end() ? 1 : 0;
}

// ---- table 8: plug-ins and the script library
int g_interpreter = 0, g_lock = 0, g_plugin = 0;
// Owns the record handed out last. Each GetLibraryRecord call replaces it, which ends the life of
// the address returned before.
std::unique_ptr<unsigned char[]> g_script;

void* ObtainHandle() { return &g_interpreter; }
void ReleaseHandle(void** handle) { *handle = nullptr; }
Bool Convert(void* /*handle*/, void* scriptObject, void** hostObject) {
    *hostObject = scriptObject;  // a script object is the host object here
    return 1;
}
// Takes no real lock; the two counts let a test see that every take was followed by a give.
void* TakeLock() {
    ++C().lockTakes;
    return &g_lock;
}
void GiveLock(void** token) {
    ++C().lockGives;
    *token = nullptr;
}

// Writes the slot, as the record's signature for it has it, where all of its bytes fit.
template <class Slot>
void PutSlot(unsigned char* record, int32_t size, int32_t offset, Slot fn) {
    // A slot that ends exactly at the record's end still fits. One that does not fit is left out
    // whole, so a short record is never written past its end.
    if (offset + slot::kSlotBytes <= size) std::memcpy(record + offset, &fn, sizeof fn);
}

void* FindPlugin(int32_t id, int32_t kind) {
    return id == type::ScriptLibraryId && kind == type::ScriptLibraryKind ? &g_plugin : nullptr;
}
const void* GetLibraryRecord(void* /*plugin*/) {
    // At least 8 bytes leave room for the size field, which is written without a bounds check, and
    // keep a negative size out of the allocation.
    const int32_t size = std::max(g_host->script.size, 8);
    // The trailing parentheses zero the block, so every slot not filled below reads as null.
    g_script.reset(new unsigned char[static_cast<size_t>(size)]());
    // The declared size is written as the test set it and may differ from the allocated one.
    std::memcpy(g_script.get() + slot::kSizeOffset, &g_host->script.declared, 4);
    // Naming the slot type makes the compiler convert the function to the contract's signature, so
    // a mismatch does not build.
    PutSlot<slot::ObtainHandleFn>(g_script.get(), size, slot::kObtainHandle, ObtainHandle);
    PutSlot<slot::ReleaseHandleFn>(g_script.get(), size, slot::kReleaseHandle, ReleaseHandle);
    PutSlot<slot::ConvertFn>(g_script.get(), size, slot::kConvert, Convert);
    PutSlot<slot::TakeLockFn>(g_script.get(), size, slot::kTakeLock, TakeLock);
    PutSlot<slot::GiveLockFn>(g_script.get(), size, slot::kGiveLock, GiveLock);
    return g_script.get();
}

// ---- tables 9, 10: path and resources
void PathInit(void* holder8) { std::memset(holder8, 0, 8); }
// Copies nothing: the holder keeps the zeros from PathInit, and PathFree has nothing to release.
void PathCopy(void* /*holder8*/, const void* /*source*/) {}
void PathFree(void* holder8) { std::memset(holder8, 0, 8); }
Bool InitResources(const void* /*holder8*/) { return 1; }
void FreeResources() {}

// The position in this list is the table number, 0 to 10, and within a table the position is the
// slot, so the order must follow the contract's structs.
constexpr vantrel::host::Tables kOwnTables = {
    {Realloc, Free, DebugOutput},
    {GetCString, ReleaseText},
    {GetActiveDocument, GetFirstObject},
    {GetNext, GetType, IsInstanceOf, GetName},
    {GetDown, GetMl, GetCache, GetDeformCache, GetFirstTag, GetTag, GetDataCount, GetObjectData},
    {GetEntryCount, GetEntrySize, GetTagData, GetPolygonUvw, IsPerPointMode, GetPolygonCornerColours, GetMaterial,
     GetSettings, GetSelection},
    {GetText},
    {IsSelected},
    {FindPlugin, GetLibraryRecord},
    {PathInit, PathCopy, PathFree},
    {InitResources, FreeResources},
};
// One array stands in for all of these tables, so their entries in the record are non-null.
void* const kOtherServices[1] = {nullptr};  // tables 11..36: never called

// Table `table` as the record points to it.
const void* TableAddress(int table) {
    const void* found = kOtherServices;
    // Each table has its own struct type, hence the generic callback; the address found stays
    // valid because kOwnTables is static.
    vantrel::host::ForEachTable(kOwnTables, [&](int i, const auto& t) {
        if (i == table) found = &t;
    });
    return found;
}

}  // namespace

// The record starts zeroed, then gets its version and the address of every table.
Host::Host() : record_(new vantrel::host::InterfaceRecord{}) {
    g_host = this;
    record_->version = vantrel::host::kMinimumVersion;
    for (int i = 0; i < vantrel::host::kTableCount; ++i) SetTableMissing(i, false);
}

// Blocks the plug-in still holds are not freed here, so leaks have to be read from the counts
// before this point.
Host::~Host() {
    g_host = nullptr;
    g_script.reset();
}

// Can be switched either way at any time; the tables are constant, so restoring one gives back the
// same address. The table number is not checked.
void Host::SetTableMissing(int table, bool missing) {
    record_->tables[table] = missing ? nullptr : TableAddress(table);
}

Object& Host::NewObject(int32_t objectType) {
    // A deque keeps references valid when elements are added at its end. The scene relies on this,
    // since nodes point at each other by address.
    Object& o = objects_.emplace_back();
    o.type = objectType;
    return o;
}

// The polygon indices are not compared with the number of points, so a test may build polygons
// that refer to points that do not exist.
Object& Host::NewPolygonObject(const std::vector<Point>& points, const std::vector<Polygon>& polygons) {
    Object& o = NewObject(type::PolygonObject);
    o.pointCount = static_cast<int32_t>(points.size());
    o.points = Bytes(points);
    o.polygonCount = static_cast<int32_t>(polygons.size());
    o.polygons = Bytes(polygons);
    return o;
}

Tag& Host::AddTag(Object& object, int32_t tagType) {
    Tag& t = tags_.emplace_back();
    t.type = tagType;
    // Walks the links themselves and not the nodes, so an empty list needs no case of its own.
    // Adding at the end makes the order of the AddTag calls the order that GetTag counts in.
    Node** link = &object.firstTag;
    while (*link != nullptr) link = &(*link)->next;
    *link = &t;
    return t;
}

// A null name is allowed and makes GetName answer null. The node only points at the text, which
// the Host owns.
Node& Host::NewMaterial(Text* name) {
    Node& m = materials_.emplace_back();
    m.type = type::Material;
    m.name = name;
    return m;
}

Text* Host::NewText(std::string bytes, bool conversionFails) {
    return &texts_.emplace_back(Text{std::move(bytes), conversionFails});
}

Selection* Host::NewSelection(std::vector<int32_t> members) {
    return &selections_.emplace_back(Selection{std::move(members)});
}

// Children are chained through their next link, and a node has only one, so an object may be added
// once and to one parent.
void Host::AddChild(Object& parent, Object& child) {
    if (parent.down == nullptr) {
        parent.down = &child;
        return;
    }
    // Appending after the last sibling keeps the children in the order they were added.
    Node* last = parent.down;
    while (last->next != nullptr) last = last->next;
    last->next = &child;
}

// Valid only while a Host lives; there is no check for null.
Host& Current() { return *g_host; }

}  // namespace hostile

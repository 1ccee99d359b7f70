/*
 * Acts as the host application for a plug-in, inside the calling process: free functions answer
 * the plug-in's calls by reading plain Object, Tag, Material, Text and Selection structs that the
 * caller has filled. kTables gathers those functions and g_record points at the tables.
 * Plugin::Open loads the library, looks up its exports and passes it the record, after which the
 * plug-in calls back through the tables. The caller links its scene with AddTag and AddChild and
 * keeps ownership of every node. Realloc and Free share one set of byte counters, which Allocator
 * and ResetPeak expose.
 */
#include "plain_host.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace plainhost {
namespace {

using vantrel::host::AllocSite;
using vantrel::host::Bool;
namespace slot = vantrel::host::script;

// Every block carries its size in a 16-byte header, so that the live bytes can be counted.
constexpr size_t kHeader = 16;

AllocatorCounters g_allocator;

// The size fills the first 8 of the 16 header bytes. Block must be a pointer that Realloc or
// GetCString returned, since the header is found by stepping back from it.
int64_t BlockBytes(void* block) { return *reinterpret_cast<int64_t*>(static_cast<char*>(block) - kHeader); }

void* Realloc(void* block, int64_t bytes, const AllocSite*) {
    ++g_allocator.reallocCalls;
    if (bytes <= 0) return nullptr;
    // Read before std::realloc, which may move or release the old header.
    const int64_t old = block != nullptr ? BlockBytes(block) : 0;
    char* base = block != nullptr ? static_cast<char*>(block) - kHeader : nullptr;
    auto* grown = static_cast<char*>(std::realloc(base, kHeader + static_cast<size_t>(bytes)));
    // On failure the old block is still valid and still counted, because neither its header nor
    // the counters have been touched.
    if (grown == nullptr) return nullptr;
    *reinterpret_cast<int64_t*>(grown) = bytes;
    // Only the difference is added: growing a block from 100 to 250 bytes raises the live count by
    // 150, and a new block counts in full because old is 0. Headers are not counted.
    g_allocator.liveBytes += bytes - old;
    if (g_allocator.liveBytes > g_allocator.peakBytes) g_allocator.peakBytes = g_allocator.liveBytes;
    return grown + kHeader;
}

// Takes blocks from Realloc and GetCString alike, as both carry the header. The size has to be
// read before the memory is released.
void Free(void* block) {
    if (block == nullptr) return;
    g_allocator.liveBytes -= BlockBytes(block);
    std::free(static_cast<char*>(block) - kHeader);
}

void DebugOutput(const char*) {}

// A host block for the text's bytes and one NUL, from the host's own heap (not counted as the
// plug-in's allocation).
Bool GetCString(const void* text, int32_t encoding, char** block, int64_t* length) {
    // For any other encoding, block and length stay untouched.
    if (encoding != 1) return 0;
    const std::string empty;
    const std::string& bytes = text != nullptr ? static_cast<const Text*>(text)->bytes : empty;
    auto* base = static_cast<char*>(std::malloc(kHeader + bytes.size() + 1));
    if (base == nullptr) return 0;
    *reinterpret_cast<int64_t*>(base) = 0;  // Free subtracts nothing for it
    char* out = base + kHeader;
    // Copied by size, so a NUL inside the text survives. The length reported includes the closing
    // NUL: "abc" gives 4.
    std::memcpy(out, bytes.data(), bytes.size());
    out[bytes.size()] = 0;
    *block = out;
    *length = static_cast<int64_t>(bytes.size() + 1);
    return 1;
}
void ReleaseText(void*) {}  // the benchmark's texts live as long as its scenes

void* GetActiveDocument() { return nullptr; }
void* GetFirstObject(void*) { return nullptr; }

// Objects, tags and materials all start with their type and their next node.
struct NodeHead {
    int32_t type;
    void* next;
};
// GetNext and GetType cast every node to NodeHead, so a reordered member must stop the build here
// instead of yielding wrong pointers.
static_assert(offsetof(Object, type) == offsetof(NodeHead, type) && offsetof(Tag, type) == offsetof(NodeHead, type));
static_assert(offsetof(Object, next) == offsetof(NodeHead, next) && offsetof(Tag, next) == offsetof(NodeHead, next));
static_assert(offsetof(Material, type) == offsetof(NodeHead, type));

void* GetNext(void* node) { return static_cast<NodeHead*>(node)->next; }
int32_t GetType(void* node) { return static_cast<NodeHead*>(node)->type; }
// SceneObject acts as a base type: a null object answers 1 for SceneObject and NullObject, but 0
// for PolygonObject. Other types match only themselves.
Bool IsInstanceOf(void* node, int32_t t) {
    const int32_t own = GetType(node);
    if (t == type::SceneObject) return own == type::PolygonObject || own == type::NullObject;
    return own == t;
}
void* GetDown(void* o) { return static_cast<Object*>(o)->down; }
const Matrix* GetMl(void* o) { return &static_cast<Object*>(o)->local; }
void* GetCache(void*) { return nullptr; }
void* GetDeformCache(void*) { return nullptr; }
void* GetFirstTag(void* o) { return static_cast<Object*>(o)->firstTag; }
void* GetTag(void* o, int32_t t, int32_t index) {
    for (Tag* tag = static_cast<Object*>(o)->firstTag; tag != nullptr; tag = tag->next) {
        // The index drops only on tags of the right type, thanks to the short circuit. With tags
        // A, B, A and index 1 for type A, the first A lowers it to 0, B is passed over and the
        // third tag is returned.
        if (tag->type == t && index-- == 0) return tag;
    }
    return nullptr;
}
int32_t GetDataCount(void* o, int32_t t) {
    const auto* object = static_cast<Object*>(o);
    if (t == type::PointData) return object->pointCount;
    if (t == type::PolygonData) return object->polygonCount;
    return 0;
}
const void* GetObjectData(void* o, int32_t t, int32_t) {
    const auto* object = static_cast<Object*>(o);
    if (t == type::PointData) return object->points;
    if (t == type::PolygonData) return object->polygons;
    return nullptr;
}

int32_t GetEntryCount(void* tag) { return static_cast<Tag*>(tag)->entryCount; }
int32_t GetEntrySize(void* tag) { return static_cast<Tag*>(tag)->entrySize; }
const void* GetTagData(void* tag) { return static_cast<Tag*>(tag)->data; }
// The index is not checked: polygon must be below the number of entries in the tag's data.
void GetPolygonUvw(void* tag, int32_t polygon, PolygonUvw* out) {
    std::memcpy(out, static_cast<const PolygonUvw*>(static_cast<Tag*>(tag)->data) + polygon, sizeof *out);
}
Bool IsPerPointMode(void* tag) { return static_cast<Tag*>(tag)->perPoint ? 1 : 0; }
void GetPolygonCornerColours(const void* data, int32_t polygon, float* out16) {
    std::memcpy(out16, static_cast<const vantrel::host::CornerColours*>(data) + polygon,
                sizeof(vantrel::host::CornerColours));
}
void* GetMaterial(void* tag, Bool) { return static_cast<Tag*>(tag)->material; }
void* GetSettings(void* tag) { return tag; }  // a texture tag is its own parameter container
void* GetSelection(void* tag) { return const_cast<Selection*>(static_cast<Tag*>(tag)->selection); }
void* GetText(void* container, int32_t id) {
    return id == type::TextureRestriction ? const_cast<Text*>(static_cast<Tag*>(container)->restriction) : nullptr;
}
Bool IsSelected(void* selection, int32_t index) {
    const auto* s = static_cast<Selection*>(selection);
    // An index outside the selection counts as unselected: with a count of 3, index 3 gives 0.
    return index >= 0 && index < s->count ? s->selected[index] : 0;
}

// The script library: a record whose conversion answers the script object itself.
int g_interpreter;
// Only the address matters, as with g_interpreter: it serves as a non-null token whose value is
// not read here.
int g_lock;
void* ObtainHandle() { return &g_interpreter; }
void ReleaseHandle(void** handle) { *handle = nullptr; }
Bool Convert(void*, void* scriptObject, void** hostObject) {
    *hostObject = scriptObject;
    return 1;
}
void* TakeLock() { return &g_lock; }
void GiveLock(void** token) { *token = nullptr; }

struct ScriptLibraryRecord {
    alignas(8) unsigned char bytes[slot::kRecordBytes];
    ScriptLibraryRecord() {
        // Slots that are not filled below read as null.
        std::memset(bytes, 0, sizeof bytes);
        const int32_t size = sizeof bytes;
        std::memcpy(bytes + slot::kSizeOffset, &size, 4);
        Put<slot::ObtainHandleFn>(slot::kObtainHandle, ObtainHandle);
        Put<slot::ReleaseHandleFn>(slot::kReleaseHandle, ReleaseHandle);
        Put<slot::ConvertFn>(slot::kConvert, Convert);
        Put<slot::TakeLockFn>(slot::kTakeLock, TakeLock);
        Put<slot::GiveLockFn>(slot::kGiveLock, GiveLock);
    }
    // Callers name Slot explicitly, so a function whose signature differs from the slot's type
    // does not compile.
    template <class Slot>
    void Put(int32_t offset, Slot fn) {
        std::memcpy(bytes + offset, &fn, sizeof fn);
    }
};
const ScriptLibraryRecord g_scriptLibrary;
int g_scriptPlugin;
void* FindPlugin(int32_t id, int32_t kind) {
    return id == type::ScriptLibraryId && kind == type::ScriptLibraryKind ? &g_scriptPlugin : nullptr;
}
const void* GetLibraryRecord(void* plugin) { return plugin == &g_scriptPlugin ? g_scriptLibrary.bytes : nullptr; }

void PathInit(void* holder) { std::memset(holder, 0, 8); }
void PathCopy(void*, const void*) {}
void PathFree(void*) {}
Bool InitResources(const void*) { return 1; }
void FreeResources() {}

// Selection tags and materials are the nodes whose names the plug-in reads.
void* GetNodeName(void* node) {
    const int32_t t = GetType(node);
    // A tag holds a pointer to its name, which may be null, whereas a material holds the text
    // itself.
    if (t == type::PolygonSelectionTag) return const_cast<Text*>(static_cast<Tag*>(node)->name);
    if (t == type::Material) return &static_cast<Material*>(node)->name;
    return nullptr;
}

// Filled by position, so the order must match the members of Tables. GetNext, GetDown and
// GetFirstTag share a signature, and swapping them would still compile.
constexpr vantrel::host::Tables kTables = {
    {Realloc, Free, DebugOutput},
    {GetCString, ReleaseText},
    {GetActiveDocument, GetFirstObject},
    {GetNext, GetType, IsInstanceOf, GetNodeName},
    {GetDown, GetMl, GetCache, GetDeformCache, GetFirstTag, GetTag, GetDataCount, GetObjectData},
    {GetEntryCount, GetEntrySize, GetTagData, GetPolygonUvw, IsPerPointMode, GetPolygonCornerColours, GetMaterial,
     GetSettings, GetSelection},
    {GetText},
    {IsSelected},
    {FindPlugin, GetLibraryRecord},
    {PathInit, PathCopy, PathFree},
    {InitResources, FreeResources},
};
// Tables 11 to 36: the host's other services, never called by the plug-in.
const void* const kOtherServices[8] = {};

struct Record : vantrel::host::InterfaceRecord {
    Record() : InterfaceRecord{vantrel::host::kMinimumVersion, 0, {}} {
        // Must come before ForEachTable, which overwrites the entries the host implements. The
        // rest then lead to a table of null slots, not to a null table.
        for (const void*& table : tables) table = kOtherServices;
        vantrel::host::ForEachTable(kTables, [this](int i, const auto& table) { tables[i] = &table; });
    }
} const g_record;

int g_pathSource;

}  // namespace

// Puts the tag in front, so the last one added is found first. The tag's only link is overwritten,
// so it can belong to one object at a time, and both must outlive their use.
void AddTag(Object& object, Tag& tag) {
    tag.next = object.firstTag;
    object.firstTag = &tag;
}

// Prepends like AddTag, so children are visited in reverse order of adding.
void AddChild(Object& parent, Object& child) {
    child.next = parent.down;
    parent.down = &child;
}

AllocatorCounters& Allocator() { return g_allocator; }
// Restarts from what is still held, not from zero: with 300 bytes live, allocating 200 more gives
// a peak of 500.
void ResetPeak() { g_allocator.peakBytes = g_allocator.liveBytes; }
const void* InterfaceRecord() { return &g_record; }

GetPolygonUvwFn PolygonUvwFunction() { return kTables.tag.GetPolygonUvw; }
IsSelectedFn IsSelectedFunction() { return kTables.selection.IsSelected; }
GetPolygonCornerColoursFn CornerColoursFunction() { return kTables.tag.GetPolygonCornerColours; }

// Returns null with the reason in error, which must not be null. On each failure the half-filled
// Plugin is destroyed, which closes a library already opened.
std::unique_ptr<Plugin> Plugin::Open(const std::string& path, std::string* error) {
    std::unique_ptr<Plugin> p(new Plugin);
    // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
    // the plug-in's symbols from libraries loaded later.
    p->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p->handle_ == nullptr) {
        *error = "dlopen " + path + ": " + dlerror();
        return nullptr;
    }
    auto find = [&](const char* name) { return dlsym(p->handle_, name); };
    p->main_ = reinterpret_cast<VantrelMainFn>(find("c4d_main"));
    p->Begin = reinterpret_cast<VantrelBeginFn>(find("Vantrel_Begin"));
    p->Result = reinterpret_cast<VantrelResultFn>(find("Vantrel_Result"));
    p->Release = reinterpret_cast<VantrelReleaseFn>(find("Vantrel_Release"));
    p->Visit = reinterpret_cast<VantrelVisitFn>(find("Vantrel_Visit"));
    if (!p->main_ || !p->Begin || !p->Result || !p->Release || !p->Visit) {
        *error = path + " lacks an export";
        return nullptr;
    }
    // Call 1 hands over the record and must answer 1 before call 2 is made.
    if (p->main_(1, const_cast<void*>(InterfaceRecord()), nullptr, &g_pathSource) != 1 ||
        p->main_(2, nullptr, nullptr, nullptr) != 1) {
        *error = path + " refused to load";
        return nullptr;
    }
    return p;
}

Plugin::~Plugin() {
    // Call 3 runs code inside the library, so it must precede dlclose. The export pointers are
    // unusable afterwards.
    if (main_ != nullptr) main_(3, nullptr, nullptr, nullptr);
    if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace plainhost

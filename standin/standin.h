// The project's stand-in host: an in-memory scene, the host's operation tables over it, a counting
// allocator with fault injection, reference-counted texts, the script library record and a loader
// that opens the built plug-in and drives c4d_main. Tests, tools and scripts use it to play the host.
//
// One host per process (host()); Reset() empties the scene and counters but keeps the addresses of
// the interface record, the tables and the script library record stable, because a loaded plug-in
// keeps those addresses for its whole life.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "node_pool.h"
#include "vantrel/host_interface.h"
#include "vantrel/vantrel.h"

namespace standin {

// The records and type numbers of the host interface.
using Bool = vantrel::host::Bool;
using Matrix = vantrel::host::Matrix;
using Vec3 = vantrel::host::Point;
using Polygon = vantrel::host::Polygon;
using PolygonUvw = vantrel::host::PolygonUvw;
using AllocSite = vantrel::host::AllocSite;

namespace type {
using namespace vantrel::host::type;
// This host's own types, which the plug-in never asks about.
constexpr int32_t NullObject = 5140;  // any other object type works the same
constexpr int32_t Material = 5703;
}  // namespace type

struct Tag;
struct Material;

// Objects, tags and materials are nodes; a handle the plug-in sees is the node's address.
struct Node {
    enum class Kind { Object, Tag, Material };
    Node(Kind k, int32_t t) : kind(k), type(t) {}
    Kind kind;
    int32_t type;
    std::optional<std::string> name;  // none: GetName answers null
    Node* next = nullptr;             // next object in its list, or next tag
};

struct Object : Node {
    explicit Object(int32_t t) : Node(Kind::Object, t) {}
    Matrix local = Matrix::Identity();
    Object* down = nullptr;
    Object* cache = nullptr;        // generated cache
    Object* deformCache = nullptr;  // deformed cache
    Tag* firstTag = nullptr;
    std::optional<std::vector<Vec3>> points;       // none: no point data
    std::optional<std::vector<Polygon>> polygons;  // none: no polygon data
    std::optional<int32_t> pointCountOverride;     // answered by GetDataCount instead of the size
    std::optional<int32_t> polygonCountOverride;
};

// One record for every kind of tag; each kind reads only its own fields.
struct Tag : Node {
    explicit Tag(int32_t t) : Node(Kind::Tag, t) {}
    // texture coordinates (5671): one entry per polygon
    std::vector<PolygonUvw> uvw;
    // raw entries: normals (5711) and vertex colours (431000045)
    std::vector<uint8_t> raw;
    bool hasData = true;                        // false: GetDataR answers null
    std::optional<int32_t> entryCountOverride;  // else uvw.size() for 5671, entryCount otherwise
    int32_t entrySize = 0;
    int32_t entryCount = 0;  // for raw tags
    // vertex colours: per point (16 bytes per point) or per corner (64 bytes per polygon)
    bool perPoint = true;
    // texture tag (5616)
    bool hasSettings = true;
    Material* material = nullptr;
    std::optional<std::string> restriction;  // parameter 1006; none: the parameter is absent
    // polygon selection tag (5673)
    std::optional<std::vector<int32_t>> selection;  // none: GetSelection answers null
};

struct Material : Node {
    Material() : Node(Kind::Material, type::Material) {}
    // The base colour (RGBA) a model file gives the material; the plug-in never reads it, the
    // tool's writers do.
    std::optional<std::array<float, 4>> colour;
};

struct Document {
    Object* first = nullptr;
};

// Builds and owns the scene. Every node lives until Reset().
class Scene {
public:
    Document* AddDocument(bool makeActive = true);
    void SetActive(Document* document);  // null: no active document
    Document* Active() const { return active_; }

    Object* NewObject(int32_t type, std::optional<std::string> name = std::nullopt);
    Object* NewPolygonObject(std::vector<Vec3> points, std::vector<Polygon> polygons,
                             std::optional<std::string> name = std::nullopt);
    Material* NewMaterial(std::optional<std::string> name);

    void AddTop(Document* document, Object* object);  // appended after the last top-level object
    void AddChild(Object* parent, Object* child);     // appended after the last child
    void AddSibling(Object* after, Object* object);   // appended at the end of after's chain
    void SetCache(Object* owner, Object* cache) { owner->cache = cache; }
    void SetDeformCache(Object* owner, Object* cache) { owner->deformCache = cache; }

    Tag* AddTag(Object* object, int32_t type);  // appended after the last tag
    Tag* AddUvwTag(Object* object, std::vector<PolygonUvw> entries);
    // Normals: raw signed 16-bit values, 12 per polygon; entry count and size as given.
    Tag* AddNormalTag(Object* object, std::vector<int16_t> values, int32_t entryCount, int32_t entrySize);
    // Per point: 4 floats per point. Per corner: 16 floats per polygon (corners a, b, c, d).
    Tag* AddColourTag(Object* object, bool perPoint, std::vector<float> values);
    Tag* AddTextureTag(Object* object, Material* material, std::optional<std::string> restriction);
    Tag* AddSelectionTag(Object* object, std::optional<std::string> name,
                         std::optional<std::vector<int32_t>> selection);

    void Clear();

    // A point to go back to: RollBack removes every node and document made since, and sets the
    // active document back. What was made since must not be linked into anything made before:
    // a scene file refused halfway through leaves nothing behind this way.
    struct Checkpoint {
        size_t nodes, documents;
        Document* active;
        size_t objects, tags, materials;  // nodes of each kind
    };
    Checkpoint Mark() const;
    void RollBack(const Checkpoint& mark);

    // Whether a handle is a node or document of this scene (the tables check every handle).
    bool Owns(const void* node) const;
    bool OwnsDocument(const void* document) const;

private:
    template <class T, class... Args>
    T* Make(NodePool<T>& pool, Args&&... args);
    void AppendToChain(Node*& first, Node* node);
    NodePool<Object> objects_;
    NodePool<Tag> tags_;
    NodePool<Material> materials_;
    // Every chunk of the three pools by address, for Owns.
    struct Span {
        uintptr_t begin, end;
        Node::Kind kind;
        size_t first;
    };
    std::vector<Span> spans_;
    // First node of a chain of two or more → its last known node (a lone node is its own end).
    std::unordered_map<const Node*, Node*> chainEnds_;
    std::vector<std::unique_ptr<Document>> documents_;
    Document* active_ = nullptr;
};

// The script object a host script would hand over: it wraps one host object (or anything).
struct ScriptObject {
    void* wrapped = nullptr;
};

struct AllocatorStats {
    int64_t reallocCalls = 0;  // every Realloc call, failed ones included
    int64_t freeCalls = 0;     // Free calls with a non-null block
    int64_t liveBlocks = 0;    // blocks handed out (Realloc and GetCString) and not yet freed
    int64_t liveBytes = 0;
    std::vector<int64_t> requestBytes;  // byte size of every Realloc request, in order
    int64_t badFrees = 0;               // Free or Realloc of a block this host never handed out
};

struct ScriptLibraryConfig {
    bool pluginPresent = true;                                 // FindPlugin answers a plug-in
    bool recordPresent = true;                                 // GetLibraryRecord answers the record
    int32_t recordSize = vantrel::host::script::kRecordBytes;  // bytes 4-7 of the record
    bool obtainPresent = true, releasePresent = true, convertPresent = true, takeLockPresent = true,
         giveLockPresent = true;
    bool lockFails = false;         // TakeLock answers null
    bool handleFails = false;       // ObtainHandle answers null
    bool convertFails = false;      // Convert answers false
    bool convertGivesNull = false;  // Convert answers true but leaves the object null
};

struct ScriptLibraryCounters {
    int64_t lockTakes = 0, lockGives = 0, handlesObtained = 0, handlesReleased = 0, conversions = 0;
    int64_t hostCallsUnderLock = 0;  // scene, text or allocator calls made while the lock is held
    int64_t liveHandles = 0;
    bool lockHeld = false;
    // Calls of every slot, failed ones included (the counts above are successes).
    int64_t obtainCalls = 0, releaseCalls = 0, takeLockCalls = 0, giveLockCalls = 0;
    int64_t convertsWithDeadHandle = 0;  // Convert with a handle that is not live
    bool lastConvertHandleLive = false;
    int64_t handleCallsWithoutLock = 0;  // ObtainHandle, Convert or ReleaseHandle without the lock
    int64_t lockMisuse = 0;              // TakeLock while held, GiveLock while free or with a wrong token
    int64_t badHandleReleases = 0;       // ReleaseHandle of a handle that is not live
};

// Every host function the plug-in can call, for call counting.
// clang-format off
enum class Fn {
    Realloc, Free, DebugOutput, GetCString, ReleaseText, GetActiveDocument, GetFirstObject, GetNext,
    GetType, IsInstanceOf, GetName, GetDown, GetMl, GetCache, GetDeformCache, GetFirstTag, GetTag,
    GetDataCount, ObjectGetDataR, GetEntryCount, GetEntrySize, TagGetDataR, GetPolygonUvw,
    IsPerPointMode, GetPolygonCornerColours, GetMaterial, GetSettings, GetSelection, ContainerGetText,
    IsSelected, FindPlugin, GetLibraryRecord, PathInit, PathCopy, PathFree, InitResources,
    FreeResources, Count
};
// clang-format on

class Host {
public:
    Scene scene;

    // Empties the scene, counters, fault injection and settings; addresses stay. Blocks, texts,
    // paths and handles the plug-in still holds stay known (and counted as live), so that it can
    // still give them back after a Reset.
    void Reset();
    // Frees every block, text, path and handle still handed out and forgets them, so that the
    // ledger starts empty: for a caller whose plug-in instance that held them is gone (unloaded),
    // such as a test after one that leaks on purpose. Then Reset().
    void ResetWithFreshLedger();

    // The interface record handed to load action 1.
    void* InterfaceRecord();
    void SetVersion(int32_t version);
    void SetTableMissing(int table, bool missing);                // table 0..36
    void SetFunctionMissing(int table, int index, bool missing);  // tables 0..10
    // The library path handed as the third argument of load (a host path object).
    void* LibraryPath();
    const std::string& LibraryPathText() const;
    void SetLibraryPathText(std::string text);
    int64_t BadPathUses() const;  // PathCopy/PathFree on a holder without a live path, or a bad source
    int64_t LivePaths() const;    // host paths made by PathInit and not yet freed by PathFree
    void SetInitResourcesResult(bool ok);
    int64_t InitResourcesCalls() const;
    int64_t FreeResourcesCalls() const;
    const void* LastInitResourcesHolder() const;
    const std::string& LastInitResourcesPathText() const;  // the holder's path text at that call

    // Allocator: fail only the k-th Realloc call from now (1-based), or every call from the k-th on.
    void FailReallocAt(int64_t k);
    void FailReallocFrom(int64_t k);
    void ClearFaults();
    const AllocatorStats& Alloc() const;

    // Texts
    int64_t LiveTexts() const;      // texts made and not yet released to 0 references
    int64_t TextsObtained() const;  // texts handed to the plug-in
    void SetGetCStringFails(bool fails);
    void SetGetCStringExtraZeros(int zeros);  // extra 0 bytes at the end of every block
    int64_t BadTextUses() const;              // GetCString or ReleaseText of a text that is not live

    // Script library
    ScriptLibraryConfig& Script();
    const ScriptLibraryCounters& ScriptCounters() const;
    ScriptObject* Wrap(void* hostObject);  // owned by the host until Reset()

    // Debug output lines, in order
    const std::vector<std::string>& DebugLines() const;

    int64_t Calls(Fn f) const;
    void ResetCallCounts();
    // Handles of the wrong kind or unknown to the scene, passed to a table function.
    int64_t BadHandleUses() const;

    // Internal, used by the table functions.
    struct State;
    State& state();
};

Host& host();

// Whether one of the host's operations (a table function or a script library slot) is running:
// a test that watches the plug-in's own heap leaves out what the host allocates for itself.
bool InsideHostCall();

// Opens the built plug-in (dlopen here, LoadLibrary on Windows) and resolves its exports.
class Plugin {
public:
    // freshCopy: load a private copy of the file, so that the plug-in's process-wide state starts anew.
    static std::unique_ptr<Plugin> Open(const std::string& path, bool freshCopy, std::string* error);
    ~Plugin();

    int32_t Main(int32_t action, void* p1, void* p2, void* p3);
    int32_t Load();                           // action 1 with host().InterfaceRecord() and host().LibraryPath()
    int32_t Start();                          // action 2
    int32_t End();                            // action 3
    int32_t Message(int32_t id, void* data);  // action 6
    const void* Symbol(const char* name) const;

    VantrelMainFn c4d_main = nullptr;
    const uint8_t* g_maxon = nullptr;
    VantrelBeginFn Begin = nullptr;
    VantrelResultFn Result = nullptr;
    VantrelReleaseFn Release = nullptr;
    VantrelDocumentFn Document = nullptr;
    VantrelObjectSizesFn ObjectSizes = nullptr;
    VantrelResolveFn Resolve = nullptr;
    VantrelVisitFn Visit = nullptr;
    VantrelStateFn State = nullptr;

private:
    Plugin() = default;
    void* handle_ = nullptr;
    std::string copyPath_;
};

// The plug-in this build makes (its path is compiled in), or the plug-in's bare file name in a
// build without one.
std::string BuiltPluginPath();
// The plug-in to load when none is named: $VANTREL_PLUGIN, else BuiltPluginPath().
std::string DefaultPluginPath();

// The vector width ("sse2", "avx2" or "avx512") a plug-in loaded into this process runs its
// kernels at: the library's own rule (core/vector_width.h) over this processor and
// $VANTREL_VECTOR_WIDTH. The plug-in has no export for it; where the variable is set, it names
// the width on stderr itself at its first load.
const char* PluginVectorWidth();

}  // namespace standin

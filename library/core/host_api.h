// The host's operations as the plug-in sees them: the records that cross the boundary, the layout
// of the interface record and its tables, and one checked call per operation.
//
// Every call goes through the function pointers read from the tables at load. Where a table or a
// function is missing (also before the first load), the call does not happen and answers the
// failure value of its kind: null, false, 0, or nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

using HostBool = uint8_t;  // only the low byte of a host Bool counts

struct Matrix {
    double v[12];  // offset x y z, axis1 x y z, axis2 x y z, axis3 x y z
};
struct HostPolygon {
    int32_t a, b, c, d;
};
// A polygon whose last two indices are equal is a triangle: its corners are a, b and c.
inline bool IsTriangle(const HostPolygon& p) { return p.c == p.d; }
struct HostPoint {
    double x, y, z;
};
struct PolygonUvw {
    double v[12];  // a.u a.v a.w, b.u b.v b.w, c.u c.v c.w, d.u d.v d.w
};
struct AllocSite {
    const char* file;
    int32_t line;
    int32_t reserved;
};
static_assert(sizeof(Matrix) == 96 && sizeof(HostPolygon) == 16 && sizeof(HostPoint) == 24);
static_assert(sizeof(PolygonUvw) == 96 && sizeof(AllocSite) == 16);

namespace host {

namespace type {
constexpr int32_t SceneObject = 5155;
constexpr int32_t PolygonObject = 5100;
constexpr int32_t TextureTag = 5616;
constexpr int32_t PolygonSelectionTag = 5673;
constexpr int32_t UvwTag = 5671;
constexpr int32_t NormalTag = 5711;
constexpr int32_t VertexColourTag = 431000045;
constexpr int32_t PointData = 5600;
constexpr int32_t PolygonData = 5604;
constexpr int32_t TextureRestriction = 1006;
constexpr int32_t ScriptLibraryId = 1025707;
constexpr int32_t ScriptLibraryKind = 17;
constexpr int32_t Utf8 = 1;
}  // namespace type

constexpr int kTableCount = 37;
constexpr int32_t kMinimumVersion = 2026100;

struct InterfaceRecord {
    int32_t version;
    int32_t reserved;
    const void* tables[kTableCount];
};
static_assert(offsetof(InterfaceRecord, tables) == 8 && sizeof(InterfaceRecord) == 8 + 8 * 37);

struct SystemTable {
    void* (*Realloc)(void* block, int64_t bytes, const AllocSite* site);
    void (*Free)(void* block);
    void (*DebugOutput)(const char* utf8Line);
};
struct TextTable {
    HostBool (*GetCString)(const void* text, int32_t encoding, char** block, int64_t* length);
    void (*ReleaseText)(void* text);
};
struct DocumentTable {
    void* (*GetActiveDocument)();
    void* (*GetFirstObject)(void* document);
};
struct NodeTable {
    void* (*GetNext)(void* node);
    int32_t (*GetType)(void* node);
    HostBool (*IsInstanceOf)(void* node, int32_t type);
    void* (*GetName)(void* node);
};
struct ObjectTable {
    void* (*GetDown)(void* object);
    const Matrix* (*GetMl)(void* object);
    void* (*GetCache)(void* object);
    void* (*GetDeformCache)(void* object);
    void* (*GetFirstTag)(void* object);
    void* (*GetTag)(void* object, int32_t type, int32_t index);
    int32_t (*GetDataCount)(void* object, int32_t type);
    const void* (*GetDataR)(void* object, int32_t type, int32_t index);
};
struct TagTable {
    int32_t (*GetEntryCount)(void* tag);
    int32_t (*GetEntrySize)(void* tag);
    const void* (*GetDataR)(void* tag);
    void (*GetPolygonUvw)(void* tag, int32_t polygon, PolygonUvw* out);
    HostBool (*IsPerPointMode)(void* tag);
    void (*GetPolygonCornerColours)(const void* tagData, int32_t polygon, float* out16);
    void* (*GetMaterial)(void* textureTag, HostBool second);
    void* (*GetSettings)(void* tag);
    void* (*GetSelection)(void* selectionTag);
};
struct ContainerTable {
    void* (*GetText)(void* container, int32_t id);
};
struct SelectionTable {
    HostBool (*IsSelected)(void* selection, int32_t index);
};
struct PluginTable {
    void* (*FindPlugin)(int32_t id, int32_t kind);
    const void* (*GetLibraryRecord)(void* plugin);
};
struct PathTable {
    void (*PathInit)(void* holder8);
    void (*PathCopy)(void* holder8, const void* sourcePath);
    void (*PathFree)(void* holder8);
};
struct ResourceTable {
    HostBool (*InitResources)(const void* pathHolder8);
    void (*FreeResources)();
};

// Keeps the record's tables, reports every missing one through DebugOutput and answers the
// record's version. The record itself must not be null.
int32_t Setup(const InterfaceRecord* record);
// Drops the kept tables: every call fails again as before the first load.
void Forget();

namespace detail {
// The host's function pointers, read from its tables once at set-up (all null for a missing
// table): a call then loads its pointer straight from here instead of going through the table.
struct Functions {
    SystemTable system;
    TextTable text;
    DocumentTable document;
    NodeTable node;
    ObjectTable object;
    TagTable tag;
    ContainerTable container;
    SelectionTable selection;
    PluginTable plugins;
    PathTable path;
    ResourceTable resources;
};
extern Functions g_functions;

// Calls fn(args...) when the host has it, else answers the failure value R{}.
template <class R, class... P, class... A>
inline R CallOr(R (*fn)(P...), A... args) {
    if (fn == nullptr) return R{};
    return fn(args...);
}
template <class... P, class... A>
inline void CallIf(void (*fn)(P...), A... args) {
    if (fn != nullptr) fn(args...);
}
// A host Bool: only the low byte counts.
template <class... P, class... A>
inline bool CallBool(HostBool (*fn)(P...), A... args) {
    return fn != nullptr && fn(args...) != 0;
}
inline const Functions& F() { return g_functions; }
}  // namespace detail

// system
inline void* Realloc(void* block, int64_t bytes, const AllocSite* site) {
    return detail::CallOr(detail::F().system.Realloc, block, bytes, site);
}
inline void Free(void* block) { detail::CallIf(detail::F().system.Free, block); }
inline void DebugOutput(const char* line) { detail::CallIf(detail::F().system.DebugOutput, line); }
// text
inline bool GetCString(const void* text, char** block, int64_t* length) {
    return detail::CallBool(detail::F().text.GetCString, text, type::Utf8, block, length);
}
inline void ReleaseText(void* text) { detail::CallIf(detail::F().text.ReleaseText, text); }
// document
inline void* GetActiveDocument() { return detail::CallOr(detail::F().document.GetActiveDocument); }
inline void* GetFirstObject(void* document) { return detail::CallOr(detail::F().document.GetFirstObject, document); }
// node
inline void* GetNext(void* node) { return detail::CallOr(detail::F().node.GetNext, node); }
inline int32_t GetType(void* node) { return detail::CallOr(detail::F().node.GetType, node); }
inline bool IsInstanceOf(void* node, int32_t t) { return detail::CallBool(detail::F().node.IsInstanceOf, node, t); }
inline void* GetName(void* node) { return detail::CallOr(detail::F().node.GetName, node); }
// object
inline void* GetDown(void* object) { return detail::CallOr(detail::F().object.GetDown, object); }
inline const Matrix* GetMl(void* object) { return detail::CallOr(detail::F().object.GetMl, object); }
inline void* GetCache(void* object) { return detail::CallOr(detail::F().object.GetCache, object); }
inline void* GetDeformCache(void* object) { return detail::CallOr(detail::F().object.GetDeformCache, object); }
inline void* GetFirstTag(void* object) { return detail::CallOr(detail::F().object.GetFirstTag, object); }
inline void* GetTag(void* object, int32_t t, int32_t index) {
    return detail::CallOr(detail::F().object.GetTag, object, t, index);
}
inline int32_t GetDataCount(void* object, int32_t t) {
    return detail::CallOr(detail::F().object.GetDataCount, object, t);
}
inline const void* GetObjectData(void* object, int32_t t) {
    return detail::CallOr(detail::F().object.GetDataR, object, t, int32_t{0});
}
// tag
inline int32_t GetEntryCount(void* tag) { return detail::CallOr(detail::F().tag.GetEntryCount, tag); }
inline int32_t GetEntrySize(void* tag) { return detail::CallOr(detail::F().tag.GetEntrySize, tag); }
inline const void* GetTagData(void* tag) { return detail::CallOr(detail::F().tag.GetDataR, tag); }
inline void GetPolygonUvw(void* tag, int32_t polygon, PolygonUvw* out) {
    detail::CallIf(detail::F().tag.GetPolygonUvw, tag, polygon, out);
}
// The host's GetPolygonUvw itself, for a loop that calls it once per polygon; null where missing.
using PolygonUvwFunction = void (*)(void* tag, int32_t polygon, PolygonUvw* out);
inline PolygonUvwFunction FindPolygonUvw() { return detail::F().tag.GetPolygonUvw; }
inline bool IsPerPointMode(void* tag) { return detail::CallBool(detail::F().tag.IsPerPointMode, tag); }
inline void GetPolygonCornerColours(const void* tagData, int32_t polygon, float* out16) {
    detail::CallIf(detail::F().tag.GetPolygonCornerColours, tagData, polygon, out16);
}
// The host's GetPolygonCornerColours itself, for a loop over polygons; null where missing.
using PolygonCornerColoursFunction = void (*)(const void* tagData, int32_t polygon, float* out16);
inline PolygonCornerColoursFunction FindPolygonCornerColours() { return detail::F().tag.GetPolygonCornerColours; }
inline void* GetMaterial(void* textureTag) {
    return detail::CallOr(detail::F().tag.GetMaterial, textureTag, HostBool{0});
}
inline void* GetSettings(void* tag) { return detail::CallOr(detail::F().tag.GetSettings, tag); }
inline void* GetSelection(void* selectionTag) { return detail::CallOr(detail::F().tag.GetSelection, selectionTag); }
// container, selection
inline void* GetText(void* container, int32_t id) {
    return detail::CallOr(detail::F().container.GetText, container, id);
}
inline bool IsSelected(void* selection, int32_t index) {
    return detail::CallBool(detail::F().selection.IsSelected, selection, index);
}
// The host's IsSelected itself, for a loop over polygons; null where missing. Only the low byte of
// its answer counts.
using IsSelectedFunction = HostBool (*)(void* selection, int32_t index);
inline IsSelectedFunction FindIsSelected() { return detail::F().selection.IsSelected; }
// plug-ins
inline void* FindPlugin(int32_t id, int32_t kind) { return detail::CallOr(detail::F().plugins.FindPlugin, id, kind); }
inline const void* GetLibraryRecord(void* plugin) {
    return detail::CallOr(detail::F().plugins.GetLibraryRecord, plugin);
}
// path
inline void PathInit(void* holder8) { detail::CallIf(detail::F().path.PathInit, holder8); }
inline void PathCopy(void* holder8, const void* source) { detail::CallIf(detail::F().path.PathCopy, holder8, source); }
inline void PathFree(void* holder8) { detail::CallIf(detail::F().path.PathFree, holder8); }
// resources
inline bool InitResources(const void* holder8) {
    return detail::CallBool(detail::F().resources.InitResources, holder8);
}
inline void FreeResources() { detail::CallIf(detail::F().resources.FreeResources); }

}  // namespace host
}  // namespace vantrel

// The host's operations as the plug-in sees them: the records that cross the boundary, the layout
// of the interface record and its tables, and one checked call per operation.
//
// Every call goes through the tables kept at load. Where a table or a function is missing (also
// before the first load), the call does not happen and answers the failure value of its kind:
// null, false, 0, or nothing.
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

// system
void* Realloc(void* block, int64_t bytes, const AllocSite* site);
void Free(void* block);
void DebugOutput(const char* line);
// text
bool GetCString(const void* text, char** block, int64_t* length);
void ReleaseText(void* text);
// document
void* GetActiveDocument();
void* GetFirstObject(void* document);
// node
void* GetNext(void* node);
int32_t GetType(void* node);
bool IsInstanceOf(void* node, int32_t type);
void* GetName(void* node);
// object
void* GetDown(void* object);
const Matrix* GetMl(void* object);
void* GetCache(void* object);
void* GetDeformCache(void* object);
void* GetFirstTag(void* object);
void* GetTag(void* object, int32_t type, int32_t index);
int32_t GetDataCount(void* object, int32_t type);
const void* GetObjectData(void* object, int32_t type);
// tag
int32_t GetEntryCount(void* tag);
int32_t GetEntrySize(void* tag);
const void* GetTagData(void* tag);
void GetPolygonUvw(void* tag, int32_t polygon, PolygonUvw* out);
// The host's GetPolygonUvw itself, for a loop that calls it once per polygon; null where missing.
using PolygonUvwFunction = void (*)(void* tag, int32_t polygon, PolygonUvw* out);
PolygonUvwFunction FindPolygonUvw();
bool IsPerPointMode(void* tag);
void GetPolygonCornerColours(const void* tagData, int32_t polygon, float* out16);
void* GetMaterial(void* textureTag);
void* GetSettings(void* tag);
void* GetSelection(void* selectionTag);
// container, selection
void* GetText(void* container, int32_t id);
bool IsSelected(void* selection, int32_t index);
// plug-ins
void* FindPlugin(int32_t id, int32_t kind);
const void* GetLibraryRecord(void* plugin);
// path
void PathInit(void* holder8);
void PathCopy(void* holder8, const void* sourcePath);
void PathFree(void* holder8);
// resources
bool InitResources(const void* pathHolder8);
void FreeResources();

}  // namespace host
}  // namespace vantrel

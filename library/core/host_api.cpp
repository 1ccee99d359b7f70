#include "core/host_api.h"

#include <cstdio>

namespace vantrel::host {
namespace {

const void* g_tables[kTableCount] = {};

enum TableIndex {
    kSystem, kText, kDocument, kNode, kObject, kTag, kContainer, kSelection, kPlugins, kPath, kResources
};

template <class T>
const T* Table(int index) {
    return static_cast<const T*>(g_tables[index]);
}

// Calls table.fn(args...) when both exist, else answers fallback.
#define VANTREL_HOST_CALL(TableType, index, fn, fallback, ...)        \
    do {                                                              \
        const TableType* tbl = Table<TableType>(index);                 \
        if (tbl == nullptr || tbl->fn == nullptr) return fallback;        \
        return tbl->fn(__VA_ARGS__);                                    \
    } while (0)

// The same for a host Bool, of which only the low byte counts.
#define VANTREL_HOST_BOOL(TableType, index, fn, ...)                  \
    do {                                                              \
        const TableType* tbl = Table<TableType>(index);                 \
        if (tbl == nullptr || tbl->fn == nullptr) return false;           \
        return tbl->fn(__VA_ARGS__) != 0;                               \
    } while (0)

#define VANTREL_HOST_DO(TableType, index, fn, ...)                    \
    do {                                                              \
        const TableType* tbl = Table<TableType>(index);                 \
        if (tbl != nullptr && tbl->fn != nullptr) tbl->fn(__VA_ARGS__);     \
    } while (0)

}  // namespace

int32_t Setup(const InterfaceRecord* record) {
    for (int i = 0; i < kTableCount; ++i) g_tables[i] = record->tables[i];
    for (int i = 0; i < kTableCount; ++i) {
        if (g_tables[i] != nullptr) continue;
        char line[64];
        std::snprintf(line, sizeof line, "vantrel: host interface table %d is missing", i);
        DebugOutput(line);
    }
    return record->version;
}

void Forget() {
    for (const void*& t : g_tables) t = nullptr;
}

void* Realloc(void* block, int64_t bytes, const AllocSite* site) {
    VANTREL_HOST_CALL(SystemTable, kSystem, Realloc, nullptr, block, bytes, site);
}
void Free(void* block) { VANTREL_HOST_DO(SystemTable, kSystem, Free, block); }
void DebugOutput(const char* line) { VANTREL_HOST_DO(SystemTable, kSystem, DebugOutput, line); }

bool GetCString(const void* text, char** block, int64_t* length) {
    VANTREL_HOST_BOOL(TextTable, kText, GetCString, text, type::Utf8, block, length);
}
void ReleaseText(void* text) { VANTREL_HOST_DO(TextTable, kText, ReleaseText, text); }

void* GetActiveDocument() { VANTREL_HOST_CALL(DocumentTable, kDocument, GetActiveDocument, nullptr); }
void* GetFirstObject(void* document) {
    VANTREL_HOST_CALL(DocumentTable, kDocument, GetFirstObject, nullptr, document);
}

void* GetNext(void* node) { VANTREL_HOST_CALL(NodeTable, kNode, GetNext, nullptr, node); }
int32_t GetType(void* node) { VANTREL_HOST_CALL(NodeTable, kNode, GetType, 0, node); }
bool IsInstanceOf(void* node, int32_t t) {
    VANTREL_HOST_BOOL(NodeTable, kNode, IsInstanceOf, node, t);
}
void* GetName(void* node) { VANTREL_HOST_CALL(NodeTable, kNode, GetName, nullptr, node); }

void* GetDown(void* object) { VANTREL_HOST_CALL(ObjectTable, kObject, GetDown, nullptr, object); }
const Matrix* GetMl(void* object) { VANTREL_HOST_CALL(ObjectTable, kObject, GetMl, nullptr, object); }
void* GetCache(void* object) { VANTREL_HOST_CALL(ObjectTable, kObject, GetCache, nullptr, object); }
void* GetDeformCache(void* object) {
    VANTREL_HOST_CALL(ObjectTable, kObject, GetDeformCache, nullptr, object);
}
void* GetFirstTag(void* object) { VANTREL_HOST_CALL(ObjectTable, kObject, GetFirstTag, nullptr, object); }
void* GetTag(void* object, int32_t t, int32_t index) {
    VANTREL_HOST_CALL(ObjectTable, kObject, GetTag, nullptr, object, t, index);
}
int32_t GetDataCount(void* object, int32_t t) {
    VANTREL_HOST_CALL(ObjectTable, kObject, GetDataCount, 0, object, t);
}
const void* GetObjectData(void* object, int32_t t) {
    VANTREL_HOST_CALL(ObjectTable, kObject, GetDataR, nullptr, object, t, 0);
}

int32_t GetEntryCount(void* tag) { VANTREL_HOST_CALL(TagTable, kTag, GetEntryCount, 0, tag); }
int32_t GetEntrySize(void* tag) { VANTREL_HOST_CALL(TagTable, kTag, GetEntrySize, 0, tag); }
const void* GetTagData(void* tag) { VANTREL_HOST_CALL(TagTable, kTag, GetDataR, nullptr, tag); }
void GetPolygonUvw(void* tag, int32_t polygon, PolygonUvw* out) {
    VANTREL_HOST_DO(TagTable, kTag, GetPolygonUvw, tag, polygon, out);
}
PolygonUvwFunction FindPolygonUvw() {
    const TagTable* tbl = Table<TagTable>(kTag);
    return tbl != nullptr ? tbl->GetPolygonUvw : nullptr;
}
bool IsPerPointMode(void* tag) { VANTREL_HOST_BOOL(TagTable, kTag, IsPerPointMode, tag); }
void GetPolygonCornerColours(const void* tagData, int32_t polygon, float* out16) {
    VANTREL_HOST_DO(TagTable, kTag, GetPolygonCornerColours, tagData, polygon, out16);
}
void* GetMaterial(void* textureTag) {
    VANTREL_HOST_CALL(TagTable, kTag, GetMaterial, nullptr, textureTag, HostBool{0});
}
void* GetSettings(void* tag) { VANTREL_HOST_CALL(TagTable, kTag, GetSettings, nullptr, tag); }
void* GetSelection(void* selectionTag) {
    VANTREL_HOST_CALL(TagTable, kTag, GetSelection, nullptr, selectionTag);
}

void* GetText(void* container, int32_t id) {
    VANTREL_HOST_CALL(ContainerTable, kContainer, GetText, nullptr, container, id);
}
bool IsSelected(void* selection, int32_t index) {
    VANTREL_HOST_BOOL(SelectionTable, kSelection, IsSelected, selection, index);
}

void* FindPlugin(int32_t id, int32_t kind) {
    VANTREL_HOST_CALL(PluginTable, kPlugins, FindPlugin, nullptr, id, kind);
}
const void* GetLibraryRecord(void* plugin) {
    VANTREL_HOST_CALL(PluginTable, kPlugins, GetLibraryRecord, nullptr, plugin);
}

void PathInit(void* holder8) { VANTREL_HOST_DO(PathTable, kPath, PathInit, holder8); }
void PathCopy(void* holder8, const void* source) { VANTREL_HOST_DO(PathTable, kPath, PathCopy, holder8, source); }
void PathFree(void* holder8) { VANTREL_HOST_DO(PathTable, kPath, PathFree, holder8); }

bool InitResources(const void* holder8) {
    VANTREL_HOST_BOOL(ResourceTable, kResources, InitResources, holder8);
}
void FreeResources() { VANTREL_HOST_DO(ResourceTable, kResources, FreeResources); }

}  // namespace vantrel::host

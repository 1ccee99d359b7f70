// The binary interface between the host and the plug-in, written once in C++: the records that
// cross it, the type numbers, the interface record, the operation tables with the signature of
// every function, and the slots of the script library record. The plug-in calls through these
// declarations (library/core/host_api.h adds its checked calls); the stand-in host, the hostile
// test host and the benchmarks' plain host fill them. Declarations only: nothing here belongs to
// one host or to the plug-in, and nothing of the library's internals is needed to use it.
//
// A host function is added in its table's struct, at its place in the table; the table sizes
// follow from the structs. The layout tests (the stand-in's and the Python host's) write the
// numbers out on their own, so that a wrong edit here fails them.
//
// C++ only, unlike vantrel.h, which scripts read as C.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantrel::host {

using Bool = uint8_t;  // a reader looks at the low byte only

// ---- records (natural alignment, no padding beyond it)

struct Matrix {
    double v[12];  // offset x y z, axis1 x y z, axis2 x y z, axis3 x y z
    static constexpr Matrix Identity() { return {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}}; }
};
struct Point {
    double x, y, z;
};
// A polygon's four point indices; a triangle repeats its third index as the fourth.
struct Polygon {
    int32_t a, b, c, d;
};
struct PolygonUvw {
    double v[12];  // a.u a.v a.w, b.u b.v b.w, c.u c.v c.w, d.u d.v d.w
};
// A polygon's corner colours as GetPolygonCornerColours writes them.
struct CornerColours {
    float rgba[16];  // RGBA of corner a, b, c, d
};
struct AllocSite {
    const char* file;
    int32_t line;
    int32_t reserved;  // 0
};
static_assert(sizeof(Matrix) == 96 && sizeof(Point) == 24 && sizeof(Polygon) == 16);
static_assert(sizeof(PolygonUvw) == 96 && sizeof(CornerColours) == 64 && sizeof(AllocSite) == 16);
static_assert(offsetof(AllocSite, line) == 8 && offsetof(AllocSite, reserved) == 12);

// ---- type numbers and parameter ids

namespace type {
constexpr int32_t SceneObject = 5155;  // asked with IsInstanceOf: any scene object
constexpr int32_t PolygonObject = 5100;
constexpr int32_t TextureTag = 5616;
constexpr int32_t PolygonSelectionTag = 5673;
constexpr int32_t UvwTag = 5671;  // GetTag's types
constexpr int32_t NormalTag = 5711;
constexpr int32_t VertexColourTag = 431000045;
constexpr int32_t PointData = 5600;  // GetDataCount's and GetDataR's types
constexpr int32_t PolygonData = 5604;
constexpr int32_t TextureRestriction = 1006;  // a texture tag's text parameter: its selection restriction
constexpr int32_t ScriptLibraryId = 1025707;  // FindPlugin's id and kind of the script library
constexpr int32_t ScriptLibraryKind = 17;
constexpr int32_t Utf8 = 1;  // GetCString's encoding
}  // namespace type

// ---- the interface record, first argument of load action 1

constexpr int kTableCount = 37;
constexpr int32_t kMinimumVersion = 2026100;  // the plug-in refuses a record of a lower version

struct InterfaceRecord {
    int32_t version;
    int32_t reserved;                 // 0
    const void* tables[kTableCount];  // null: the table is missing
};
static_assert(offsetof(InterfaceRecord, reserved) == 4 && offsetof(InterfaceRecord, tables) == 8);
static_assert(sizeof(InterfaceRecord) == 8 + 8 * 37);

// ---- tables 0..10: arrays of function pointers in this order. Tables 11 to 36 are the host's other
// services; the plug-in only checks that they are there.

struct SystemTable {  // 0
    void* (*Realloc)(void* block, int64_t bytes, const AllocSite* site);
    void (*Free)(void* block);
    void (*DebugOutput)(const char* utf8Line);
};
struct TextTable {  // 1
    Bool (*GetCString)(const void* text, int32_t encoding, char** block, int64_t* length);
    void (*ReleaseText)(void* text);
};
struct DocumentTable {  // 2
    void* (*GetActiveDocument)();
    void* (*GetFirstObject)(void* document);
};
struct NodeTable {  // 3
    void* (*GetNext)(void* node);
    int32_t (*GetType)(void* node);
    Bool (*IsInstanceOf)(void* node, int32_t type);
    void* (*GetName)(void* node);
};
struct ObjectTable {  // 4
    void* (*GetDown)(void* object);
    const Matrix* (*GetMl)(void* object);
    void* (*GetCache)(void* object);
    void* (*GetDeformCache)(void* object);
    void* (*GetFirstTag)(void* object);
    void* (*GetTag)(void* object, int32_t type, int32_t index);
    int32_t (*GetDataCount)(void* object, int32_t type);
    const void* (*GetDataR)(void* object, int32_t type, int32_t index);
};
struct TagTable {  // 5
    int32_t (*GetEntryCount)(void* tag);
    int32_t (*GetEntrySize)(void* tag);
    const void* (*GetDataR)(void* tag);
    void (*GetPolygonUvw)(void* tag, int32_t polygon, PolygonUvw* out);
    Bool (*IsPerPointMode)(void* vertexColourTag);
    void (*GetPolygonCornerColours)(const void* tagData, int32_t polygon, float* out16);
    void* (*GetMaterial)(void* textureTag, Bool second);
    void* (*GetSettings)(void* tag);
    void* (*GetSelection)(void* polygonSelectionTag);
};
struct ContainerTable {  // 6
    void* (*GetText)(void* container, int32_t id);
};
struct SelectionTable {  // 7
    Bool (*IsSelected)(void* selection, int32_t index);
};
struct PluginTable {  // 8
    void* (*FindPlugin)(int32_t id, int32_t kind);
    const void* (*GetLibraryRecord)(void* plugin);
};
struct PathTable {  // 9
    void (*PathInit)(void* holder8);
    void (*PathCopy)(void* holder8, const void* sourcePath);
    void (*PathFree)(void* holder8);
};
struct ResourceTable {  // 10
    Bool (*InitResources)(const void* pathHolder8);
    void (*FreeResources)();
};

// Tables 0..10 side by side, in table order.
struct Tables {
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
constexpr int kCalledTableCount = 11;

// Calls visit(i, table) for table i = 0..10 of `tables` (const or not), in table order.
template <class T, class Visit>
constexpr void ForEachTable(T& tables, Visit&& visit) {
    visit(0, tables.system);
    visit(1, tables.text);
    visit(2, tables.document);
    visit(3, tables.node);
    visit(4, tables.object);
    visit(5, tables.tag);
    visit(6, tables.container);
    visit(7, tables.selection);
    visit(8, tables.plugins);
    visit(9, tables.path);
    visit(10, tables.resources);
}

// The number of functions in each of tables 0..10, and in the longest of them.
constexpr std::array<int, kCalledTableCount> TableSizes() {
    std::array<int, kCalledTableCount> sizes{};
    const Tables tables{};
    ForEachTable(tables, [&sizes](int i, const auto& table) {
        sizes[static_cast<size_t>(i)] = int{sizeof table / sizeof(void*)};
    });
    return sizes;
}
constexpr std::array<int, kCalledTableCount> kTableSizes = TableSizes();
constexpr int LongestTable() {
    int longest = 0;
    for (int size : kTableSizes) longest = size > longest ? size : longest;
    return longest;
}
constexpr int kLongestTable = LongestTable();
constexpr int AllTableFunctions() {
    int all = 0;
    for (int size : kTableSizes) all += size;
    return all;
}
// Function pointers only: a table is exactly its functions, and the tables follow each other.
static_assert(sizeof(Tables) == sizeof(void*) * AllTableFunctions() && sizeof(void*) == 8);

// ---- the script library record (GetLibraryRecord): a size and function slots at byte offsets.
// A slot is usable only when all of its 8 bytes lie within the size and it is non-null.

namespace script {
constexpr int32_t kSizeOffset = 4;  // Int32: the record's size in bytes
constexpr int32_t kObtainHandle = 16;
constexpr int32_t kReleaseHandle = 24;
constexpr int32_t kConvert = 216;
constexpr int32_t kTakeLock = 344;
constexpr int32_t kGiveLock = 352;
constexpr int32_t kSlotBytes = 8;
constexpr int32_t kRecordBytes = kGiveLock + kSlotBytes;  // a record with every slot usable

using ObtainHandleFn = void* (*)();  // null: none
using ReleaseHandleFn = void (*)(void** handleVariable);
using ConvertFn = Bool (*)(void* handle, void* scriptObject, void** hostObject);
using TakeLockFn = void* (*)();  // a lock token, null on failure
using GiveLockFn = void (*)(void** tokenVariable);
}  // namespace script

}  // namespace vantrel::host

// A host made of plain arrays, for timing: it hands the plug-in its points, polygons and tag data in
// place, as a real host hands over its own arrays, and keeps no bookkeeping beyond a call counter
// on the allocator. The operation tables follow the binary host contract; everything the
// benchmarks never ask for answers the contract's failure value (null, false, 0).
//
// Nothing here bounds-checks on the plug-in's behalf beyond what a host would: a tag's data is
// handed out whole, a polygon's texture coordinates are copied from its record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/vantrel.h"

namespace plainhost {

struct Matrix {
    double v[12];  // offset x y z, axis1 x y z, axis2 x y z, axis3 x y z
};
struct Point {
    double x, y, z;
};
struct Polygon {
    int32_t a, b, c, d;
};
struct PolygonUvw {
    double v[12];  // a.u a.v a.w, b.u b.v b.w, c.u c.v c.w, d.u d.v d.w
};

constexpr Matrix kIdentity = {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}};

namespace type {
constexpr int32_t SceneObject = 5155;
constexpr int32_t PolygonObject = 5100;
constexpr int32_t NullObject = 5140;
constexpr int32_t TextureTag = 5616;
constexpr int32_t PolygonSelectionTag = 5673;
constexpr int32_t UvwTag = 5671;
constexpr int32_t NormalTag = 5711;
constexpr int32_t VertexColourTag = 431000045;
constexpr int32_t PointData = 5600;
constexpr int32_t PolygonData = 5604;
constexpr int32_t Material = 5703;
}  // namespace type

// A host text: bytes without a terminating NUL.
struct Text {
    std::string bytes;
};

struct Material {
    int32_t type = type::Material;
    void* next = nullptr;
    Text name;
};

// Selected polygons as one byte per polygon (0 or 1).
struct Selection {
    const uint8_t* selected = nullptr;
    int32_t count = 0;
};

struct Tag {
    int32_t type = 0;
    Tag* next = nullptr;
    const Text* name = nullptr;
    // data tags (texture coordinates, normals, vertex colours)
    const void* data = nullptr;
    int32_t entryCount = 0;
    int32_t entrySize = 0;
    bool perPoint = false;
    // texture tag: its material and its selection restriction (null: none)
    Material* material = nullptr;
    const Text* restriction = nullptr;
    // polygon selection tag
    const Selection* selection = nullptr;
};

struct Object {
    int32_t type = type::NullObject;
    Object* next = nullptr;
    Object* down = nullptr;
    Matrix local = kIdentity;
    const Point* points = nullptr;
    int32_t pointCount = 0;
    const Polygon* polygons = nullptr;
    int32_t polygonCount = 0;
    Tag* firstTag = nullptr;
};

// Prepends a tag to the object's tag list.
void AddTag(Object& object, Tag& tag);
// Makes child the first child of parent (the earlier first child follows it).
void AddChild(Object& parent, Object& child);

// The allocator behind table 0: malloc/realloc/free, counting the plug-in's calls and the bytes
// its live blocks hold (the high-water mark resets on request).
struct AllocatorCounters {
    uint64_t reallocCalls = 0;
    int64_t liveBytes = 0;
    int64_t peakBytes = 0;
};
AllocatorCounters& Allocator();
void ResetPeak();

// The interface record handed to the plug-in's first load action.
const void* InterfaceRecord();

// The built plug-in, opened with dlopen and loaded through c4d_main as the host loads it. A script
// object is the host object itself here: the script library's conversion answers its argument.
class Plugin {
public:
    // Null on failure, with the reason in *error.
    static std::unique_ptr<Plugin> Open(const std::string& path, std::string* error);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    VantrelBeginFn Begin = nullptr;
    VantrelResultFn Result = nullptr;
    VantrelReleaseFn Release = nullptr;
    VantrelVisitFn Visit = nullptr;

private:
    Plugin() = default;
    void* handle_ = nullptr;
    VantrelMainFn main_ = nullptr;
};

// The host's per-polygon operations, as the plug-in finds them in the tables: the bare streams
// make the same calls.
using GetPolygonUvwFn = void (*)(void* tag, int32_t polygon, PolygonUvw* out);
using IsSelectedFn = uint8_t (*)(void* selection, int32_t index);
using GetPolygonCornerColoursFn = void (*)(const void* tagData, int32_t polygon, float* out16);
GetPolygonUvwFn PolygonUvwFunction();
IsSelectedFn IsSelectedFunction();
GetPolygonCornerColoursFn CornerColoursFunction();

}  // namespace plainhost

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

#include "vantrel/host_interface.h"
#include "vantrel/vantrel.h"

namespace plainhost {

// The records and type numbers of the host interface.
using vantrel::host::Matrix;
using vantrel::host::Point;
using vantrel::host::Polygon;
using vantrel::host::PolygonUvw;

constexpr Matrix kIdentity = Matrix::Identity();

namespace type {
using namespace vantrel::host::type;
// This host's own types, which the plug-in never asks about.
constexpr int32_t NullObject = 5140;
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
using GetPolygonUvwFn = decltype(vantrel::host::TagTable::GetPolygonUvw);
using IsSelectedFn = decltype(vantrel::host::SelectionTable::IsSelected);
using GetPolygonCornerColoursFn = decltype(vantrel::host::TagTable::GetPolygonCornerColours);
GetPolygonUvwFn PolygonUvwFunction();
IsSelectedFn IsSelectedFunction();
GetPolygonCornerColoursFn CornerColoursFunction();

}  // namespace plainhost

// The plain-array host for scripts: a script (benchmarks/compare_numpy.py) hands over its own
// NumPy arrays as a polygon object's points and polygons and then calls the plug-in's exports
// itself (the plug-in is the same loaded file). The arrays must outlive the object.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "plain_host.h"

namespace {
std::unique_ptr<plainhost::Plugin> g_plugin;
std::vector<std::unique_ptr<plainhost::Object>> g_objects;
}  // namespace

extern "C" {

// Opens and loads the plug-in; 1 on success, 0 with the reason on stderr.
__attribute__((visibility("default"))) int plainhost_load(const char* path) {
    std::string error;
    g_plugin = plainhost::Plugin::Open(path, &error);
    if (!g_plugin) std::fprintf(stderr, "plainhost: %s\n", error.c_str());
    return g_plugin ? 1 : 0;
}

// A polygon object over the caller's arrays (3 doubles per point, 4 int32 per polygon); the
// address is also its script object.
__attribute__((visibility("default"))) void* plainhost_polygon_object(const double* points, int32_t pointCount,
                                                                      const int32_t* polygons, int32_t polygonCount) {
    auto o = std::make_unique<plainhost::Object>();
    o->type = plainhost::type::PolygonObject;
    o->points = reinterpret_cast<const plainhost::Point*>(points);
    o->pointCount = pointCount;
    o->polygons = reinterpret_cast<const plainhost::Polygon*>(polygons);
    o->polygonCount = polygonCount;
    g_objects.push_back(std::move(o));
    return g_objects.back().get();
}

__attribute__((visibility("default"))) uint64_t plainhost_realloc_calls() {
    return plainhost::Allocator().reallocCalls;
}
}

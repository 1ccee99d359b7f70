// The bare stream's host-call loops built into a module of their own, which the benchmark loads
// with dlopen as it loads the plug-in. A call from a loaded module into the host program crosses
// the same distance as the plug-in's calls do; on some processors such a call costs more than one
// within the program (on the benchmark machine the selection loop takes ~11 ms for 4 M polygons
// from here against ~6 ms from inside the program), so the loops in the program understate what a
// plug-in's host calls must cost.
#include "bare_stream.h"

#define VANTREL_BARE_EXPORT extern "C" __attribute__((visibility("default")))

VANTREL_BARE_EXPORT void BareUvCalls(plainhost::GetPolygonUvwFn fn, void* tag, int32_t polygons, int triangleEvery,
                                     float* out) {
    bare::UvCalls(fn, tag, polygons, triangleEvery, out);
}

VANTREL_BARE_EXPORT void BareSelectionCalls(plainhost::IsSelectedFn fn, void* selection, int32_t polygons,
                                            int16_t* out) {
    bare::SelectionCalls(fn, selection, polygons, out);
}

VANTREL_BARE_EXPORT void BareCornerColourCalls(plainhost::GetPolygonCornerColoursFn fn, const void* data,
                                               int32_t polygons, int64_t points, float* out) {
    bare::CornerColourCalls(fn, data, polygons, points, out);
}

// The tight stream's host-call loops.
VANTREL_BARE_EXPORT void BareTightUvCalls(plainhost::GetPolygonUvwFn fn, void* tag, int32_t polygons, int triangleEvery,
                                          float* out, bare::Store store) {
    bare::TightUvCalls(fn, tag, polygons, triangleEvery, out, store);
}

VANTREL_BARE_EXPORT void BareTightSelectionCalls(plainhost::IsSelectedFn fn, void* selection, int32_t polygons,
                                                 int16_t* out, bare::Store store) {
    bare::TightSelectionCalls(fn, selection, polygons, out, store);
}

VANTREL_BARE_EXPORT void BareTightCornerColourCalls(plainhost::GetPolygonCornerColoursFn fn, const void* data,
                                                    int32_t polygons, int64_t points, float* out, bare::Store store) {
    bare::TightCornerColourCalls(fn, data, polygons, points, out, store);
}

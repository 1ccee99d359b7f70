// The tight stream's two widths, chosen by bare_stream.cpp.
#pragma once

#include "bare_stream.h"

// Declares one set of functions inside bare::ns, so both widths keep identical signatures and a
// caller picks one by namespace alone. A changed parameter here must be matched by the definitions
// in each namespace. Keep line comments out of the body: the backslashes join its lines before
// comments are removed, so one would swallow the rest.
#define VANTREL_TIGHT_STREAM_AT(ns)                                                                                \
    namespace bare::ns {                                                                                           \
    void Stream(const void* in, int64_t inBytes, void* out, int64_t outBytes, Store store);                        \
    void UvCalls(plainhost::GetPolygonUvwFn fn, void* tag, int32_t polygons, int triangleEvery, float* out,        \
                 Store store);                                                                                     \
    void CornerColourCalls(plainhost::GetPolygonCornerColoursFn fn, const void* data, int32_t polygons,            \
                           int64_t points, float* out, Store store);                                               \
    void SelectionCalls(plainhost::IsSelectedFn fn, void* selection, int32_t polygons, int16_t* out, Store store); \
    void Corners(const plainhost::Polygon* polygons, int32_t count, int64_t corners, uint8_t* counts,              \
                 uint32_t* indices, Store store);                                                                  \
    }

// Each expansion ends with its namespace's closing brace, so no semicolon follows.
VANTREL_TIGHT_STREAM_AT(tight128)
VANTREL_TIGHT_STREAM_AT(tight256)

// The host's operations as the plug-in sees them: one checked call per operation of the host
// interface (vantrel/host_interface.h: its records, type numbers and tables).
//
// Every call goes through the function pointers read from the tables at load. Where a table or a
// function is missing (also before the first load), the call does not happen and answers the
// failure value of its kind: null, false, 0, or nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vantrel/host_interface.h"

namespace vantrel {

// The records of the host interface under the names the library uses.
using HostBool = host::Bool;
using Matrix = host::Matrix;
using HostPolygon = host::Polygon;
using HostPoint = host::Point;
using PolygonUvw = host::PolygonUvw;
using AllocSite = host::AllocSite;

// A polygon whose last two indices are equal is a triangle: its corners are a, b and c.
inline bool IsTriangle(const HostPolygon& p) { return p.c == p.d; }

namespace host {

// Keeps the record's tables, reports every missing one through DebugOutput and answers the
// record's version. The record itself must not be null.
int32_t Setup(const InterfaceRecord* record);
// Drops the kept tables: every call fails again as before the first load.
void Forget();

namespace detail {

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
// The host's function pointers, read from its tables once at set-up (all null for a missing
// table): a call loads its pointer from here instead of going through the table. They are kept in
// the process state (core/process_state.cpp binds this to them); through this view the output
// arrays, which the state holds, call the host without depending on the state's definition.
extern Tables& g_hostFunctions;
inline const Tables& F() { return g_hostFunctions; }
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
using PolygonUvwFunction = decltype(TagTable::GetPolygonUvw);
inline PolygonUvwFunction FindPolygonUvw() { return detail::F().tag.GetPolygonUvw; }
inline bool IsPerPointMode(void* tag) { return detail::CallBool(detail::F().tag.IsPerPointMode, tag); }
inline void GetPolygonCornerColours(const void* tagData, int32_t polygon, float* out16) {
    detail::CallIf(detail::F().tag.GetPolygonCornerColours, tagData, polygon, out16);
}
// The host's GetPolygonCornerColours itself, for a loop over polygons; null where missing.
using PolygonCornerColoursFunction = decltype(TagTable::GetPolygonCornerColours);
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
using IsSelectedFunction = decltype(SelectionTable::IsSelected);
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

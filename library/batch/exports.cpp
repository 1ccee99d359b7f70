// The exported functions of the batch: open, query, extract, report, release.
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "batch/batch.h"
#include "batch/script_library.h"
#include "core/fp_state.h"
#include "core/host_api.h"
#include "extract/walk.h"
#include "materials/material_table.h"
#include "vantrel/vantrel.h"

namespace vantrel {
namespace {

// The function types callers resolve at run time are the declarations' types.
static_assert(std::is_same_v<decltype(&c4d_main), VantrelMainFn>);
static_assert(std::is_same_v<decltype(&Vantrel_Begin), VantrelBeginFn>);
static_assert(std::is_same_v<decltype(&Vantrel_Result), VantrelResultFn>);
static_assert(std::is_same_v<decltype(&Vantrel_Release), VantrelReleaseFn>);
static_assert(std::is_same_v<decltype(&Vantrel_Document), VantrelDocumentFn>);
static_assert(std::is_same_v<decltype(&Vantrel_ObjectSizes), VantrelObjectSizesFn>);
static_assert(std::is_same_v<decltype(&Vantrel_Resolve), VantrelResolveFn>);
static_assert(std::is_same_v<decltype(&Vantrel_Visit), VantrelVisitFn>);
static_assert(std::is_same_v<decltype(&Vantrel_State), VantrelStateFn>);

// Colours read as present only when some component is not exactly 1.0 (a NaN counts as differing).
bool AnyColourNotWhite(const OutputArray<float>& colours) {
    const float* c = colours.begin();
    for (int64_t i = 0; i < colours.count(); ++i) {
        if (!(c[i] == 1.0f)) return true;
    }
    return false;
}

// Colours count for the whole batch or not at all. The array must hold exactly four floats per
// point, so 10 points need 40, and a batch whose components are all 1.0 reports 0 just like one
// without colours.
int64_t ColourPoints(const Batch& b, int64_t points) {
    if (!b.Requested(kRequestColours) || b.colours.count() != 4 * points || points == 0) return 0;
    return AnyColourNotWhite(b.colours) ? points : 0;
}

// Turns the batch into the caller's record without changing the batch. Array addresses are filled
// in whatever the counts say, so a channel with a count of 0 may still carry an address, and
// readers must go by the count.
void FillResult(const Batch& b, VantrelResultRecord& r) {
    const int64_t points = b.PointCount();
    const int64_t polygons = b.cornerCounts.count();
    const int64_t corners = b.cornerPointIndices.count();
    r.version = kInterfaceVersion;
    r.status = b.StatusWord;
    r.normalsOk = b.NormalsValid ? 1u : 0u;
    r.objectCount = b.ObjectsExtracted;
    r.totalPoints = points;
    r.totalPolygons = polygons;
    r.totalCorners = corners;
    // An optional channel is reported in full or as 0, because a partly filled array could not be
    // matched to corners by index. With 24 corners, 48 floats give 24 here and 46 give 0.
    r.uvCorners = b.Requested(kRequestUVs) && b.uvs.count() == 2 * corners ? corners : 0;
    // The size alone is not enough for normals: once NormalsValid is false the count is 0 even if
    // the array happens to have three floats per corner.
    r.normalCorners = b.Requested(kRequestNormals) && b.NormalsValid && b.normals.count() == 3 * corners ? corners : 0;
    r.colourPoints = ColourPoints(b, points);
    r.positionData = b.positions.reported();
    r.cornerPointIndexData = b.cornerPointIndices.reported();
    r.cornerCountData = b.cornerCounts.reported();
    r.uvData = b.uvs.reported();
    r.normalData = b.normals.reported();
    r.colourData = b.colours.reported();
    // Material numbers depend on the table given to Vantrel_Begin rather than on a request flag,
    // and need exactly one number per polygon.
    r.materialPolygons = b.MappingActive && b.materialNumbers.count() == polygons ? polygons : 0;
    r.materialData = b.materialNumbers.reported();
    r.defaultUsed = b.DefaultMaterialUsed ? 1u : 0u;
    r.reserved = 0;
}

// Leaves both outputs untouched for anything but a polygon object, so callers must store their -1
// values first.
void WriteSizes(void* object, int32_t* pointCount, int32_t* polygonCount) {
    if (!host::IsInstanceOf(object, host::type::PolygonObject)) return;
    *pointCount = host::GetDataCount(object, host::type::PointData);
    *polygonCount = host::GetDataCount(object, host::type::PolygonData);
}

int32_t CountSiblings(void* first) {
    int32_t count = 0;
    for (void* o = first; o != nullptr; o = host::GetNext(o)) ++count;
    return count;
}

// Keeps C++ exceptions from crossing the C boundary and turns them into a status bit. The result
// code of Vantrel_Visit does not show this failure, nor that a stopped batch skipped the object.
void ExtractVisit(void* object, const Matrix& world, bool includeChildren, const char* assignments) {
    Batch& b = TheBatch();
    try {
        AssignmentList list = ParseAssignmentString(assignments);
        if (!b.Stopped()) VisitRoot(b, object, world, includeChildren, std::move(list));
    } catch (...) {
        // Only allocation can throw here: the library's own working memory ran out.
        b.StatusWord |= kStatusOutOfMemory;
    }
}

}  // namespace
}  // namespace vantrel

using namespace vantrel;

VANTREL_API int32_t Vantrel_Begin(int32_t requestFlags, const char* materialTable) {
    Batch& b = TheBatch();
    // Must come before the flags are stored, since the reset sets them to 0. Passing false keeps
    // the arrays' memory for the new batch.
    ResetBatch(b, false);
    b.RequestFlags = static_cast<uint32_t>(requestFlags);
    try {
        ParseMaterialTable(b, materialTable);
    } catch (...) {
        // Entries parsed before the failure stay in the table. The caller still gets the interface
        // version and learns of the problem only from the status in the result record.
        b.StatusWord |= kStatusOutOfMemory;
    }
    return static_cast<int32_t>(kInterfaceVersion);
}

VANTREL_API int32_t Vantrel_Result(VantrelResultRecord* record) {
    if (record == nullptr) return 0;
    // The colour scan compares floats the host handed over; under a caller's state with the
    // invalid-operation exception unmasked, a signalling NaN among them would trap.
    StandardFloatingPoint fp;
    FillResult(TheBatch(), *record);
    return 1;
}

// The reset also clears the request flags and the material mapping, so the optional channels
// report 0 until a new Vantrel_Begin asks for them.
VANTREL_API void Vantrel_Release(void) { ResetBatch(TheBatch(), true); }

VANTREL_API int32_t Vantrel_Document(void** firstObject, int32_t* objectCount, int32_t* pointCount,
                                     int32_t* polygonCount) {
    // All four addresses are checked before the first write, so one null address leaves the other
    // outputs as they were.
    if (firstObject == nullptr || objectCount == nullptr || pointCount == nullptr || polygonCount == nullptr) return 0;
    *firstObject = nullptr;
    *objectCount = 0;
    *pointCount = -1;
    *polygonCount = -1;
    void* document = host::GetActiveDocument();
    // Shares the code 0 with the null-argument case; here, though, the outputs already hold their
    // starting values.
    if (document == nullptr) return 0;
    void* first = host::GetFirstObject(document);
    *firstObject = first;
    // An open but empty document counts as success: the answer is 1 with a null object, a count of
    // 0 and sizes of -1.
    if (first == nullptr) return 1;
    *objectCount = CountSiblings(first);
    WriteSizes(first, pointCount, polygonCount);
    return 1;
}

VANTREL_API int32_t Vantrel_ObjectSizes(void* object, int32_t* type, int32_t* pointCount, int32_t* polygonCount) {
    if (object == nullptr || type == nullptr || pointCount == nullptr || polygonCount == nullptr) return 0;
    *type = host::GetType(object);
    *pointCount = -1;
    *polygonCount = -1;
    WriteSizes(object, pointCount, polygonCount);
    return 1;
}

VANTREL_API int32_t Vantrel_Resolve(void* scriptObject, void** hostObject, int32_t* type, int32_t* pointCount,
                                    int32_t* polygonCount) {
    if (scriptObject == nullptr || hostObject == nullptr || type == nullptr || pointCount == nullptr ||
        polygonCount == nullptr)
        return 0;
    *hostObject = nullptr;
    *type = 0;
    *pointCount = -1;
    *polygonCount = -1;
    void* object = nullptr;
    const int32_t converted = ConvertScriptObject(scriptObject, &object);
    // Passes -1, -2 or -3 on unchanged, with the outputs still at their starting values.
    if (converted != 1) return converted;
    *hostObject = object;
    // The address is already stored at this point, so -4 comes with a usable *hostObject while the
    // type stays 0 and the sizes stay -1.
    if (!host::IsInstanceOf(object, host::type::SceneObject)) return kNotASceneObject;
    *type = host::GetType(object);
    WriteSizes(object, pointCount, polygonCount);
    return 1;
}

VANTREL_API int32_t Vantrel_Visit(void* scriptObject, const double* matrix12, int32_t includeChildren,
                                  const char* assignments) {
    if (scriptObject == nullptr || matrix12 == nullptr) return 0;
    void* object = nullptr;
    const int32_t converted = ConvertScriptObject(scriptObject, &object);
    if (converted != 1) return converted;
    if (!host::IsInstanceOf(object, host::type::SceneObject)) return kNotASceneObject;
    Matrix world;
    std::memcpy(world.v, matrix12, sizeof world.v);
    // Set up only after the conversion, so the script library's functions run under the caller's
    // own floating-point state and the extraction under the standard one.
    StandardFloatingPoint fp;
    ExtractVisit(object, world, includeChildren != 0, assignments);
    return 1;
}

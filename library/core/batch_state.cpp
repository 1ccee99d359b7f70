/*
 * Returns a batch to its empty state, either keeping its memory for the next batch or freeing it.
 * Flags, counters and material settings are reset the same way in both cases.
 */
#include "core/batch_state.h"

namespace vantrel {
namespace {

void ReleaseArrays(Batch& b) {
    b.positions.release();
    b.cornerPointIndices.release();
    b.cornerCounts.release();
    b.uvs.release();
    b.normals.release();
    b.colours.release();
    b.materialNumbers.release();
}

void ClearArrays(Batch& b) {
    b.positions.clear();
    b.cornerPointIndices.clear();
    b.cornerCounts.clear();
    b.uvs.clear();
    b.normals.clear();
    b.colours.clear();
    b.materialNumbers.clear();
}

}  // namespace

Batch::~Batch() { ReleaseArrays(*this); }

void ResetBatch(Batch& b, bool freeMemory) {
    b.RequestFlags = 0;
    b.StatusWord = 0;
    b.NormalsValid = true;
    b.ObjectsExtracted = 0;
    b.DefaultMaterialNumber = 0;
    b.ColourPointsCovered = 0;
    b.MappingActive = false;
    b.DefaultMaterialUsed = false;
    b.MaterialTable.clear();
    if (freeMemory) {
        ReleaseArrays(b);
        // The clear() above keeps the vector's capacity; swapping with an empty temporary hands
        // that storage over to be freed.
        std::vector<MaterialEntry>().swap(b.MaterialTable);
    } else {
        ClearArrays(b);
    }
}

}  // namespace vantrel

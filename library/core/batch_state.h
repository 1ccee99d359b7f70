// The state of an extraction batch: what the caller asked for, what went wrong, the seven output
// arrays and the material table. The extraction and material code fills the batch it is handed;
// only the exported functions know which batch that is (batch/batch.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/output_array.h"
#include "vantrel/vantrel.h"

namespace vantrel {

constexpr uint32_t kRequestUVs = VANTREL_REQUEST_UVS;
constexpr uint32_t kRequestNormals = VANTREL_REQUEST_NORMALS;
constexpr uint32_t kRequestColours = VANTREL_REQUEST_COLOURS;

constexpr uint32_t kStatusUVTagShort = VANTREL_STATUS_UV_TAG_SHORT;
constexpr uint32_t kStatusTooManyPoints = VANTREL_STATUS_TOO_MANY_POINTS;
constexpr uint32_t kStatusMaterialUnmapped = VANTREL_STATUS_MATERIAL_UNMAPPED;

constexpr uint32_t kInterfaceVersion = VANTREL_INTERFACE_VERSION;

struct MaterialEntry {
    std::string name;
    int32_t number;
};

struct Batch {
    Batch() = default;
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The batch's own state is named in capitalised nouns (StatusWord, MappingActive); the seven
    // output arrays, like the result record's fields and the arrays' operations, begin in lower case.
    uint32_t RequestFlags = 0;
    uint32_t StatusWord = 0;
    bool NormalsValid = true;
    uint32_t ObjectsExtracted = 0;

    OutputArray<float> positions{StatusWord};
    OutputArray<uint32_t> cornerPointIndices{StatusWord};
    OutputArray<uint8_t> cornerCounts{StatusWord};
    OutputArray<float> uvs{StatusWord};
    OutputArray<float> normals{StatusWord};
    OutputArray<float> colours{StatusWord};
    OutputArray<int16_t> materialNumbers{StatusWord};

    int64_t ColourPointsCovered = 0;
    bool MappingActive = false;
    int32_t DefaultMaterialNumber = 0;
    bool DefaultMaterialUsed = false;
    std::vector<MaterialEntry> MaterialTable;

    bool Requested(uint32_t flag) const { return (RequestFlags & flag) != 0; }
    bool Stopped() const { return StatusWord != 0; }
    int64_t PointCount() const { return positions.count() / 3; }
};

// Empties the batch; freeMemory also gives every block back (to the host allocator and the heap).
void ResetBatch(Batch& b, bool freeMemory);

}  // namespace vantrel

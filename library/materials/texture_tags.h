// The scan of one object's texture tags, which adds the materials they name to the list in force.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/batch_state.h"
#include "materials/assignments.h"

namespace vantrel {

// The numbers of the materials one walk has already found in the table, by material handle. The
// host's scene does not change while the library walks it, so a material keeps its name for the
// whole walk, and its number with it: a repeated material costs no name conversion and no table
// search. Only materials that mapped are kept (an unmapped one ends the walk). Made for one walk
// only: between two visits the caller may rename a material.
class MaterialLookups {
public:
    // The number remembered for the material, or false when it has not been looked up yet.
    bool Find(void* material, int32_t* number) const;
    void Remember(void* material, int32_t number);

private:
    static constexpr int kSlots = 8;  // scenes repeat a few materials; beyond that, the oldest goes
    void* materials_[kSlots] = {};
    int32_t numbers_[kSlots] = {};
    int used_ = 0;
    int next_ = 0;
};

// Turns `list`, the list in force for the object's parent, into the object's: the entries of its
// texture tags that have a material are appended, in tag order. An unmapped material sets the
// batch's unmapped bit and leaves `list` as it was; the caller checks the status word.
void ScanTextureTags(Batch& b, AssignmentList& list, void* object, MaterialLookups& lookups);

// The first entry of the batch's table whose name equals `name` byte for byte, or null.
const MaterialEntry* FindMaterial(const Batch& b, std::string_view name);

}  // namespace vantrel

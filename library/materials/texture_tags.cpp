#include "materials/texture_tags.h"

#include "core/host_api.h"
#include "core/host_text.h"
#include "materials/selection_names.h"

namespace vantrel {
namespace {

// A material's name, or "Material" where it has none.
std::string ReadMaterialName(void* material) {
    std::string name = HostTextToUtf8(host::GetName(material));
    if (name.empty()) name = "Material";
    return name;
}

// The material's number from the table, or false (with the unmapped bit set) where it has none
// or the first entry of its name is negative.
bool LookUpMaterial(Batch& b, void* material, MaterialLookups& lookups, int32_t* number) {
    if (lookups.Find(material, number)) return true;
    const MaterialEntry* entry = FindMaterial(b, ReadMaterialName(material));
    if (entry == nullptr || entry->number < 0) {
        b.StatusWord |= kStatusMaterialUnmapped;
        return false;
    }
    *number = entry->number;
    lookups.Remember(material, *number);
    return true;
}

// The selection names of a texture tag's restriction text, into the entry's empty list; an absent
// or empty text names none.
void ReadRestriction(void* tag, std::vector<std::string>& names) {
    void* settings = host::GetSettings(tag);
    void* restriction = settings != nullptr ? host::GetText(settings, host::type::TextureRestriction) : nullptr;
    if (restriction == nullptr) return;
    const std::string text = HostTextToUtf8(restriction);
    if (!text.empty()) names = SplitSelectionNames(text);
}

}  // namespace

bool MaterialLookups::Find(void* material, int32_t* number) const {
    for (int i = 0; i < used_; ++i) {
        if (materials_[i] != material) continue;
        *number = numbers_[i];
        return true;
    }
    return false;
}

void MaterialLookups::Remember(void* material, int32_t number) {
    materials_[next_] = material;
    numbers_[next_] = number;
    next_ = (next_ + 1) % kSlots;
    if (used_ < kSlots) ++used_;
}

const MaterialEntry* FindMaterial(const Batch& b, std::string_view name) {
    for (const MaterialEntry& entry : b.MaterialTable) {
        if (entry.name.size() == name.size() && entry.name == name) return &entry;
    }
    return nullptr;
}

void ScanTextureTags(Batch& b, AssignmentList& list, void* object, MaterialLookups& lookups) {
    const size_t inherited = list.size();
    for (void* tag = host::GetFirstTag(object); tag != nullptr; tag = host::GetNext(tag)) {
        if (!host::IsInstanceOf(tag, host::type::TextureTag)) continue;
        void* material = host::GetMaterial(tag);
        if (material == nullptr) continue;
        int32_t number = 0;
        if (!LookUpMaterial(b, material, lookups, &number)) {
            list.resize(inherited);
            return;
        }
        Assignment& entry = list.emplace_back();
        entry.materialNumber = number;
        ReadRestriction(tag, entry.selectionNames);
    }
}

}  // namespace vantrel

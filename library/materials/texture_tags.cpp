#include "materials/texture_tags.h"

#include "core/caller_strings.h"
#include "core/host_api.h"
#include "core/host_text.h"

namespace vantrel {
namespace {

// A material's name, or "Material" where it has none.
std::string ReadMaterialName(void* material) {
    std::string name = HostTextToUtf8(host::GetName(material));
    if (name.empty()) name = "Material";
    return name;
}

}  // namespace

const MaterialEntry* FindMaterial(const Batch& b, std::string_view name) {
    for (const MaterialEntry& entry : b.MaterialTable) {
        if (entry.name.size() == name.size() && entry.name == name) return &entry;
    }
    return nullptr;
}

void ScanTextureTags(Batch& b, AssignmentList& list, void* object) {
    const size_t inherited = list.size();
    for (void* tag = host::GetFirstTag(object); tag != nullptr; tag = host::GetNext(tag)) {
        if (!host::IsInstanceOf(tag, host::type::TextureTag)) continue;
        void* material = host::GetMaterial(tag);
        if (material == nullptr) continue;
        const MaterialEntry* entry = FindMaterial(b, ReadMaterialName(material));
        if (entry == nullptr || entry->number < 0) {
            b.StatusWord |= kStatusMaterialUnmapped;
            list.resize(inherited);
            return;
        }
        void* settings = host::GetSettings(tag);
        void* restriction = settings != nullptr ? host::GetText(settings, host::type::TextureRestriction) : nullptr;
        list.push_back({entry->number, SplitSelectionNames(HostTextToUtf8(restriction))});
    }
}

}  // namespace vantrel

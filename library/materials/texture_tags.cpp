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

const AssignmentList& ScanTextureTags(Batch& b, const AssignmentList& inherited, void* object, AssignmentList& own) {
    bool copied = false;
    for (void* tag = host::GetFirstTag(object); tag != nullptr; tag = host::GetNext(tag)) {
        if (!host::IsInstanceOf(tag, host::type::TextureTag)) continue;
        void* material = host::GetMaterial(tag);
        if (material == nullptr) continue;
        if (!copied) {
            own = inherited;
            copied = true;
        }
        const MaterialEntry* entry = FindMaterial(b, ReadMaterialName(material));
        if (entry == nullptr || entry->number < 0) {
            b.StatusWord |= kStatusMaterialUnmapped;
            return inherited;
        }
        void* settings = host::GetSettings(tag);
        void* restriction = settings != nullptr ? host::GetText(settings, host::type::TextureRestriction) : nullptr;
        own.push_back({entry->number, SplitSelectionNames(HostTextToUtf8(restriction))});
    }
    return copied ? own : inherited;
}

}  // namespace vantrel

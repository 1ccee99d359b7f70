#include "materials/material_numbers.h"

#include <algorithm>

#include "core/host_api.h"
#include "core/host_text.h"

namespace vantrel {
namespace {

bool NameListed(const std::string& name, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The selections of the object's polygon selection tags named in `names`, in tag order; an entry
// is null for a tag that holds no selection.
void CollectSelections(void* object, const std::vector<std::string>& names, std::vector<void*>& selections) {
    selections.clear();
    for (void* tag = host::GetFirstTag(object); tag != nullptr; tag = host::GetNext(tag)) {
        if (!host::IsInstanceOf(tag, host::type::PolygonSelectionTag)) continue;
        if (NameListed(HostTextToUtf8(host::GetName(tag)), names)) selections.push_back(host::GetSelection(tag));
    }
}

bool AnySelects(const std::vector<void*>& selections, int32_t polygon) {
    for (void* selection : selections) {
        if (selection != nullptr && host::IsSelected(selection, polygon)) return true;
    }
    return false;
}

void ApplySelected(int16_t* numbers, int32_t polygonCount, const std::vector<void*>& selections, int16_t n) {
    for (int32_t i = 0; i < polygonCount; ++i) {
        if (AnySelects(selections, i)) numbers[i] = n;
    }
}

// An entry without selection names covers every polygon and so overrides all entries before it:
// applying the list from its last such entry on gives the same numbers. Lists grow with the depth
// of the hierarchy, and this keeps the usual case (texture tags without a selection) from costing
// each object a pass over all of its ancestors' entries.
AssignmentView EntriesThatDecide(AssignmentView assignments) {
    for (size_t i = assignments.size(); i > 0; --i) {
        if (assignments[i - 1].selectionNames.empty()) return assignments.subspan(i - 1);
    }
    return assignments;
}

}  // namespace

void AppendMaterialNumbers(Batch& b, void* object, int32_t polygonCount, AssignmentView assignments) {
    int16_t* numbers = b.materialNumbers.append(polygonCount);
    if (numbers == nullptr) return;
    const auto narrowedDefault = static_cast<int16_t>(b.DefaultMaterialNumber);
    std::fill_n(numbers, polygonCount, narrowedDefault);
    std::vector<void*> selections;
    for (const Assignment& assignment : EntriesThatDecide(assignments)) {
        const auto n = static_cast<int16_t>(assignment.materialNumber);
        if (assignment.selectionNames.empty()) {
            std::fill_n(numbers, polygonCount, n);
            continue;
        }
        CollectSelections(object, assignment.selectionNames, selections);
        if (!selections.empty()) ApplySelected(numbers, polygonCount, selections, n);
    }
    if (!b.DefaultMaterialUsed) b.DefaultMaterialUsed = std::find(numbers, numbers + polygonCount, narrowedDefault) != numbers + polygonCount;
}

}  // namespace vantrel

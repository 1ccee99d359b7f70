#include "materials/material_numbers.h"

#include <algorithm>

#include "core/host_api.h"
#include "core/host_text.h"

namespace vantrel {
namespace {

bool NameListed(const std::string& name, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The selections of the object's polygon selection tags named in `names`, in tag order. A tag that
// holds no selection covers nothing and adds none.
void CollectSelections(void* object, const std::vector<std::string>& names, std::vector<void*>& selections) {
    selections.clear();
    for (void* tag = host::GetFirstTag(object); tag != nullptr; tag = host::GetNext(tag)) {
        if (!host::IsInstanceOf(tag, host::type::PolygonSelectionTag)) continue;
        if (!NameListed(HostTextToUtf8(host::GetName(tag)), names)) continue;
        if (void* selection = host::GetSelection(tag); selection != nullptr) selections.push_back(selection);
    }
}

// The selections of one assignment, asked in order for each polygon, stopping at the first that
// holds it, through the host function looked up once per object.
struct Covering {
    host::IsSelectedFunction isSelected;
    const std::vector<void*>& selections;

    // False when no polygon can be held: no selection, or no host function to ask.
    bool AsksAnything() const { return isSelected != nullptr && !selections.empty(); }
    bool Holds(int32_t polygon) const {
        for (void* selection : selections) {
            if (isSelected(selection, polygon) != 0) return true;
        }
        return false;
    }
};

// The usual case, a single selection: the function and the selection travel by value.
struct OneSelection {
    host::IsSelectedFunction isSelected;
    void* selection;
    bool operator()(int32_t polygon) const { return isSelected(selection, polygon) != 0; }
};

// The first pass writes every entry: n where held, else `base`. Answers how many are held. Out of
// line, so that its loop keeps what it needs in registers across the host calls.
template <class Holds>
[[gnu::noinline]] int32_t WriteFirstPass(int16_t* numbers, int32_t polygonCount, Holds holds, int16_t n, int16_t base) {
    // Both numbers in one register, the held one picked by a shift: no branch on the host's answer.
    const uint32_t both = static_cast<uint16_t>(base) | static_cast<uint32_t>(static_cast<uint16_t>(n)) << 16;
    int32_t heldCount = 0;
    for (int32_t i = 0; i < polygonCount; ++i) {
        const uint32_t held = holds(i) ? 1 : 0;
        numbers[i] = static_cast<int16_t>(both >> (16 * held));
        heldCount += static_cast<int32_t>(held);
    }
    return heldCount;
}

// A later pass writes n where held and keeps the other entries. Answers whether any entry now
// equals `seek`.
template <class Holds>
[[gnu::noinline]] bool WriteLaterPass(int16_t* numbers, int32_t polygonCount, Holds holds, int16_t n, int16_t seek) {
    bool seen = false;
    for (int32_t i = 0; i < polygonCount; ++i) {
        const int16_t value = holds(i) ? n : numbers[i];
        numbers[i] = value;
        seen |= value == seek;
    }
    return seen;
}

// One pass of an assignment over the object's entries, polygon after polygon in order. Answers
// whether any entry now equals `seek`: the last pass made tells whether the default is in use.
template <class Holds>
bool ApplyCovering(int16_t* numbers, int32_t polygonCount, Holds holds, int16_t n, bool first, int16_t base,
                   int16_t seek) {
    if (!first) return WriteLaterPass(numbers, polygonCount, holds, n, seek);
    const int32_t heldCount = WriteFirstPass(numbers, polygonCount, holds, n, base);
    return (heldCount > 0 && n == seek) || (heldCount < polygonCount && base == seek);
}

bool ApplyCovering(int16_t* numbers, int32_t polygonCount, const Covering& covering, int16_t n, bool first,
                   int16_t base, int16_t seek) {
    if (covering.selections.size() == 1) {
        const OneSelection holds{covering.isSelected, covering.selections.front()};
        return ApplyCovering(numbers, polygonCount, holds, n, first, base, seek);
    }
    const auto holds = [&covering](int32_t i) { return covering.Holds(i); };
    return ApplyCovering(numbers, polygonCount, holds, n, first, base, seek);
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

// The numbers in one pass over the entries for the usual list: the default (or the last entry
// without names) is the base, and the first assignment whose selections can hold a polygon writes
// every entry at once; later ones rewrite the entries. The last pass made also answers whether the
// default number is in use, since an assignment that holds nothing changes no entry. The host sees
// the same calls in the same order as for a fill followed by one pass per assignment.
[[gnu::noinline]] void WriteSelectedNumbers(Batch& b, void* object, int16_t* numbers, int32_t polygonCount,
                                            AssignmentView assignments) {
    const auto narrowedDefault = static_cast<int16_t>(b.DefaultMaterialNumber);
    AssignmentView deciding = EntriesThatDecide(assignments);
    int16_t base = narrowedDefault;
    if (!deciding.empty() && deciding.front().selectionNames.empty()) {
        base = static_cast<int16_t>(deciding.front().materialNumber);
        deciding = deciding.subspan(1);
    }
    const host::IsSelectedFunction isSelected = host::FindIsSelected();
    std::vector<void*> selections;
    bool written = false, defaultSeen = false;
    for (const Assignment& assignment : deciding) {
        CollectSelections(object, assignment.selectionNames, selections);
        const Covering covering{isSelected, selections};
        if (!covering.AsksAnything()) continue;
        const auto n = static_cast<int16_t>(assignment.materialNumber);
        defaultSeen = ApplyCovering(numbers, polygonCount, covering, n, !written, base, narrowedDefault);
        written = true;
    }
    if (!written) {
        std::fill_n(numbers, polygonCount, base);
        defaultSeen = base == narrowedDefault;
    }
    if (defaultSeen) b.DefaultMaterialUsed = true;
}

}  // namespace

void AppendMaterialNumbers(Batch& b, void* object, int32_t polygonCount, AssignmentView assignments) {
    int16_t* numbers = b.materialNumbers.append(polygonCount);
    if (numbers == nullptr) return;
    if (!assignments.empty() && !assignments.back().selectionNames.empty()) {
        WriteSelectedNumbers(b, object, numbers, polygonCount, assignments);
        return;
    }
    // The usual case: no entries, or a last one that names no selection and so decides every
    // polygon alone. No host call, and a plain loop: objects are often a few polygons.
    const auto n =
        static_cast<int16_t>(assignments.empty() ? b.DefaultMaterialNumber : assignments.back().materialNumber);
    for (int32_t i = 0; i < polygonCount; ++i) numbers[i] = n;
    if (n == static_cast<int16_t>(b.DefaultMaterialNumber)) b.DefaultMaterialUsed = true;
}

}  // namespace vantrel

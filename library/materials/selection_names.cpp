/*
 * Splits selection text into clean names, keeping their order.
 */
#include "materials/selection_names.h"

#include <algorithm>

#include "core/caller_strings.h"

namespace vantrel {

std::vector<std::string> SplitSelectionNames(std::string_view text) {
    std::string unified(text);
    // With one separator left, a single split is enough: "a, b;;c" gives a, b and c.
    std::replace(unified.begin(), unified.end(), ',', ';');
    std::vector<std::string> names;
    for (std::string_view piece : SplitAtByte(unified, ';')) {
        piece = TrimWhitespace(piece);
        if (!piece.empty()) names.emplace_back(piece);
    }
    return names;
}

}  // namespace vantrel

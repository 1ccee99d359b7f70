// The selection names an assignment record or a texture tag carries: names separated by ',' or ';'.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Names separated by ',' or ';', trimmed, empty ones dropped, duplicates kept.
std::vector<std::string> SplitSelectionNames(std::string_view text);

}  // namespace vantrel

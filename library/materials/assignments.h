// Material assignments handed down the hierarchy, the caller's assignment string, and the text
// operations both use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

struct Assignment {
    int32_t materialNumber;
    std::vector<std::string> selectionNames;  // empty: every polygon
};

// Applied first to last: a later entry wins where two cover a polygon.
using AssignmentList = std::vector<Assignment>;

// "number [0x1F selection text]" records separated by 0x1E. Never fails; may throw std::bad_alloc.
AssignmentList ParseAssignmentString(const char* text);

// Names separated by ',' or ';', trimmed, empty ones dropped, duplicates kept.
std::vector<std::string> SplitSelectionNames(std::string_view text);
// n separators give n + 1 pieces, empty ones included.
std::vector<std::string_view> SplitAtByte(std::string_view text, char separator);
std::string_view TrimWhitespace(std::string_view text);

// The host text's UTF-8 bytes without the NUL bytes that end them; empty for a null text or a failed
// conversion. The text reference is released and the host block freed on every way out.
std::string HostTextToUtf8(void* text);
// A material's name, or "Material" where it has none.
std::string ReadMaterialName(void* material);

}  // namespace vantrel

// Decimal numbers in caller strings: leading white space, one optional sign, digits up to the
// first byte that is not one; no digits read as 0; saturates at the signed 32-bit bounds.
#pragma once

#include <cstdint>
#include <string_view>

#include "vantrel/vantrel.h"

namespace vantrel {

// Records of a caller string are separated by kRecordSeparator; a record's number ends at its first
// kFieldSeparator.
constexpr char kRecordSeparator = VANTREL_RECORD_SEPARATOR;
constexpr char kFieldSeparator = VANTREL_FIELD_SEPARATOR;

bool IsWhiteSpaceByte(char c);
int32_t ParseSaturatedNumber(std::string_view text);

}  // namespace vantrel

/*
 * Reads saturating decimal numbers and separated pieces from text. ReadNumberedRecord cuts at the
 * first field separator and parses only what precedes it. The views handed back point into the
 * text passed in, so its bytes must outlive them.
 */
#include "core/caller_strings.h"

#include <cstddef>

namespace vantrel {

bool IsWhiteSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int32_t ParseSaturatedNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsWhiteSpaceByte(text[i])) ++i;
    bool negative = false;
    // Takes one sign at most: in "+-5" the minus then stops the digit loop, giving 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate the magnitude, capped just past the largest one that can be represented.
    constexpr int64_t kCap = int64_t{1} << 31;
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Capping after each digit keeps the next multiplication within 64 bits however long the
        // run of digits is.
        if (magnitude > kCap) magnitude = kCap;
    }
    if (negative) return static_cast<int32_t>(-magnitude);  // -2^31 at most
    // 2147483648 becomes 2147483647 here, while "-2147483648" is exact above.
    return magnitude >= kCap ? INT32_MAX : static_cast<int32_t>(magnitude);
}

std::vector<std::string_view> SplitAtByte(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    ForEachPiece(text, separator, [&pieces](std::string_view piece) { pieces.push_back(piece); });
    return pieces;
}

std::string_view TrimWhitespace(std::string_view text) {
    while (!text.empty() && IsWhiteSpaceByte(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsWhiteSpaceByte(text.back())) text.remove_suffix(1);
    return text;
}

NumberedRecord ReadNumberedRecord(std::string_view record) {
    const size_t field = record.find(kFieldSeparator);
    // hasField tells a record without a separator from one whose field is empty.
    if (field == std::string_view::npos) return {ParseSaturatedNumber(record), false, {}};
    return {ParseSaturatedNumber(record.substr(0, field)), true, record.substr(field + 1)};
}

}  // namespace vantrel

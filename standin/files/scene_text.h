// What the scene file reader and writer share: places in a file and the messages that name them,
// the limits of the format, the texts that stand for special numbers, and JSON strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace standin::scenetext {

// A refusal: where (a JSON path or "line L, column C") and what is wrong.
struct FileError {
    std::string where;
    std::string what;
};

// Where an element sits in the file, e.g. objects[2].tags[0].material: a chain of small values
// (on the stack, or in the reader's own stack for the levels still open) that is turned into
// text only for a message, so that reading costs nothing per element and nothing per level.
struct Path {
    const Path* parent = nullptr;  // null: the top level
    std::string_view key;          // a member's key; no data: an array element
    size_t index = 0;
    Path Key(std::string_view k) const { return {this, k, 0}; }
    Path At(size_t i) const { return {this, {}, i}; }
    bool IsKey() const { return key.data() != nullptr; }
    // Deep places keep their first and last levels: a message stays short at any depth.
    std::string Render() const;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what);
[[noreturn]] void Fail(const Path& where, const std::string& what);

// Messages quote at most this many bytes of a text from the file.
constexpr size_t kQuoteLimit = 60;

// Values may nest at most this deep, counted from the closest list of objects ("objects",
// "children", "cache", "deformCache"): the hierarchy itself may be as deep as memory allows,
// but no other value has any use for more than a handful of levels.
constexpr uint32_t kMaxNesting = 64;
bool IsObjectList(std::string_view key);
std::string NestingMessage();

// "line L, column C" of a byte offset into the text.
std::string LineColumn(std::string_view text, size_t offset);

// A text as a JSON string, cut after kQuoteLimit bytes (at a character boundary) so that a
// message stays short whatever the file holds.
std::string Quoted(std::string_view text);
// A key as it stands in a path: a plain name as it is, any other quoted in brackets.
std::string KeyStep(std::string_view key);

// The length of the well-formed UTF-8 character at the start of text (no overlong form, no
// surrogate, nothing beyond U+10FFFF), 0 when there is none or text is empty.
size_t Utf8CharacterLength(std::string_view text);
// Text that is not UTF-8 with U+FFFD for each byte that starts no valid character: JSON has no
// way to hold such bytes. Answers the text itself when it is valid.
bool IsUtf8(std::string_view text);
std::string ReplaceBadUtf8(std::string_view text);

// "0x" and exactly `digits` hexadecimal digits: the bits of the value.
std::optional<uint64_t> HexBits(std::string_view text, size_t digits);
// "nan", "inf", "+inf", "-inf".
std::optional<double> SpecialValue(std::string_view text);
// The nearest float, ties to even; beyond the largest float the cast itself would be undefined.
float NearestFloat(double value);

}  // namespace standin::scenetext

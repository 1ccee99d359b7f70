// Names from scenes, models and the command line as the text formats the tool writes can hold
// them: JSON and glTF need valid UTF-8, and in an OBJ, a .mtl or a message a name must stay on
// its line.
#pragma once

#include <string>
#include <string_view>

namespace extract {

// The replacement character, U+FFFD, in UTF-8.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The text with every byte that does not start or continue a well-formed UTF-8 sequence (an
// overlong form, a surrogate, beyond U+10FFFF, a cut-off sequence) replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// ValidUtf8, with every control character but the tab (line feed, carriage return, escape, ...)
// replaced by U+FFFD too.
std::string OneLine(std::string_view text);

}  // namespace extract
